/*
 * Fills the gaps in a picture's colour tags and carries colour descriptions between the library's
 * types and FFmpeg's. Tags read from a frame or from output metadata pass through one completion
 * step, which keeps each stated value and derives the others from picture height and pixel format.
 * The writers and the text functions take a description as given and complete nothing, so a caller
 * that wants full tags completes them first. Values cross by plain casts, which works only while
 * the library's enums keep FFmpeg's numbers.
 */
#include "video/ffmpeg/ColorDescription.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "video/ffmpeg/impl/ColorTags.h"
#include "video/metadata/FormatTables.h"

namespace video::ffmpeg {
namespace {

constexpr unsigned int kHdLines = 720;
constexpr unsigned int kPalLines = 576;

// 0 and 3 are reserved code points: files that carry them say nothing.
bool Stated(int code) { return code != 0 && code != 2 && code != 3; }

bool IsRgb(int pixelFormat) {
    // The lookup gives null for an unknown format such as AV_PIX_FMT_NONE, which then counts as
    // not RGB.
    AVPixFmtDescriptor const* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(pixelFormat));
    return descriptor && (descriptor->flags & AV_PIX_FMT_FLAG_RGB);
}

bool IsFullRangeYuv(int pixelFormat) {
    // The J formats carry full range in the format itself, so they need no range tag to say so.
    switch (pixelFormat) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ440P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ411P: return true;
        default: return false;
    }
}

ColorPrimaries_t RulePrimaries(unsigned int height) {
    // Only exactly 576 lines reads as PAL: 1080 gives BT709, 576 BT470BG, and 480 or 574
    // SMPTE170M.
    if (height >= kHdLines) return ColorPrimaries_t::BT709;
    return height == kPalLines ? ColorPrimaries_t::BT470BG : ColorPrimaries_t::SMPTE170M;
}

ColorTransfer_t RuleTransfer(unsigned int height) {
    return height >= kHdLines ? ColorTransfer_t::BT709 : ColorTransfer_t::SMPTE170M;
}

ColorMatrix_t RuleMatrix(unsigned int height) {
    return height >= kHdLines ? ColorMatrix_t::BT709 : ColorMatrix_t::SMPTE170M;
}

ColorMatrix_t CompleteMatrix(ColorMatrix_t stated, unsigned int height, int pixelFormat) {
    // Must come before the Stated test: the RGB matrix has code 0, which Stated rejects, so a
    // correctly tagged RGB picture would otherwise get a YCbCr matrix.
    if (IsRgb(pixelFormat)) return ColorMatrix_t::RGB;
    // A YCbCr picture tagged with the RGB "matrix" is mistagged; the rule reads it instead.
    int const code = static_cast<int>(stated);
    return Stated(code) ? stated : RuleMatrix(height);
}

// Grey of one component (with or without alpha), as FFmpeg's own conversions read it untagged.
bool IsGray(int pixelFormat) {
    AVPixFmtDescriptor const* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(pixelFormat));
    // Palette formats are left out because their single component is an index, not a brightness.
    return descriptor && descriptor->nb_components <= 2 && !(descriptor->flags & AV_PIX_FMT_FLAG_PAL);
}

ColorRange_t CompleteRange(ColorRange_t stated, int pixelFormat) {
    // For RGB even a stated Limited is overruled; for other formats a stated range wins over what
    // the format implies.
    if (IsRgb(pixelFormat)) return ColorRange_t::Full;
    if (stated == ColorRange_t::Limited || stated == ColorRange_t::Full) return stated;
    return IsFullRangeYuv(pixelFormat) || IsGray(pixelFormat) ? ColorRange_t::Full : ColorRange_t::Limited;
}

}  // namespace

// Each field is completed on its own, so stated and derived values can mix. An untagged yuv420p
// picture of 576 lines becomes BT470BG, SMPTE170M, SMPTE170M, Limited; if only its transfer says
// PQ, that stays and the other three are still derived.
ColorDescription_t CompleteColorDescription(ColorDescription_t stated, unsigned int height, int pixelFormat) {
    ColorDescription_t color;
    color.primaries = Stated(static_cast<int>(stated.primaries)) ? stated.primaries : RulePrimaries(height);
    color.transfer = Stated(static_cast<int>(stated.transfer)) ? stated.transfer : RuleTransfer(height);
    color.matrix = CompleteMatrix(stated.matrix, height, pixelFormat);
    color.range = CompleteRange(stated.range, pixelFormat);
    return color;
}

