/*
 * Converts pictures of one fixed size and pixel format to another with swscale. GetScaledFrame
 * checks the input, allocates the output, lets the flattener deal with alpha, brings the
 * conversion context in line with the input's colours and then scales. The context is kept between
 * calls and remade when the input's matrix or range changes. Since calls share it and the
 * remembered colours, one scaler must not be used by two threads at once. The constructor throws
 * on failure, while GetScaledFrame logs and returns an empty pointer.
 */
#include "video/ffmpeg/FrameScaler.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "base/system/Log.h"
#include "video/VideoException.h"
#include "video/ffmpeg/impl/AlphaFlattening.h"
#include "video/ffmpeg/ColorDescription.h"
#include "video/ffmpeg/impl/ColorTags.h"
#include "video/ffmpeg/impl/SwsColorDetails.h"
#include "video/metadata/FormatTables.h"

namespace video::ffmpeg {

using base::system::Log;
using base::system::LogLevel;

SmartSwsContext_t::~SmartSwsContext_t() {
    try {
        Reset();
    } catch (...) {
    }
}

// Takes ownership of the new context and frees the old one first, so the argument must not be the
// context already held.
void SmartSwsContext_t::Reset(SwsContext* context) {
    if (context_) sws_freeContext(context_);
    context_ = context;
}

void ApplyColorDetails(SwsContext* context, ColorDescription_t const& input, ColorDescription_t const& output) {
    int* inverseTable = nullptr;
    int* table = nullptr;
    int sourceRange = 0, destinationRange = 0, brightness = 0, contrast = 0, saturation = 0;
    // Read first because the setter below replaces all the values together: brightness, contrast
    // and saturation are handed back as they were. If the context has no such details, it is left
    // alone.
    if (sws_getColorspaceDetails(context, &inverseTable, &sourceRange, &table, &destinationRange, &brightness,
                                 &contrast, &saturation) < 0)
        return;
    // RGB has no matrix: swscale's table stays.
    auto coefficients = [](ColorMatrix_t matrix, int const* current) {
        // The matrix value goes to swscale as a plain number, so the enum's values must keep
        // matching swscale's colourspace numbers.
        return matrix == ColorMatrix_t::RGB ? current : sws_getCoefficients(static_cast<int>(matrix));
    };
    // A conversion that has no use for the matrices (RGB to RGB) refuses them: nothing to set.
    sws_setColorspaceDetails(context, coefficients(input.matrix, inverseTable), input.range == ColorRange_t::Full,
                             coefficients(output.matrix, table), output.range == ColorRange_t::Full, brightness,
                             contrast, saturation);
}

void ApplyColorDetails(SwsContext* context, AVFrame const& input, AVFrame const& output) {
    ApplyColorDetails(context, ResolvedFrameColor(input), ResolvedFrameColor(output));
}

FrameScaler_t::FrameScaler_t(int sourceWidth, int sourceHeight, int destinationWidth, int destinationHeight,
                             VideoFormat_t sourceFormat, VideoFormat_t destinationFormat)
    : destinationWidth_(destinationWidth),
      destinationHeight_(destinationHeight),
      sourceHeight_(sourceHeight),
      destinationFormat_(ToFfmpegVideoFormat(destinationFormat)),
      sourceWidth_(sourceWidth),
      sourceFormat_(ToFfmpegVideoFormat(sourceFormat)),
      colorspace_(AVCOL_SPC_UNSPECIFIED),
      colorRange_(AVCOL_RANGE_UNSPECIFIED),
      flattener_(std::make_unique<AlphaFlattener_t>()) {
    if (!sws_isSupportedInput(static_cast<AVPixelFormat>(sourceFormat_)))
        VIDEO_THROW(VideoException_t, "Unsupported source pixel format");
    if (!sws_isSupportedOutput(static_cast<AVPixelFormat>(destinationFormat_)))
        VIDEO_THROW(VideoException_t, "Unsupported destination pixel format");
    // Made here so that sizes swscale cannot handle fail at construction. No colour details are
    // set yet: FollowColorDescription does that once a frame's matrix or range differs from the
    // unspecified values stored above.
    context_.Reset(MakeContext());
    if (!context_.Get()) VIDEO_THROW(VideoException_t, "Failed to allocate scale context");
}

// Alpha bound for a format without it is composited over black (AlphaFlattening.h). Exact
// rounding: without it a change of matrix misses saturated colours by up to 3 code values.
SwsContext* FrameScaler_t::MakeContext() const {
    // The context expects the source format as it is after flattening, not the one the caller
    // passed. Pictures must therefore go through the flattener's Prepare before they reach
    // sws_scale.
    return MakeScaleContext(sourceWidth_, sourceHeight_, FlattenedSourceFormat(sourceFormat_, destinationFormat_),
                            destinationWidth_, destinationHeight_, destinationFormat_, SWS_BICUBIC | SWS_ACCURATE_RND);
}

bool FrameScaler_t::FollowColorDescription(AVFrame const& input, AVFrame& output) {
    ColorDescription_t const inputColor = ResolvedFrameColor(input);
    ColorDescription_t const outputColor = ResolvedFrameColor(output);
    // Tagged before the early return below, because each output is a new frame and needs its tags
    // even when the context is kept.
    TagFrame(output, outputColor);
    int const colorspace = static_cast<int>(inputColor.matrix);
    int const colorRange = static_cast<int>(inputColor.range);
    if (colorspace == colorspace_ && colorRange == colorRange_) return true;
    // The replacement is made before the old context is let go. If that fails, the old context and
    // the remembered colours still belong together, and the next frame tries again.
    SwsContext* context = MakeContext();
    if (!context) return false;
    context_.Reset(context);
    ApplyColorDetails(context, inputColor, outputColor);
    // Remembered only after the new context is in place; stored earlier, a failure would make the
    // next frame skip the rebuild and convert with the old matrix.
    colorspace_ = colorspace;
    colorRange_ = colorRange;
    return true;
}

FrameScaler_t::~FrameScaler_t() = default;

bool FrameScaler_t::Matches(AVFrame const& input) const {
    // The data check refuses a frame that has the right fields but no picture. Sizes must be
    // equal, not just large enough: a scaler made for 1920x1080 refuses 1920x1088.
    return input.width == sourceWidth_ && input.height == sourceHeight_ && input.format == sourceFormat_ &&
           input.data[0];
}

std::shared_ptr<Frame_t> FrameScaler_t::GetScaledFrame(std::shared_ptr<Frame_t> input) {
    if (!input) return {};
    AVFrame const* source = input->Frame();
    // Checked ahead of the geometry, so an HDR picture gets this message whatever its size.
    if (source && IsHdr(FrameColor(*source))) {
        Log(LogLevel::Error, "FrameScaler_t::GetScaledFrame HDR pictures (PQ or HLG) are not converted\n");
        return {};
    }
    if (!source || !Matches(*source)) {
        // The context reads exactly the geometry it was made for; anything else would over-read.
        Log(LogLevel::Error,
            "FrameScaler_t::GetScaledFrame the input frame does not match the scaler's source\n");
        return {};
    }
    auto output = std::make_shared<Frame_t>();
    AVFrame* picture = output->Frame();
    // The block from av_image_alloc leaves buf[0] empty, so the output frame frees it itself, on
    // the failure return further down as well.
    if (!picture || av_image_alloc(picture->data, picture->linesize, destinationWidth_, destinationHeight_,
                                   static_cast<AVPixelFormat>(destinationFormat_), 1) < 0) {
        Log(LogLevel::Error, "FrameScaler_t::GetScaledFrame could not allocate the output picture\n");
        return {};
    }
    // Set so that FFmpeg consumers (buffer sources, encoders) can use the frame.
    picture->width = destinationWidth_;
    picture->height = destinationHeight_;
    picture->format = destinationFormat_;
    // From here on the pixels are read through this pointer and not from the source, since its
    // format is the one the context was made for.
    AVFrame const* from = flattener_->Prepare(*source, destinationFormat_);
    if (!from || !FollowColorDescription(*from, *picture)) {
        Log(LogLevel::Error, "FrameScaler_t::GetScaledFrame could not make a conversion context\n");
        return {};
    }
    // One slice from row 0 over the full source height converts the whole picture; the output
    // height comes from the context.
    sws_scale(context_.Get(), from->data, from->linesize, 0, sourceHeight_, picture->data, picture->linesize);
    // The input is held until the scaling has read its pixels. Dropping this reference before the
    // return lets a pooled frame go back at once if no one else holds it.
    input.reset();
    return output;
}

}  // namespace video::ffmpeg
