// Colour description of swscale conversions, shared by the picture converters.
#pragma once

struct AVFrame;
struct SwsContext;

namespace video::ffmpeg {

// Gives swscale the frames' colour matrices and ranges where the frames state them, so BT.709 or
// full-range pictures keep their colours; unstated values keep swscale's defaults.
void ApplyColorDetails(SwsContext* context, AVFrame const& input, AVFrame const& output);

}  // namespace video::ffmpeg
