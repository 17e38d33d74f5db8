// Reads the colours of decoded pictures the way a player shows them: Y'CbCr converted to RGB by
// the stream's matrix and range, and where the stream is silent by what players assume (BT.709
// for 720 lines and more, BT.601 below; limited range except for the "J" formats). The
// arithmetic is the textbook one in double precision, independent of swscale.
#pragma once

#include <string>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace vff::test {

struct Rgb {
    double r = 0, g = 0, b = 0;
};

// The largest difference between two colours in any channel, in 8-bit code values.
double MaxDifference(Rgb const& a, Rgb const& b);
// "be2e2f" (rounded).
std::string Hex(Rgb const& colour);

// The matrix and range a player uses for a picture of `height` lines and `format` whose
// stream says `matrix` and `range` (either may be unspecified).
AVColorSpace PlayerMatrix(AVColorSpace matrix, int height);
AVColorRange PlayerRange(AVColorRange range, AVPixelFormat format);

// Mean Y', Cb, Cr of the block of (2 half + 1) squared pixels around (x, y) of a planar YUV
// frame of any bit depth and subsampling, converted to 8-bit RGB with `matrix` and `range`.
Rgb PatchRgb(AVFrame const& frame, int x, int y, int half, AVColorSpace matrix, AVColorRange range);

}  // namespace vff::test
