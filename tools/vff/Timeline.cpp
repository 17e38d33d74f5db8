/*
 * Turns clip lengths into contiguous frame and sample ranges, deriving each sample position from a
 * frame boundary so that the two grids cannot drift apart.
 */
#include "Timeline.h"

#include <cmath>

namespace vff {

Timeline::Timeline(std::vector<double> const& lengths, video::Rational_t frameRate, int sampleRate)
    : frameRate_(frameRate), sampleRate_(sampleRate) {
    double sum = 0.0;
    std::int64_t frame = 0;
    for (double length : lengths) {
        sum += length;
        // Three clips of 1.02 s at 30 frames per second end at frames 31, 61 and 92, where
        // rounding each length alone would give 93.
        std::int64_t nextFrame = std::llround(sum * frameRate_.num / frameRate_.den);
        ClipSlot slot;
        slot.firstFrame = frame;
        slot.frameCount = nextFrame - frame;
        slot.firstSample = SampleAtFrame(frame);
        slot.sampleCount = SampleAtFrame(nextFrame) - slot.firstSample;
        slots_.push_back(slot);
        frame = nextFrame;
    }
}

std::int64_t Timeline::SampleAtFrame(std::int64_t frame) const {
    // frame * den * rate / num, rounded to the nearest sample, in integers (no drift).
    std::int64_t scaled = frame * frameRate_.den * sampleRate_;
    // Adding half the divisor rounds: frame 1 at 30000/1001 and 48000 Hz is 1601.6, giving 1602.
    return (2 * scaled + frameRate_.num) / (2 * std::int64_t(frameRate_.num));
}

std::int64_t Timeline::FrameCount() const {
    return slots_.empty() ? 0 : slots_.back().firstFrame + slots_.back().frameCount;
}

std::int64_t Timeline::SampleCount() const {
    return slots_.empty() ? 0 : slots_.back().firstSample + slots_.back().sampleCount;
}

double Timeline::Duration() const { return FrameTime(FrameCount()); }

}  // namespace vff
