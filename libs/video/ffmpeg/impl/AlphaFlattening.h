// Pictures with alpha shown in a format without it are composited over black, as editors flatten
// them for H.264. swscale does the compositing ("alphablend"), correctly for RGB sources only: for
// YUV with alpha it blends towards a luma of 0, below video black. Such pictures are therefore
// first turned into RGB with alpha at the same size. Used by the pool conversion and FrameScaler_t.
#pragma once

extern "C" {
#include <libswscale/swscale.h>
}

#include "video/ffmpeg/FfmpegOwners.h"
#include "video/ffmpeg/FrameScaler.h"

namespace video::ffmpeg {

// True when `input` has alpha and `output` has none.
bool FlattensAlpha(int inputFormat, int outputFormat);

// The format a conversion from `input` to `output` reads: the input's, or RGB with alpha for YUV
// with alpha bound for a format without it.
int FlattenedSourceFormat(int inputFormat, int outputFormat);

// A conversion context from `input`'s geometry and format to the output's, set to composite alpha
// over black where FlattensAlpha; null when swscale cannot make one.
SwsContext* MakeScaleContext(int inW, int inH, int inFormat, int outW, int outH, int outFormat, int flags);

// Hands back the picture a conversion to `outputFormat` should read: the input itself, or for
// YUV with alpha the same picture in RGB with alpha (kept until the next call).
class AlphaFlattener_t {
public:
    // Null when the RGB picture cannot be made (logged).
    AVFrame const* Prepare(AVFrame const& input, int outputFormat);

private:
    SmartSwsContext_t context_;
    FramePtr rgb_;
    int width_ = 0, height_ = 0, format_ = -1;  // what context_ and rgb_ were made for
};

}  // namespace video::ffmpeg