ColorDescription_t OutputColorDescription(VideoMetadataIntf_t const& output) {
    return CompleteColorDescription(output.ColorDescription(), output.Height(), ToFfmpegVideoFormat(output.Format()));
}

// Judged by transfer alone. Completion never derives PQ or HLG, so the answer is the same before
// and after it.
bool IsHdr(ColorDescription_t const& color) {
    return color.transfer == ColorTransfer_t::PQ || color.transfer == ColorTransfer_t::HLG;
}

ColorNames_t ColorDescriptionNames(ColorDescription_t const& color) {
    // The null check matters: FFmpeg returns null for a code it has no name for, and building a
    // string from null is undefined.
    auto name = [](bool stated, char const* text) { return std::string(stated && text ? text : "unknown"); };
    auto const primaries = static_cast<AVColorPrimaries>(color.primaries);
    auto const transfer = static_cast<AVColorTransferCharacteristic>(color.transfer);
    auto const matrix = static_cast<AVColorSpace>(color.matrix);
    auto const range = static_cast<AVColorRange>(color.range);
    // Matrix and range are compared with their own unspecified value instead of using Stated,
    // because matrix code 0 is a real value here, RGB.
    return ColorNames_t{name(Stated(primaries), av_color_primaries_name(primaries)),
                        name(Stated(transfer), av_color_transfer_name(transfer)),
                        name(matrix != AVCOL_SPC_UNSPECIFIED, av_color_space_name(matrix)),
                        name(range != AVCOL_RANGE_UNSPECIFIED, av_color_range_name(range))};
}

std::string ColorDescriptionText(ColorDescription_t const& color) {
    ColorNames_t const names = ColorDescriptionNames(color);
    return names.primaries + "/" + names.transfer + "/" + names.matrix + "/" + names.range;
}

// Unset tags come through as FFmpeg's unspecified codes; ResolvedFrameColor is the variant that
// fills them.
ColorDescription_t FrameColor(AVFrame const& frame) {
    return ColorDescription_t{static_cast<ColorPrimaries_t>(frame.color_primaries),
                              static_cast<ColorTransfer_t>(frame.color_trc),
                              static_cast<ColorMatrix_t>(frame.colorspace),
                              static_cast<ColorRange_t>(frame.color_range)};
}

ColorDescription_t ResolvedFrameColor(AVFrame const& frame) {
    return CompleteColorDescription(FrameColor(frame), static_cast<unsigned int>(frame.height), frame.format);
}

// Overwrites all four tags, including with unspecified ones, and leaves the pixels untouched.
void TagFrame(AVFrame& frame, ColorDescription_t const& color) {
    frame.color_primaries = static_cast<AVColorPrimaries>(color.primaries);
    frame.color_trc = static_cast<AVColorTransferCharacteristic>(color.transfer);
    frame.colorspace = static_cast<AVColorSpace>(color.matrix);
    frame.color_range = static_cast<AVColorRange>(color.range);
}

void TagEncoder(AVCodecContext& context, ColorDescription_t const& color) {
    context.color_primaries = static_cast<AVColorPrimaries>(color.primaries);
    context.color_trc = static_cast<AVColorTransferCharacteristic>(color.transfer);
    context.colorspace = static_cast<AVColorSpace>(color.matrix);
    context.color_range = static_cast<AVColorRange>(color.range);
}

char const* ScaleMatrixName(ColorMatrix_t matrix) {
    switch (matrix) {
        case ColorMatrix_t::BT709: return "bt709";
        case ColorMatrix_t::BT2020NCL: return "bt2020";
        case ColorMatrix_t::BT470BG:
        case ColorMatrix_t::SMPTE170M: return "bt601";
        default: break;
    }
    // Compared as FFmpeg codes. Anything still unmatched, RGB and unspecified included, falls back
    // to bt601, so the result is never null.
    switch (static_cast<AVColorSpace>(matrix)) {
        case AVCOL_SPC_FCC: return "fcc";
        case AVCOL_SPC_SMPTE240M: return "smpte240m";
        case AVCOL_SPC_BT2020_CL: return "bt2020";
        default: return "bt601";
    }
}

}  // namespace video::ffmpeg
