// Colour description of swscale conversions, shared by the picture converters.
#pragma once

#include "video/Metadata.h"

struct AVFrame;
struct SwsContext;

namespace video::ffmpeg {

// Gives swscale the input's and the output's colour matrices and ranges (complete descriptions,
// ColorDescription.h), so that a picture keeps its colours in the output's description.
void ApplyColorDetails(SwsContext* context, ColorDescription_t const& input, ColorDescription_t const& output);
// The same for two frames, each read by its tags or, where they are silent, by its size.
void ApplyColorDetails(SwsContext* context, AVFrame const& input, AVFrame const& output);

}  // namespace video::ffmpeg
