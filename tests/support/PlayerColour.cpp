/*
 * Turns a block of a decoded YUV picture into one RGB colour, with the matrix and range passed in.
 * PatchRgb averages each plane, scales the means to 8 bits, normalises them and solves the matrix
 * equations; PlayerMatrix and PlayerRange supply the two settings where the stream leaves them
 * open. Results stay unrounded and unclamped, so a colour may lie outside 0 to 255 until Hex
 * prints it.
 */
#include "support/PlayerColour.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace vff::test {
namespace {

// Shares of red and blue in luma; green has the rest, 1 - kr - kb.
struct Weights {
    double kr, kb;
};

Weights WeightsOf(AVColorSpace matrix) {
    switch (matrix) {
        case AVCOL_SPC_BT709: return {0.2126, 0.0722};
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M: return {0.299, 0.114};
        case AVCOL_SPC_BT2020_NCL: return {0.2627, 0.0593};
        default: throw std::runtime_error("no weights for matrix " + std::to_string(matrix));
    }
}

double Sample(AVFrame const& frame, int plane, int x, int y, int bytes) {
    // linesize counts bytes, so the row is found before the cast to 16-bit samples.
    std::uint8_t const* row = frame.data[plane] + static_cast<std::ptrdiff_t>(y) * frame.linesize[plane];
    if (bytes == 1) return row[x];
    return reinterpret_cast<std::uint16_t const*>(row)[x];
}

// Mean of one plane over the block, in that plane's sample grid.
double PlaneMean(AVFrame const& frame, AVPixFmtDescriptor const& descriptor, int plane, int x, int y, int half) {
    int const sx = plane == 0 ? 0 : descriptor.log2_chroma_w;
    int const sy = plane == 0 ? 0 : descriptor.log2_chroma_h;
    int const bytes = descriptor.comp[plane].depth > 8 ? 2 : 1;
    double sum = 0;
    int count = 0;
    for (int dy = -half; dy <= half; ++dy)
        for (int dx = -half; dx <= half; ++dx) {
            // The block is walked in luma pixels and each position shifted to the plane's grid.
            // With 4:2:0, columns 9, 10 and 11 read chroma columns 4, 5 and 5, so a chroma sample
            // weighs as much as the block pixels it covers. Nothing is clamped: the block must lie
            // inside the picture.
            sum += Sample(frame, plane, (x + dx) >> sx, (y + dy) >> sy, bytes);
            ++count;
        }
    return sum / count;
}

}  // namespace

double MaxDifference(Rgb const& a, Rgb const& b) {
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

std::string Hex(Rgb const& colour) {
    // Rounds before clamping: 254.6 gives ff, and -3.2 gives 00.
    auto code = [](double v) { return static_cast<int>(std::clamp(std::lround(v), 0l, 255l)); };
    char text[8];
    std::snprintf(text, sizeof text, "%02x%02x%02x", code(colour.r), code(colour.g), code(colour.b));
    return text;
}

AVColorSpace PlayerMatrix(AVColorSpace matrix, int height) {
    if (matrix != AVCOL_SPC_UNSPECIFIED && matrix != AVCOL_SPC_RESERVED) return matrix;
    return height >= 720 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
}

AVColorRange PlayerRange(AVColorRange range, AVPixelFormat format) {
    if (range != AVCOL_RANGE_UNSPECIFIED) return range;
    bool const full = format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P;
    return full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
}

Rgb PatchRgb(AVFrame const& frame, int x, int y, int half, AVColorSpace matrix, AVColorRange range) {
    AVPixFmtDescriptor const* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    if (!descriptor || (descriptor->flags & AV_PIX_FMT_FLAG_RGB) || descriptor->nb_components < 3)
        throw std::runtime_error("not a planar YUV picture");
    // For 10 bits the scale is 4, so a luma code of 940 becomes 235, which is 1.0 in limited
    // range.
    double const scale = std::ldexp(1.0, descriptor->comp[0].depth - 8);  // code values per 8-bit step
    double const yv = PlaneMean(frame, *descriptor, 0, x, y, half) / scale;
    double const cb = PlaneMean(frame, *descriptor, 1, x, y, half) / scale;
    double const cr = PlaneMean(frame, *descriptor, 2, x, y, half) / scale;
    bool const full = range == AVCOL_RANGE_JPEG;
    // Normalised: Y' in [0, 1], Cb and Cr in [-0.5, 0.5].
    double const luma = full ? yv / 255.0 : (yv - 16.0) / 219.0;
    double const pb = full ? (cb - 128.0) / 255.0 : (cb - 128.0) / 224.0;
    double const pr = full ? (cr - 128.0) / 255.0 : (cr - 128.0) / 224.0;
    Weights const w = WeightsOf(matrix);
    double const r = luma + 2.0 * (1.0 - w.kr) * pr;
    double const b = luma + 2.0 * (1.0 - w.kb) * pb;
    // Luma is kr R + kg G + kb B, solved here for G, so r and b must come first. With neutral
    // chroma all three equal luma.
    double const g = (luma - w.kr * r - w.kb * b) / (1.0 - w.kr - w.kb);
    return Rgb{r * 255.0, g * 255.0, b * 255.0};
}

}  // namespace vff::test
