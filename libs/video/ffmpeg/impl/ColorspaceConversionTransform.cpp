#include "video/ffmpeg/ColorspaceConversionTransform.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "base/system/Log.h"
#include "video/ffmpeg/ColorDescription.h"
#include "video/ffmpeg/Frame.h"
#include "video/ffmpeg/impl/AlphaFlattening.h"
#include "video/ffmpeg/impl/ColorTags.h"
#include "video/ffmpeg/impl/SwsColorDetails.h"

namespace video::ffmpeg {

using base::system::Log;
using base::system::LogLevel;

namespace {

char const* FormatName(int format) {
    char const* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
    return name ? name : "none";
}

}  // namespace

ColorspaceConversionTransform_t::ColorspaceConversionTransform_t(
    std::shared_ptr<SamplePoolIntf_t> const& pool)
    : flattener_(std::make_unique<AlphaFlattener_t>()), pool_(pool) {}

// The context goes first, then the pool.
ColorspaceConversionTransform_t::~ColorspaceConversionTransform_t() { context_.Reset(); }

ColorspaceConversionTransform_t::Key_t ColorspaceConversionTransform_t::KeyOf(AVFrame const& input,
                                                                              AVFrame const& output) {
    ColorDescription_t const in = ResolvedFrameColor(input);
    ColorDescription_t const out = ResolvedFrameColor(output);
    return Key_t{input.width,
                 input.height,
                 input.format,
                 output.width,
                 output.height,
                 output.format,
                 static_cast<int>(in.matrix),
                 static_cast<int>(in.range),
                 static_cast<int>(out.matrix),
                 static_cast<int>(out.range)};
}

void ColorspaceConversionTransform_t::ProcessSample(std::shared_ptr<MediaSampleIntf_t> const& sample) {
    auto input = std::dynamic_pointer_cast<Frame_t>(sample);
    // Taken for every call; a pool frame that is not used goes back to its pool when released.
    auto output = std::dynamic_pointer_cast<Frame_t>(pool_ ? pool_->AcquireSample() : nullptr);
    if (!input || !output || !input->Frame() || !output->Frame()) return;
    AVFrame& out = *output->Frame();
    if (IsHdr(FrameColor(*input->Frame()))) {
        if (!reportedHdr_)
            Log(LogLevel::Error, "ColorspaceConversionTransform_t: HDR pictures (PQ or HLG) are not converted; "
                                 "frames skipped\n");
        reportedHdr_ = true;
        return;
    }
    // What the frame really holds decides the conversion; alpha bound for a pool without it is
    // composited over black.
    AVFrame const* source = flattener_->Prepare(*input->Frame(), out.format);
    if (!source) return;
    AVFrame const& in = *source;
    if (out.width != in.width || out.height != in.height)
        Log(LogLevel::Warning,
            "WARNING: ColorspaceConversionTransform_t: the input and output frame sizes do not match.  "
            "Transform is "
            "is performing scaling to prevent a buffer overflow, which will very be slow");
    // Hardware frames have no context (swscale takes no hardware formats) and are reported there.
    SwsContext* context = ContextFor(in, out);
    if (!context || !in.data[0] || !out.data[0]) return;
    sws_scale(context, in.data, in.linesize, 0, in.height, out.data, out.linesize);
    TagFrame(out, ResolvedFrameColor(out));
    output->TimeStamp(sample->TimeStamp());
    output->Duration(sample->Duration());
    Pipeline().Push(output);
}

// The context is keyed by formats and colour description as well as sizes: one made for another
// pixel format would read the planes with the wrong layout. Pictures whose tags are silent are
// read by their size, and the pool frame is converted into (and tagged with) its own size's
// description unless it carries one (ColorDescription.h).
SwsContext* ColorspaceConversionTransform_t::ContextFor(AVFrame const& input, AVFrame const& output) {
    Key_t const key = KeyOf(input, output);
    if (context_.Get() && key == key_) return context_.Get();
    context_.Reset(MakeScaleContext(input.width, input.height, input.format, output.width, output.height,
                                    output.format, SWS_FAST_BILINEAR));
    if (!context_.Get()) {
        key_ = Key_t{};
        if (reportedPairs_.insert({input.format, output.format}).second)
            Log(LogLevel::Error,
                "ColorspaceConversionTransform_t: no conversion from %dx%d %s to %dx%d %s; frame skipped\n",
                input.width, input.height, FormatName(input.format), output.width, output.height,
                FormatName(output.format));
        return nullptr;
    }
    key_ = key;
    ApplyColorDetails(context_.Get(), ResolvedFrameColor(input), ResolvedFrameColor(output));
    Log(LogLevel::Trace, "ColorspaceConversionTransform_t: new conversion context %dx%d %s to %dx%d %s\n",
        input.width, input.height, FormatName(input.format), output.width, output.height,
        FormatName(output.format));
    return context_.Get();
}

}  // namespace video::ffmpeg
