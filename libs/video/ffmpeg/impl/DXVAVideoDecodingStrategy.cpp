#include "platform/d3d9/Dxva2.h"
#include "video/ffmpeg/DecodingStrategy.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace video::ffmpeg {

DXVAVideoDecodingStrategy_t::DXVAVideoDecodingStrategy_t(ATL::CComPtr<IDirect3DDevice9Ex> device,
                                                         CodecContextPtr context, double timeBase)
    : VideoDecodingStrategy_t(std::move(context), timeBase) {
    ConfigureContext();  // no extra threads: the device decodes
    FindDecoder();
    av_dxva2_init(context_.get(), device);  // its result is not needed: without hardware it decodes in software
    try {
        OpenDecoder();
    } catch (...) {
        // The binding holds a device reference and maybe a hardware device: give them back
        // before the base frees the context.
        av_dxva2_uninit(context_.get());
        throw;
    }
    device.Release();
}

// Close, then undo the DXVA2 set-up, then free: uninit needs the closed but living context.
DXVAVideoDecodingStrategy_t::~DXVAVideoDecodingStrategy_t() {
    if (!context_) return;
    avcodec_close(context_.get());
    av_dxva2_uninit(context_.get());
    context_.reset();
}

}  // namespace video::ffmpeg
