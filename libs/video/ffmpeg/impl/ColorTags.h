// The colour tags of FFmpeg frames and encoders, read and written as ColorDescription_t.
#pragma once

#include "video/Metadata.h"

struct AVCodecContext;
struct AVFrame;

namespace video::ffmpeg {

// The frame's own tags, and the same completed by the size rule (ColorDescription.h).
ColorDescription_t FrameColor(AVFrame const& frame);
ColorDescription_t ResolvedFrameColor(AVFrame const& frame);

void TagFrame(AVFrame& frame, ColorDescription_t const& color);
void TagEncoder(AVCodecContext& context, ColorDescription_t const& color);

// The name of a YCbCr matrix as the "scale" filter's colour-matrix options take it.
char const* ScaleMatrixName(ColorMatrix_t matrix);

}  // namespace video::ffmpeg
