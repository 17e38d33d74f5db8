// Reads back what the generated test media carry in their content (scripts/make-test-media):
// the frame number drawn into a picture's top rows, and the index of a ramp sample.
#pragma once

#include <cstdint>

struct AVFrame;

namespace video {
class MediaSampleIntf_t;
}

namespace vff::test {

// The frame number drawn into a picture: bit b is set when the luma at row 8, x = 20b + 10 is
// above 128 (16 bits; the bits that fall outside a narrow picture count as 0). -1 for a frame
// that is not an 8-bit planar/gray picture held in system memory, or whose row 8 is missing.
int FrameIndex(AVFrame const& frame);
// The same for a decoded sample (a Frame_t); -1 for anything else.
int FrameIndex(video::MediaSampleIntf_t const& sample);

// The sample index (mod 65536) a ramp sample of the 16-bit ramp holds.
inline int RampIndex(std::int16_t value) { return value + 32768; }

}  // namespace vff::test
