// The audio graph is built for what the frames hold, not for what the stream's description
// says: FFmpeg has fixed-point and float decoders of one codec (MP2 in MPEG-TS is described as
// fltp and decoded as s16p), and a buffer source of the wrong format refuses every frame.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "TransformTestUtil.h"
#include "video/ffmpeg/AudioFilterGraph.h"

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

}  // namespace
}  // namespace vff::test
