#include "video/ffmpeg/impl/LetterboxGeometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace video::ffmpeg {
namespace {

bool HasAlpha(AVPixelFormat format) {
    AVPixFmtDescriptor const* descriptor = av_pix_fmt_desc_get(format);
    return descriptor && (descriptor->flags & AV_PIX_FMT_FLAG_ALPHA);
}

bool Square(Rational_t sar) { return sar.num == sar.den; }

bool Sideways(int turn) { return turn == 90 || turn == 270; }

// The picture's size on screen, in square pixels, before scaling: width x SAR, then turned.
struct Shown_t {
    double width;
    double height;
    // Exact integer form of width / height, to recognise an aspect that already fits.
    std::int64_t widthUnits;
    std::int64_t heightUnits;
};

Shown_t ShownSize(PictureShape_t const& in) {
    Rational_t const sar = in.sampleAspect;
    Shown_t shown{static_cast<double>(in.width) * sar.num / sar.den, static_cast<double>(in.height),
                  static_cast<std::int64_t>(in.width) * sar.num, static_cast<std::int64_t>(in.height) * sar.den};
    if (Sideways(QuarterTurn(in.rotation))) {
        std::swap(shown.width, shown.height);
        std::swap(shown.widthUnits, shown.heightUnits);
    }
    return shown;
}

// The picture's size on the canvas: as large as it fits, halves rounded up, never below one pixel.
void Fit(Shown_t const& shown, CanvasShape_t const& out, unsigned int& width, unsigned int& height) {
    if (shown.widthUnits * out.height == shown.heightUnits * out.width) {
        width = out.width;
        height = out.height;
        return;
    }
    double const ratio = std::min(out.width / shown.width, out.height / shown.height);
    auto fit = [ratio](double size, unsigned int limit) {
        return std::clamp(static_cast<unsigned int>(size * ratio + 0.5), 1u, limit);
    };
    width = fit(shown.width, out.width);
    height = fit(shown.height, out.height);
}

// The "pad" filter rounds its canvas down to the chroma grid of its pixel format; a canvas of an
// odd size is padded one step larger and cut back exactly.
unsigned int ChromaGrid(unsigned int size, AVPixelFormat format, bool horizontal) {
    AVPixFmtDescriptor const* descriptor = av_pix_fmt_desc_get(format);
    int const shift = descriptor ? (horizontal ? descriptor->log2_chroma_w : descriptor->log2_chroma_h) : 0;
    unsigned int const step = 1u << shift;
    return (size + step - 1) / step * step;
}

// The filters that turn the picture upright; a mirrored one is flipped left to right first,
// which each turn folds into one filter (as the ffmpeg CLI's autorotate does).
char const* TurnFilter(int turn, bool mirrored) {
    switch (turn) {
        case 0: return mirrored ? "hflip" : nullptr;
        case 90: return mirrored ? "transpose=clock_flip" : "transpose=clock";
        case 180: return mirrored ? "vflip" : "hflip,vflip";
        case 270: return mirrored ? "transpose=cclock_flip" : "transpose=cclock";
        default: return nullptr;
    }
}

}  // namespace

int QuarterTurn(int rotation) { return IsQuarterTurn(rotation) ? ((rotation % 360) + 360) % 360 : 0; }

bool IsQuarterTurn(int rotation) { return rotation % 90 == 0; }

bool FitsUnchanged(PictureShape_t const& in, CanvasShape_t const& out) {
    return in.width == out.width && in.height == out.height && in.format == out.format &&
           Square(in.sampleAspect) && QuarterTurn(in.rotation) == 0 && !in.mirrored;
}

std::string LetterboxChain(PictureShape_t const& in, CanvasShape_t const& out, std::string const& scaleOptions) {
    unsigned int placedW = 0, placedH = 0;
    Fit(ShownSize(in), out, placedW, placedH);
    int const turn = QuarterTurn(in.rotation);
    // Scaled before it is turned: the turn then works on the small picture in the output format.
    unsigned int const scaledW = Sideways(turn) ? placedH : placedW;
    unsigned int const scaledH = Sideways(turn) ? placedW : placedH;

    std::ostringstream chain;
    // A picture with alpha shown on a canvas without it is composited over black, as editors
    // flatten it: premultiplied colours with the alpha dropped are exactly that.
    if (HasAlpha(in.format) && !HasAlpha(out.format)) chain << "premultiply=inplace=1, ";
    chain << "scale=" << scaledW << ":" << scaledH << scaleOptions;
    if (char const* filter = TurnFilter(turn, in.mirrored)) chain << ", " << filter;
    if (placedW != out.width || placedH != out.height) {
        unsigned int const padW = ChromaGrid(out.width, out.format, true);
        unsigned int const padH = ChromaGrid(out.height, out.format, false);
        chain << ", pad=" << padW << ":" << padH << ":(ow-iw)/2:(oh-ih)/2";
        if (padW != out.width || padH != out.height)
            chain << ", crop=" << out.width << ":" << out.height << ":0:0:exact=1";
    }
    // Square pixels whatever the scale's rounding left on the frames.
    chain << ", setsar=1";
    return chain.str();
}

}  // namespace video::ffmpeg
