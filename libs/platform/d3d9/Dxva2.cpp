#include "platform/d3d9/Dxva2.h"

#include <memory>

#include "base/system/Log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

namespace {

// Surfaces beyond the decoder's own needs: decoded pictures wait in the reader's queue and in
// the transforms, and a fixed surface pool that runs dry stalls the decoder.
constexpr int kExtraSurfaces = 16;

// What av_dxva2_init set up for one codec context; reached through the context's opaque.
struct Binding_t {
    ATL::CComPtr<IDirect3DDevice9Ex> device;
    AVPixelFormat hardwareFormat = AV_PIX_FMT_NONE;
    bool boundHardware = false;  // this binding set the context's hw_device_ctx
};

// The pixel format in which the stream's decoder delivers frames of the device's kind, or
// AV_PIX_FMT_NONE when it cannot decode on it.
AVPixelFormat HardwareFormat(AVCodecID codecId, AVBufferRef* hardware) {
    AVCodec const* codec = avcodec_find_decoder(codecId);
    if (!codec || !hardware) return AV_PIX_FMT_NONE;
    auto const type = reinterpret_cast<AVHWDeviceContext const*>(hardware->data)->type;
    for (int i = 0;; ++i) {
        AVCodecHWConfig const* config = avcodec_get_hw_config(codec, i);
        if (!config) return AV_PIX_FMT_NONE;
        if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && config->device_type == type)
            return config->pix_fmt;
    }
}

AVPixelFormat FirstSoftwareFormat(AVPixelFormat const* formats) {
    for (AVPixelFormat const* format = formats; *format != AV_PIX_FMT_NONE; ++format) {
        AVPixFmtDescriptor const* descriptor = av_pix_fmt_desc_get(*format);
        if (descriptor && !(descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL)) return *format;
    }
    return AV_PIX_FMT_NONE;
}

// May run on the decoder's worker threads; it only reads the binding.
AVPixelFormat GetFormat(AVCodecContext* context, AVPixelFormat const* formats) {
    auto const* binding = static_cast<Binding_t const*>(context->opaque);
    if (binding && binding->boundHardware) {
        for (AVPixelFormat const* format = formats; *format != AV_PIX_FMT_NONE; ++format)
            if (*format == binding->hardwareFormat) return *format;
        base::system::Log(base::system::LogLevel::Trace,
                          "av_dxva2_init: the hardware cannot decode this stream, decoding in software");
    }
    return FirstSoftwareFormat(formats);
}

}  // namespace

int av_dxva2_init(AVCodecContext* context, IDirect3DDevice9Ex* device) {
    if (!context || !device) return AVERROR(EINVAL);
    av_dxva2_uninit(context);  // a second set-up replaces the first

    auto binding = std::make_unique<Binding_t>();
    binding->device = device;
    device->RecordSetupCall("av_dxva2_init");
    int result = 0;
    binding->hardwareFormat = HardwareFormat(context->codec_id, device->HardwareDevice());
    if (binding->hardwareFormat != AV_PIX_FMT_NONE && !context->hw_device_ctx) {
        context->hw_device_ctx = av_buffer_ref(device->HardwareDevice());
        binding->boundHardware = context->hw_device_ctx != nullptr;
        if (!binding->boundHardware) result = AVERROR(ENOMEM);
        else context->extra_hw_frames = kExtraSurfaces;
    }
    if (!binding->boundHardware)
        base::system::Log(base::system::LogLevel::Trace,
                          "av_dxva2_init: no hardware decoder on this device, decoding in software");
    context->opaque = binding.release();
    context->get_format = GetFormat;
    return result;
}

void av_dxva2_uninit(AVCodecContext* context) {
    // Only a context that av_dxva2_init set up carries this get_format.
    if (!context || context->get_format != GetFormat) return;
    std::unique_ptr<Binding_t> binding(static_cast<Binding_t*>(context->opaque));
    context->opaque = nullptr;
    context->get_format = avcodec_default_get_format;
    if (!binding) return;
    binding->device->RecordSetupCall(avcodec_is_open(context) ? "av_dxva2_uninit on an open context"
                                                             : "av_dxva2_uninit");
    // Unreferenced here and emptied, so avcodec_free_context finds nothing left to release.
    if (binding->boundHardware) av_buffer_unref(&context->hw_device_ctx);
}
