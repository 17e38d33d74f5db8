// What the export's audio track passes into a clip's chain: the reader's blocks in order, and
// silence before a block that starts after a hole longer than itself, filled from where the
// sound before it ends, once the block after it goes on from it; never for time stamps that
// round to milliseconds or wander within a block, for a block that came early, or for one
// stamp that jumps ahead alone.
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
        std::size_t before;                          // the block the silence comes before
        double silenceFrom;                          // where it begins
        long silentSamples;
    } const cases[] = {
        {"continuous", {{0, 1024}, {aac, 1024}, {2 * aac, 1024}}, 0, 0, 0},
        {"in milliseconds", {{0, 1024}, {0.021, 1024}, {0.043, 1024}, {0.064, 1024}}, 0, 0, 0},
        {"wandering within a block",
         {{0, 1024}, {aac + 0.015, 1024}, {2 * aac - 0.01, 1024}, {3 * aac, 1024}},
         0, 0, 0},
        {"an early block, then on time", {{0, 1024}, {aac - 0.006, 1024}, {2 * aac, 1024}}, 0, 0, 0},
        {"one stamp ahead alone", {{0, 1024}, {0.5, 1024}, {2 * aac, 1024}, {3 * aac, 1024}}, 0, 0, 0},
        // A fragmented MP4 whose muxer moved the audio after its first block to 0.08 s.
        {"a hole", {{0, 1024}, {0.08, 1024}, {0.08 + aac, 1024}}, 1, aac, 3840 - 1024},
        // 10 ms blocks with 2.49 s lost after the second: filled in pieces of at most a second.
        {"a long hole", {{0, 480}, {0.01, 480}, {2.51, 480}, {2.52, 480}}, 2, 0.02, 119520},
        {"a hole before the last block", {{0, 480}, {0.01, 480}, {0.5, 480}}, 2, 0.02, 23040},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::shared_ptr<video::MediaSampleIntf_t>> blocks, out;
        AudioHoles holes;
        for (auto [time, samples] : c.blocks) {
            blocks.push_back(Block(time, samples));
            holes.Add(blocks.back());
            while (auto piece = holes.Next()) out.push_back(piece);
        }
        holes.Add(nullptr);
        while (auto piece = holes.Next()) out.push_back(piece);
        // The blocks in order, the silence (and only it) right before block `before`.
        long silent = 0;
        double next = c.silenceFrom;
        std::size_t block = 0;
        for (auto const& piece : out) {
            if (block < blocks.size() && piece == blocks[block]) {
                ++block;
                continue;
            }
            EXPECT_EQ(block, c.before);
            AVFrame const* frame = video::ffmpeg::FrameOf(piece.get());
            ASSERT_NE(frame, nullptr);
            EXPECT_LE(frame->nb_samples, kRate);
            EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
            EXPECT_EQ(frame->ch_layout.nb_channels, 2);
            EXPECT_EQ(static_cast<float const*>(static_cast<void const*>(frame->extended_data[1]))[0], 0.0f);
            EXPECT_NEAR(piece->TimeStamp(), next, 0.5 / kRate);  // the pieces follow each other
            next += double(frame->nb_samples) / kRate;
            silent += frame->nb_samples;
        }
        EXPECT_EQ(block, blocks.size());
        EXPECT_EQ(silent, c.silentSamples);
    }
}

}  // namespace
}  // namespace vff
