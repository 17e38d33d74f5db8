// The audio graph is built for what the frames hold, not for what the stream's description
// says: FFmpeg has fixed-point and float decoders of one codec (MP2 in MPEG-TS is described as
// fltp and decoded as s16p), and a buffer source of the wrong format refuses every frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "TransformTestUtil.h"
#include "video/ffmpeg/AudioFilterGraph.h"
#include "video/metadata/FormatTables.h"

namespace vff::test {
namespace {

TEST(AudioFilterGraphFrameFormat, FramesOfAnotherFormatThanDescribed) {
    struct Case {
        AVSampleFormat actual;
        int rate;
        int channels;
    } const cases[] = {{AV_SAMPLE_FMT_S16P, 48000, 2}, {AV_SAMPLE_FMT_S16, 44100, 2}, {AV_SAMPLE_FMT_FLTP, 48000, 1}};
    for (Case const& c : cases) {
        SCOPED_TRACE(av_get_sample_fmt_name(c.actual));
        // Described as 48 kHz float planar stereo; the target is 48 kHz float planar stereo.
        video::ffmpeg::AudioFilterGraph_t graph(1.0, 1.0, AudioDescription(video::AudioFormat_t::FloatPlanar, 48000, 2, 3),
                                                AudioDescription(video::AudioFormat_t::FloatPlanar, 48000, 2, 3));
        auto tone = [&](int, int i) { return 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / c.rate); };
        std::size_t samples = 0;
        for (int block = 0; block < 10; ++block) {
            graph.ProcessSample(MakeAudio(c.actual, c.channels, c.rate, 1024, block * 1024.0 / c.rate,
                                          [&](int ch, int i) { return tone(ch, block * 1024 + i); }));
            for (auto const& out : Drain(graph)) {
                AVFrame const& frame = *video::ffmpeg::FrameOf(out.get());
                EXPECT_EQ(frame.format, AV_SAMPLE_FMT_FLTP);
                EXPECT_EQ(frame.sample_rate, 48000);
                EXPECT_EQ(frame.ch_layout.nb_channels, 2);
                samples += static_cast<std::size_t>(frame.nb_samples);
            }
        }
        graph.ProcessSample(nullptr);
        for (auto const& out : Drain(graph)) samples += static_cast<std::size_t>(video::ffmpeg::FrameOf(out.get())->nb_samples);
        // Nothing refused: the whole input comes out, resampled where the rate differs.
        EXPECT_NEAR(double(samples), 10 * 1024.0 * 48000 / c.rate, 2.0);
    }
}

// Every sample format FFmpeg names, walked by number as the pixel formats are: a graph described
// and fed in that format delivers the tone to float planar, and a float planar tone comes out in
// that format, sample for sample (same rate: nothing resampled), each within the coarser format's
// step.
TEST(AudioFilterGraphFrameFormat, EveryFfmpegSampleFormatInAndOut) {
    auto tone = [](int channel, int i) {
        return (channel ? -0.25 : 0.5) * std::sin(2 * std::numbers::pi * 1000.0 * i / 48000);
    };
    int const kSamples = 2048;
    std::string walked;
    int count = 0;
    for (int i = 0; av_get_sample_fmt_name(static_cast<AVSampleFormat>(i)); ++i) {
        auto const format = static_cast<AVSampleFormat>(i);
        std::string const name = av_get_sample_fmt_name(format);
        walked += (walked.empty() ? "" : " ") + name;
        double const step = av_get_packed_sample_fmt(format) == AV_SAMPLE_FMT_U8 ? 1.0 / 64 : 1e-4;
        for (bool const into : {true, false}) {
            SCOPED_TRACE(into ? name + " to fltp" : "fltp to " + name);
            AVSampleFormat const from = into ? format : AV_SAMPLE_FMT_FLTP;
            AVSampleFormat const to = into ? AV_SAMPLE_FMT_FLTP : format;
            video::ffmpeg::AudioFilterGraph_t graph(
                1.0, 1.0, AudioDescription(video::ffmpeg::FromFfmpegAudioFormat(from), 48000, 2, 3),
                AudioDescription(video::ffmpeg::FromFfmpegAudioFormat(to), 48000, 2, 3));
            graph.ProcessSample(MakeAudio(from, 2, 48000, kSamples, 0.0, tone));
            auto out = Drain(graph);
            graph.ProcessSample(nullptr);
            for (auto const& tail : Drain(graph)) out.push_back(tail);
            int delivered = 0, wrong = 0;
            for (auto const& block : out) {
                AVFrame const& frame = Av(block);
                ASSERT_EQ(frame.format, to);
                for (int channel = 0; channel < 2; ++channel) {
                    std::vector<double> const samples = ChannelSamples(frame, channel);
                    for (std::size_t s = 0; s < samples.size(); ++s)
                        wrong += std::fabs(samples[s] - tone(channel, delivered + static_cast<int>(s))) > step;
                }
                delivered += frame.nb_samples;
            }
            EXPECT_EQ(delivered, kSamples);
            EXPECT_EQ(wrong, 0);
        }
        ++count;
    }
    EXPECT_EQ(count, AV_SAMPLE_FMT_NB);
    RecordProperty("walked", walked);
    std::printf("sample formats walked: %s\n", walked.c_str());
}

// The audio changes mid-stream (a broadcast going from 5.1 to stereo, files joined byte-wise):
// the graph drains what it holds and goes on with the new frames, none refused, and the output
// clock runs on without a break. A tone in the first part, another in the second.
TEST(AudioFilterGraphFrameFormat, AChangeMidStreamBuildsTheGraphAnew) {
    struct Case {
        char const* what;
        int channels[2];
        int rate[2];
        AVSampleFormat format[2];
    } const cases[] = {
        {"5.1 to stereo", {6, 2}, {48000, 48000}, {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLTP}},
        {"stereo to mono", {2, 1}, {48000, 48000}, {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLTP}},
        {"44.1 to 48 kHz", {2, 2}, {44100, 48000}, {AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_FLTP}},
    };
    constexpr int kBlocks = 10, kSize = 1024;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        auto described = AudioDescription(video::ffmpeg::FromFfmpegAudioFormat(c.format[0]), c.rate[0], c.channels[0], 0);
        video::ffmpeg::AudioFilterGraph_t graph(1.0, 1.0, std::move(described),
                                                AudioDescription(video::AudioFormat_t::FloatPlanar, 48000, 2, 3));
        std::vector<std::shared_ptr<video::MediaSampleIntf_t>> out;
        double time = 0.0;
        for (int part = 0; part < 2; ++part) {
            double const pitch = part ? 1500.0 : 500.0;
            for (int block = 0; block < kBlocks; ++block) {
                auto tone = [&](int, int i) {
                    return 0.5 * std::sin(2 * std::numbers::pi * pitch * (block * kSize + i) / c.rate[part]);
                };
                graph.ProcessSample(MakeAudio(c.format[part], c.channels[part], c.rate[part], kSize, time, tone));
                time += double(kSize) / c.rate[part];
                for (auto const& block : Drain(graph)) out.push_back(block);
            }
        }
        graph.ProcessSample(nullptr);
        for (auto const& tail : Drain(graph)) out.push_back(tail);
        double const expected = kBlocks * kSize * (48000.0 / c.rate[0] + 48000.0 / c.rate[1]);
        long delivered = 0;
        double energyLate = 0.0;
        for (auto const& block : out) {
            AVFrame const& frame = Av(block);
            ASSERT_EQ(frame.ch_layout.nb_channels, 2);
            EXPECT_NEAR(block->TimeStamp(), delivered / 48000.0, 1e-6) << "the clock runs on";
            std::vector<double> const samples = ChannelSamples(frame, 0);
            for (std::size_t s = 0; s < samples.size(); ++s)
                if (delivered + long(s) > expected * 0.75) energyLate += samples[s] * samples[s];
            delivered += frame.nb_samples;
        }
        EXPECT_NEAR(double(delivered), expected, 4.0);
        EXPECT_GT(energyLate, 100.0) << "the second part's sound";
    }
}

}  // namespace
}  // namespace vff::test
