// Where the letterbox puts a picture: its size on screen follows from its stored size, its pixel
// aspect and the turn its display matrix asks for; it is scaled as large as it fits the output
// with square pixels, turned upright and centred on black. Used by VideoFilterGraph_t.
#pragma once

#include <string>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "video/Metadata.h"

namespace video::ffmpeg {

// A picture as it arrives: stored size, pixel format, sample aspect ratio (1/1 when unknown) and
// the clockwise turn that shows it upright, after a left-right flip where it is mirrored.
struct PictureShape_t {
    unsigned int width = 0;
    unsigned int height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    Rational_t sampleAspect{1, 1};
    int rotation = 0;
    bool mirrored = false;

    friend bool operator==(PictureShape_t const&, PictureShape_t const&) = default;
};

// The picture size the letterbox delivers: width, height and pixel format.
struct CanvasShape_t {
    unsigned int width = 0;
    unsigned int height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
};

// A quarter turn the letterbox applies (0, 90, 180 or 270), or 0 for any other angle.
int QuarterTurn(int rotation);

// True for the turns the letterbox applies: multiples of 90 degrees. The ffmpeg CLI turns other
// angles with its "rotate" filter, corners cut off on black; the letterbox does not.
bool IsQuarterTurn(int rotation);

// True when a picture of `in` already is what the canvas wants: nothing to scale, turn, mirror,
// convert or flatten.
bool FitsUnchanged(PictureShape_t const& in, CanvasShape_t const& out);

// The filter chain between the buffer source and sink that places `in` on the canvas.
// `scaleOptions` (":name=value" pairs) go to its "scale" filter.
std::string LetterboxChain(PictureShape_t const& in, CanvasShape_t const& out,
                           std::string const& scaleOptions = {});

}  // namespace video::ffmpeg
