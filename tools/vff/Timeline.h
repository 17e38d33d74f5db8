// Places clips one after another on the output's frame and sample grids. Clip boundaries fall
// on whole output frames (the rounded running sum of the clip lengths, so rounding never adds
// up), and each clip's audio covers exactly the samples between its two boundaries. Audio and
// video of every clip therefore start together and last equally long, over any number of clips.
#pragma once

#include <cstdint>
#include <vector>

#include "video/Metadata.h"

namespace vff {

struct ClipSlot {
    std::int64_t firstFrame = 0;   // index of the clip's first output frame
    std::int64_t frameCount = 0;
    std::int64_t firstSample = 0;  // index of the clip's first output sample
    std::int64_t sampleCount = 0;
};

class Timeline {
public:
    Timeline() = default;
    // `lengths`: each clip's length on the output time line, seconds.
    Timeline(std::vector<double> const& lengths, video::Rational_t frameRate, int sampleRate);

    std::vector<ClipSlot> const& Slots() const { return slots_; }
    std::int64_t FrameCount() const;
    std::int64_t SampleCount() const;
    double Duration() const;  // seconds, on the frame grid
    double FrameDuration() const { return double(frameRate_.den) / frameRate_.num; }
    double FrameTime(std::int64_t frame) const { return double(frame) * frameRate_.den / frameRate_.num; }

private:
    std::int64_t SampleAtFrame(std::int64_t frame) const;

    video::Rational_t frameRate_{30, 1};
    int sampleRate_ = 48000;
    std::vector<ClipSlot> slots_;
};

}  // namespace vff
