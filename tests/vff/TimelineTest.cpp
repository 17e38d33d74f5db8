// Clip placement on the frame and sample grids: boundaries on whole frames, audio exactly
// covering each clip's frames, no drift over many clips.
#include <gtest/gtest.h>

#include "Timeline.h"

namespace vff {
namespace {

TEST(Timeline, ClipsAbutOnBothGridsWithoutDrift) {
    struct Case {
        std::vector<double> lengths;
        video::Rational_t rate;
        int sampleRate;
    } const cases[] = {
        {{2.5, 1.0, 0.75}, {30, 1}, 48000},
        {std::vector<double>(1000, 0.41), {30000, 1001}, 44100},  // lengths off the grid
        {{1.0 / 3, 1.0 / 3, 1.0 / 3}, {25, 1}, 48000},
    };
    for (auto const& c : cases) {
        Timeline timeline(c.lengths, c.rate, c.sampleRate);
        double total = 0;
        std::int64_t nextFrame = 0, nextSample = 0;
        for (std::size_t i = 0; i < c.lengths.size(); ++i) {
            ClipSlot const& slot = timeline.Slots()[i];
            total += c.lengths[i];
            EXPECT_EQ(slot.firstFrame, nextFrame);
            EXPECT_EQ(slot.firstSample, nextSample);
            nextFrame += slot.frameCount;
            nextSample += slot.sampleCount;
            // Every boundary stays within half a frame of the exact running sum...
            EXPECT_NEAR(timeline.FrameTime(nextFrame), total, timeline.FrameDuration() / 2 + 1e-9);
            // ...and the audio boundary within half a sample of the video boundary.
            EXPECT_NEAR(double(nextSample) / c.sampleRate, timeline.FrameTime(nextFrame), 0.5 / c.sampleRate + 1e-9);
        }
        EXPECT_EQ(timeline.FrameCount(), nextFrame);
        EXPECT_EQ(timeline.SampleCount(), nextSample);
    }
}

TEST(Timeline, ExactCountsOnTheGrid) {
    Timeline timeline({2.5, 1.0, 0.75}, {30, 1}, 48000);
    ASSERT_EQ(timeline.Slots().size(), 3u);
    EXPECT_EQ(timeline.Slots()[0].frameCount, 75);
    EXPECT_EQ(timeline.Slots()[1].frameCount, 30);
    EXPECT_EQ(timeline.Slots()[2].firstFrame, 105);
    EXPECT_EQ(timeline.Slots()[2].frameCount, 23);  // 0.75 s ends at 127.5 -> 128 (half up)
    EXPECT_EQ(timeline.Slots()[2].sampleCount, 23 * 1600);
    EXPECT_DOUBLE_EQ(timeline.Duration(), 128.0 / 30);
}

}  // namespace
}  // namespace vff
