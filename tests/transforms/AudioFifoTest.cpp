// Re-batching audio into frames of a fixed size.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/samplefmt.h>
}

#include "support/LogCapture.h"
#include "transforms/TransformTestUtil.h"
#include "video/ffmpeg/AudioFifo.h"

namespace {

using base::system::LogLevel;
using video::AudioFormat_t;
using video::ffmpeg::AudioFifo_t;
using video::ffmpeg::AudioFrameAccumTransform_t;
using video::ffmpeg::Frame_t;
using namespace vff::test;

constexpr int kRate = 48000;

// Distinct, exactly representable values for every sample of every channel.
double Value(int channel, int index) { return ((index * 7 + channel * 131) % 20000 - 10000) / 16384.0; }

// One case of the test: a sample format under the library's name and under FFmpeg's. The two must
// agree, since `format` describes the transform's input and `av` makes the blocks.
struct Layout {
    AudioFormat_t format;
    AVSampleFormat av;
    int channels;
};

class AudioFrameAccum : public testing::TestWithParam<Layout> {};

// Blocks of 146 samples with frame size 100: the calls emit 1, 1 and 2 frames at T0 + k d, the
// end of input emits the 38 left as a short frame, and the output is the input exactly.
TEST_P(AudioFrameAccum, RebatchesIntoFramesOfTheFrameSize) {
    Layout const l = GetParam();
    // Declared first, so the frames outlive the transform whose buffer pool their planes came from.
    std::vector<std::shared_ptr<video::MediaSampleIntf_t>> frames;
    AudioFrameAccumTransform_t accum(AudioDescription(l.format, kRate, l.channels, 0), 100);
    EXPECT_EQ(accum.FrameSize(), 100);
    double const t0 = 2.5, d = 100.0 / kRate;
    std::vector<std::vector<double>> in(l.channels), out(l.channels);
    // Held after each call: 146 - 100 = 46, then 46 + 146 - 100 = 92, then 92 + 146 - 200 = 38.
    int const emitted[] = {1, 1, 2};
    double const blockTimes[] = {t0, 7.0, 1.0};  // later blocks' times are not looked at
    for (int call = 0; call < 3; ++call) {
        // Values are numbered through all three blocks, so samples lost, repeated or swapped at a
        // block boundary show up in the final comparison.
        auto block = MakeAudio(l.av, l.channels, kRate, 146, blockTimes[call],
                               [call](int c, int i) { return Value(c, call * 146 + i); });
        // The expected samples are read back from the block, not taken from Value, so both sides
        // have passed through the same sample format and can be compared exactly.
        for (int c = 0; c < l.channels; ++c) {
            auto samples = ChannelSamples(*block->Frame(), c);
            in[c].insert(in[c].end(), samples.begin(), samples.end());
        }
        accum.ProcessSample(block);
        auto now = Drain(accum);
        EXPECT_EQ(static_cast<int>(now.size()), emitted[call]) << "call " << call;
        frames.insert(frames.end(), now.begin(), now.end());
    }
    // A null sample marks the end of input and is what releases the short frame.
    accum.ProcessSample(nullptr);
    auto tail = Drain(accum);
    ASSERT_EQ(tail.size(), 1u);
    frames.push_back(tail[0]);

    int const bytes = av_get_bytes_per_sample(l.av);
    for (std::size_t k = 0; k < frames.size(); ++k) {
        bool const last = k + 1 == frames.size();
        int const samples = last ? 38 : 100;
        AVFrame const& frame = Av(frames[k]);
        ASSERT_EQ(frame.nb_samples, samples);
        EXPECT_EQ(frame.format, l.av);
        // Times count on from the first block alone: frame 3 is due at 2.5 + 300 / 48000 =
        // 2.50625, whatever times the later blocks carry.
        EXPECT_DOUBLE_EQ(frames[k]->TimeStamp(), t0 + static_cast<double>(k) * d);
        EXPECT_DOUBLE_EQ(frames[k]->Duration(), samples / static_cast<double>(kRate));
        // The size covers all channels, planar or not, and only the samples present: ten S32
        // planes give 4 * 10 * 100 = 4000 bytes, and 1520 for the last frame of 38.
        EXPECT_EQ(std::dynamic_pointer_cast<Frame_t>(frames[k])->DataSize(), bytes * l.channels * samples);
        for (int c = 0; c < l.channels; ++c) {
            auto samplesOut = ChannelSamples(frame, c);
            out[c].insert(out[c].end(), samplesOut.begin(), samplesOut.end());
        }
    }
    EXPECT_EQ(out, in);
}

INSTANTIATE_TEST_SUITE_P(Formats, AudioFrameAccum,
                         testing::Values(Layout{AudioFormat_t::S16, AV_SAMPLE_FMT_S16, 2},
                                         Layout{AudioFormat_t::FloatPlanar, AV_SAMPLE_FMT_FLTP, 2},
                                         // More planes than AVFrame::data holds.
                                         Layout{AudioFormat_t::S32Planar, AV_SAMPLE_FMT_S32P, 10}),
                         [](testing::TestParamInfo<Layout> const& info) {
                             // Gives names such as s16_2ch; gtest accepts only letters, digits and
                             // underscores here, and each name must be unique.
                             return std::string(av_get_sample_fmt_name(info.param.av)) + "_" +
                                    std::to_string(info.param.channels) + "ch";
                         });

// Blocks of 500 and 700 samples make one frame of 1024 and leave 1200 - 1024 = 176 held. After the
// flush, a block of exactly one frame shows both that those samples are gone and that the clock
// starts again from the new block's time.
TEST(AudioFrameAccumTransform, FlushDropsHeldSamplesAndReanchors) {
    AudioFrameAccumTransform_t accum(AudioDescription(AudioFormat_t::FloatPlanar, kRate, 2, 0x3), 1024);
    accum.ProcessSample(MakeAudio(AV_SAMPLE_FMT_FLTP, 2, kRate, 500, 3.0, [](int, int) { return 0.1; }));
    EXPECT_EQ(accum.NextSample(), nullptr) << "500 samples make no frame";
    accum.ProcessSample(MakeAudio(AV_SAMPLE_FMT_FLTP, 2, kRate, 700, 9.0, [](int, int) { return 0.1; }));
    auto first = Drain(accum);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_DOUBLE_EQ(first[0]->TimeStamp(), 3.0) << "the first block anchors the clock";
    EXPECT_DOUBLE_EQ(first[0]->Duration(), 1024.0 / kRate);

    accum.Flush();  // drops the 176 held samples
    accum.ProcessSample(MakeAudio(AV_SAMPLE_FMT_FLTP, 2, kRate, 1024, 7.0, [](int, int) { return -0.25; }));
    auto next = Drain(accum);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_DOUBLE_EQ(next[0]->TimeStamp(), 7.0);
    // -0.25 is exact in float, so plain equality holds; a held 0.1 that survived the flush would
    // fail at the first sample.
    for (double v : ChannelSamples(Av(next[0]), 1)) ASSERT_EQ(v, -0.25);
    // The last block filled its frame exactly, so the end of input has no remainder to emit.
    accum.ProcessSample(nullptr);
    EXPECT_EQ(accum.NextSample(), nullptr) << "nothing held, nothing at the end";
}

// A block of another format or channel count is refused whole (no over-read) and does not
// anchor the clock; a sample that is not a frame is reported.
TEST(AudioFrameAccumTransform, RefusesBlocksThatDoNotMatch) {
    // Declared before the transform, so it is still capturing when the transform is destroyed.
    LogCapture log;
    AudioFrameAccumTransform_t accum(AudioDescription(AudioFormat_t::S16, kRate, 2, 0x3), 100);
    // If accepted, 300 samples would give three frames at once, so the empty output below proves
    // the refusal.
    accum.ProcessSample(MakeAudio(AV_SAMPLE_FMT_FLTP, 2, kRate, 300, 1.0, [](int, int) { return 0.5; }));
    // Here the format is right and only the channel count differs.
    accum.ProcessSample(MakeAudio(AV_SAMPLE_FMT_S16, 1, kRate, 300, 2.0, [](int, int) { return 0.5; }));
    accum.ProcessSample(std::make_shared<NotAFrame>());
    EXPECT_EQ(accum.NextSample(), nullptr);
    // One error for the format and one for the channel count; the sample that is no frame is
    // logged with another text and level.
    EXPECT_EQ(log.Count("does not match the FIFO", LogLevel::Error), 2) << log.Dump();
    EXPECT_EQ(
        log.Count("video::ffmpeg::AudioFrameAccumTransform_t::ProcessSample no sample!", LogLevel::Failure),
        1);

    accum.ProcessSample(MakeAudio(AV_SAMPLE_FMT_S16, 2, kRate, 100, 4.0, [](int, int) { return 0.5; }));
    auto out = Drain(accum);
    ASSERT_EQ(out.size(), 1u);
    // An anchor taken from a refused block would give 1.0 or 2.0 here.
    EXPECT_DOUBLE_EQ(out[0]->TimeStamp(), 4.0);
}

// Blocks before the first finite time are kept and placed just before it.
TEST(AudioFrameAccumTransform, AnchorsOnlyOnAFiniteTime) {
    AudioFrameAccumTransform_t accum(AudioDescription(AudioFormat_t::S16, kRate, 2, 0x3), 100);
    accum.ProcessSample(MakeAudio(AV_SAMPLE_FMT_S16, 2, kRate, 60, std::numeric_limits<double>::quiet_NaN(),
                                  [](int, int) { return 0.1; }));
    // The two blocks hold 120 samples, enough for one frame of 100. The first 60 precede the time
    // 1.0, so the frame starts at 1.0 - 60 / 48000 = 0.99875.
    accum.ProcessSample(MakeAudio(AV_SAMPLE_FMT_S16, 2, kRate, 60, 1.0, [](int, int) { return 0.1; }));
    auto out = Drain(accum);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_DOUBLE_EQ(out[0]->TimeStamp(), 1.0 - 60.0 / kRate);
}

// Without a FIFO every operation reports failure and the transform emits nothing.
TEST(AudioFifo, WithoutFifoEveryOperationFails) {
    LogCapture log;
    {
        // The Unknown format is what leaves the object without a FIFO; the inner scope ends its
        // life early, so that the destructor's trace line can be counted.
        AudioFifo_t fifo(2, AudioFormat_t::Unknown, 100);
        EXPECT_FALSE(fifo.Valid());
        EXPECT_EQ(log.Count("Could not allocate FIFO\n", LogLevel::Error), 1);
        // The block itself is well formed, so the failures below come from the lacking FIFO and
        // not from the data.
        auto block = MakeAudio(AV_SAMPLE_FMT_S16, 2, kRate, 100, 0.0, [](int, int) { return 0.0; });
        EXPECT_EQ(fifo.AddSamplesToFifo(reinterpret_cast<void**>(block->Frame()->extended_data), 100),
                  AVERROR_EXIT);
        EXPECT_EQ(log.Count("Could not write data to FIFO\n", LogLevel::Error), 1);
        EXPECT_EQ(fifo.AudioFifoSize(), 0);
        EXPECT_FALSE(fifo.EnoughDataForOneFrame());
        EXPECT_EQ(fifo.ReadAudioFromFifo(block->Frame(), 10), AVERROR(EINVAL));
        // There is no result to check: the call only has to return without a FIFO behind it.
        fifo.Flush();
    }
    EXPECT_EQ(log.Count("AudioFifo destructed \n", LogLevel::Trace), 1);

    // Forgets the lines of the first part, so the count below covers the transform alone.
    log.Clear();
    AudioFrameAccumTransform_t accum(AudioDescription(AudioFormat_t::Unknown, kRate, 2, 0x3), 100);
    // Several blocks are sent because the message must come once per transform, not once per
    // block.
    for (int i = 0; i < 3; ++i)
        accum.ProcessSample(MakeAudio(AV_SAMPLE_FMT_S16, 2, kRate, 100, 0.0, [](int, int) { return 0.0; }));
    accum.ProcessSample(nullptr);
    EXPECT_EQ(accum.NextSample(), nullptr);
    EXPECT_EQ(log.Count("has no FIFO", LogLevel::Error), 1) << "reported once";
}

}  // namespace
