// Where the export's audio gets silence between the blocks its reader stamps: in a hole longer
// than the block after it, filled from where the sound before it ends; never for time stamps
// that round to milliseconds or wander within a block, nor after a block that came early.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "AudioHoles.h"
#include "video/ffmpeg/Frame.h"

namespace vff {
namespace {

constexpr int kRate = 48000;

std::shared_ptr<video::MediaSampleIntf_t> Block(double time, int samples) {
    auto block = std::make_shared<video::ffmpeg::AudioFrame_t>();
    AVFrame& frame = *block->Frame();
    frame.format = AV_SAMPLE_FMT_FLTP;
    frame.sample_rate = kRate;
    frame.nb_samples = samples;
    av_channel_layout_default(&frame.ch_layout, 2);
    EXPECT_EQ(av_frame_get_buffer(&frame, 0), 0);
    block->TimeStamp(time);
    return block;
}

TEST(AudioHoles, SilenceFillsOnlyHolesLongerThanTheBlockAfterThem) {
    double const aac = 1024.0 / kRate;  // one AAC block: 21.3 ms
    struct Case {
        char const* what;
        std::vector<std::pair<double, int>> blocks;  // time stamp, samples
        double silenceFrom;                          // where the silence begins
        long silentSamples;
    } const cases[] = {
        {"continuous", {{0, 1024}, {aac, 1024}, {2 * aac, 1024}}, 0, 0},
        {"in milliseconds", {{0, 1024}, {0.021, 1024}, {0.043, 1024}, {0.064, 1024}}, 0, 0},
        {"wandering within a block",
         {{0, 1024}, {aac + 0.015, 1024}, {2 * aac - 0.01, 1024}, {3 * aac, 1024}},
         0,
         0},
        {"an early block, then on time", {{0, 1024}, {aac - 0.006, 1024}, {2 * aac, 1024}}, 0, 0},
        // A fragmented MP4 whose muxer moved the audio after its first block to 0.08 s.
        {"a hole", {{0, 1024}, {0.08, 1024}, {0.08 + aac, 1024}}, aac, 3840 - 1024},
        // 10 ms blocks with 2.49 s lost after the second: filled in pieces of at most a second.
        {"a long hole", {{0, 480}, {0.01, 480}, {2.51, 480}, {2.52, 480}}, 0.02, 119520},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        AudioHoles holes;
        long silent = 0;
        double next = c.silenceFrom;
        for (auto [time, samples] : c.blocks) {
            auto block = Block(time, samples);
            while (auto silence = holes.SilenceBefore(*block)) {
                AVFrame const* frame = video::ffmpeg::FrameOf(silence.get());
                ASSERT_NE(frame, nullptr);
                EXPECT_LE(frame->nb_samples, kRate);
                EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
                EXPECT_EQ(frame->ch_layout.nb_channels, 2);
                EXPECT_EQ(static_cast<float const*>(static_cast<void const*>(frame->extended_data[1]))[0],
                          0.0f);
                EXPECT_NEAR(silence->TimeStamp(), next, 0.5 / kRate);  // the pieces follow each other
                next += double(frame->nb_samples) / kRate;
                silent += frame->nb_samples;
            }
        }
        EXPECT_EQ(silent, c.silentSamples);
    }
}

}  // namespace
}  // namespace vff
