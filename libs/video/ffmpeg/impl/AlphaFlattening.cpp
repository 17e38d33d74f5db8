/*
 * Decides when a conversion loses alpha and sets up swscale to composite it. The format tests feed
 * FlattenedSourceFormat, which picks the format the final conversion reads.
 * AlphaFlattener_t::Prepare produces a picture in that format, and MakeScaleContext builds the
 * contexts, including the one Prepare uses for its own RGB step. That inner step keeps alpha, so
 * blending is left to the conversion that follows.
 */
#include "video/ffmpeg/impl/AlphaFlattening.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "base/system/Log.h"
#include "video/ffmpeg/impl/SwsColorDetails.h"

namespace video::ffmpeg {
namespace {

AVPixFmtDescriptor const* Descriptor(int format) { return av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format)); }

// A format FFmpeg has no descriptor for, such as -1, counts as having no alpha.
bool HasAlpha(int format) {
    AVPixFmtDescriptor const* descriptor = Descriptor(format);
    return descriptor && (descriptor->flags & AV_PIX_FMT_FLAG_ALPHA);
}

bool IsRgb(int format) {
    AVPixFmtDescriptor const* descriptor = Descriptor(format);
    return descriptor && (descriptor->flags & AV_PIX_FMT_FLAG_RGB);
}

// Planar RGB with alpha deep enough for the source.
AVPixelFormat RgbWithAlpha(int format) {
    // The first component's depth decides: 10-bit YUV with alpha goes to GBRAP16, 8-bit to GBRAP.
    AVPixFmtDescriptor const* descriptor = Descriptor(format);
    return descriptor && descriptor->comp[0].depth > 8 ? AV_PIX_FMT_GBRAP16 : AV_PIX_FMT_GBRAP;
}

}  // namespace

bool FlattensAlpha(int inputFormat, int outputFormat) { return HasAlpha(inputFormat) && !HasAlpha(outputFormat); }

int FlattenedSourceFormat(int inputFormat, int outputFormat) {
    // RGBA to YUV420P stays RGBA, while YUVA420P to YUV420P yields GBRAP.
    if (!FlattensAlpha(inputFormat, outputFormat) || IsRgb(inputFormat)) return inputFormat;
    return RgbWithAlpha(inputFormat);
}

// The caller owns the returned context and must free it.
SwsContext* MakeScaleContext(int inW, int inH, int inFormat, int outW, int outH, int outFormat, int flags) {
    bool const flatten = FlattensAlpha(inFormat, outFormat);
    // swscale 6 loses the blend with fast bilinear scaling (half transparent comes out black).
    if (flatten && (flags & SWS_FAST_BILINEAR)) flags = (flags & ~SWS_FAST_BILINEAR) | SWS_BILINEAR;
    SmartSwsContext_t context(sws_alloc_context());
    if (!context.Get()) return nullptr;
    SwsContext* c = context.Get();
    // Options only take effect if set before sws_init_context. On failure the smart owner frees
    // the context.
    bool const set = av_opt_set_int(c, "srcw", inW, 0) >= 0 && av_opt_set_int(c, "srch", inH, 0) >= 0 &&
                     av_opt_set_int(c, "src_format", inFormat, 0) >= 0 && av_opt_set_int(c, "dstw", outW, 0) >= 0 &&
                     av_opt_set_int(c, "dsth", outH, 0) >= 0 && av_opt_set_int(c, "dst_format", outFormat, 0) >= 0 &&
                     av_opt_set_int(c, "sws_flags", flags, 0) >= 0 &&
                     (!flatten || av_opt_set(c, "alphablend", "uniform_color", 0) >= 0);
    if (!set || sws_init_context(c, nullptr, nullptr) < 0) return nullptr;
    return context.Release();
}

AVFrame const* AlphaFlattener_t::Prepare(AVFrame const& input, int outputFormat) {
    int const rgb = FlattenedSourceFormat(input.format, outputFormat);
    if (rgb == input.format) return &input;
    // The output format need not be compared: whenever this point is reached, the RGB format
    // depends on the input format alone.
    if (!context_.Get() || !rgb_ || input.width != width_ || input.height != height_ ||
        input.format != format_) {
        width_ = input.width;
        height_ = input.height;
        format_ = input.format;
        rgb_.reset(av_frame_alloc());
        if (rgb_) {
            rgb_->width = input.width;
            rgb_->height = input.height;
            rgb_->format = rgb;
        }
        context_.Reset(MakeScaleContext(input.width, input.height, input.format, input.width, input.height,
                                        rgb, SWS_BICUBIC));
        if (!rgb_ || av_frame_get_buffer(rgb_.get(), 0) < 0 || !context_.Get()) {
            base::system::Log(base::system::LogLevel::Error,
                              "AlphaFlattener_t: cannot turn %dx%d %s pictures into RGB to flatten their alpha\n",
                              input.width, input.height, av_get_pix_fmt_name(static_cast<AVPixelFormat>(input.format)));
            // The new geometry is already recorded, so only the empty context makes the next call
            // try again instead of using a half-built set.
            context_.Reset();
            return nullptr;
        }
        ApplyColorDetails(context_.Get(), input, *rgb_);
    }
    sws_scale(context_.Get(), input.data, input.linesize, 0, input.height, rgb_->data, rgb_->linesize);
    return rgb_.get();
}

}  // namespace video::ffmpeg
