// Filter graph endpoints, the audio filter graph and the letterboxing video filter graph.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "support/LogCapture.h"
#include "support/TestMedia.h"
#include "transforms/TransformTestUtil.h"
#include "video/ffmpeg/AudioFilterGraph.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/FilterGraph.h"
#include "video/ffmpeg/VideoFilterGraph.h"
#include "video/metadata/FormatTables.h"

namespace {

using base::system::LogLevel;
using video::AudioFormat_t;
using video::VideoFormat_t;
using video::ffmpeg::AudioFilterGraph_t;
using video::ffmpeg::Frame_t;
using video::ffmpeg::VideoFilterGraph_t;
using namespace vff::test;

// ---------------------------------------------------------------------------------------------
// Endpoints

TEST(FilterGraphEndpoints, SourceArgumentStrings) {
    struct Audio {
        AudioFormat_t format;
        int rate, channels, layout;
        video::Rational_t timeBase;
        char const* expected;
    } const audio[] = {
        // clang-format off
        {AudioFormat_t::FloatPlanar, 48000, 6, 0x3f, {1, 48000},
         "time_base=1/48000:sample_rate=48000:sample_fmt=fltp:channel_layout=0x3f"},
        {AudioFormat_t::S16, 44100, 1, 0x4, {1, 44100},
         "time_base=1/44100:sample_rate=44100:sample_fmt=s16:channel_layout=0x4"},
        // Layout 0 (order not known) becomes the default for the count: FFmpeg refuses 0x0.
        {AudioFormat_t::FloatPlanar, 48000, 2, 0, {1, 48000},
         "time_base=1/48000:sample_rate=48000:sample_fmt=fltp:channel_layout=0x3"},
        // Written unchanged; FFmpeg judges it.
        {AudioFormat_t::S32, 8000, 2, 0x3, {0, 1}, "time_base=0/1:sample_rate=8000:sample_fmt=s32:channel_layout=0x3"},
        // clang-format on
    };
    for (auto const& row : audio)
        EXPECT_EQ(video::ffmpeg::AudioBufferSourceArgs(
                      *AudioDescription(row.format, row.rate, row.channels, row.layout, row.timeBase)),
                  row.expected);

    struct Video {
        unsigned int width, height;
        VideoFormat_t format;
        video::Rational_t sar;
        std::string expected;
    } const pictures[] = {
        // clang-format off
        // The pixel aspect is the stream's sample aspect ratio, 1/1 when not known.
        {640, 360, VideoFormat_t::YUV420P, {0, 1}, "video_size=640x360:pix_fmt=0:time_base=1/30:pixel_aspect=1/1"},
        {640, 360, VideoFormat_t::YUV420P, {1, 1}, "video_size=640x360:pix_fmt=0:time_base=1/30:pixel_aspect=1/1"},
        {720, 576, VideoFormat_t::YUV420P, {16, 15}, "video_size=720x576:pix_fmt=0:time_base=1/30:pixel_aspect=16/15"},
        {320, 240, VideoFormat_t::BGRA, {1, 1},
         "video_size=320x240:pix_fmt=" + std::to_string(AV_PIX_FMT_BGRA) + ":time_base=1/30:pixel_aspect=1/1"},
        // clang-format on
    };
    for (auto const& row : pictures)
        EXPECT_EQ(video::ffmpeg::VideoBufferSourceArgs(
                      *VideoDescription(row.width, row.height, row.format, row.sar, {1, 30})),
                  row.expected);
}

// The sink delivers only the one pixel format; a source already in it needs no conversion.
TEST(FilterGraphEndpoints, VideoSinkTakesOnePixelFormat) {
    struct {
        VideoFormat_t source, sink;
        unsigned int filters;
    } const rows[] = {{VideoFormat_t::YUV420P, VideoFormat_t::YUV420P, 2},
                      {VideoFormat_t::YUV420P, VideoFormat_t::BGRA, 3}};
    for (auto const& row : rows) {
        auto graph = video::ffmpeg::GetAVFilterGraphPtr();
        AVFilterContext* source =
            video::ffmpeg::AddVideoBufferSource(*graph, *VideoDescription(64, 48, row.source));
        AVFilterContext* sink =
            video::ffmpeg::AddVideoBufferSink(*graph, *VideoDescription(64, 48, row.sink));
        ASSERT_EQ(avfilter_link(source, 0, sink, 0), 0);
        ASSERT_GE(avfilter_graph_config(graph.get(), nullptr), 0);
        EXPECT_EQ(graph->nb_filters, row.filters);
        EXPECT_EQ(av_buffersink_get_format(sink), video::ffmpeg::ToFfmpegVideoFormat(row.sink));
    }
}

// ---------------------------------------------------------------------------------------------
// Audio filter graph

// The filters from "in" to "out", leaving out the conversions FFmpeg inserts itself.
std::vector<std::string> Chain(AVFilterGraph const& graph) {
    AVFilterContext* at = avfilter_graph_get_filter(const_cast<AVFilterGraph*>(&graph), "in");
    std::vector<std::string> names;
    while (at) {
        if (std::string(at->name).rfind("auto_", 0) != 0) names.push_back(at->name);
        at = at->nb_outputs ? at->outputs[0]->dst : nullptr;
    }
    return names;
}

std::unique_ptr<AudioFilterGraph_t> StereoFloatGraph(double volume,
                                                     std::unique_ptr<video::AudioMetadata_t> input) {
    return std::make_unique<AudioFilterGraph_t>(volume, 1.0, std::move(input),
                                                AudioDescription(AudioFormat_t::FloatPlanar, 48000, 2, 0x3));
}

TEST(AudioFilterGraph, ChainFollowsTheVolume) {
    struct {
        double volume;
        char const* argument;  // null: no volume filter
    } const rows[] = {{1.0, nullptr}, {1.0005, nullptr},         {0.5, "0.5"},
                      {2.0, "2"},     {0.123456789, "0.123457"}, {0.0, "0"}};
    for (auto const& row : rows) {
        SCOPED_TRACE(row.volume);
        LogCapture log;
        auto graph = StereoFloatGraph(row.volume, AudioDescription(AudioFormat_t::S16, 44100, 2, 0x3));
        EXPECT_EQ(graph->Graph(), nullptr);  // built on the first sample
        graph->ProcessSample(MakeAudio(AV_SAMPLE_FMT_S16, 2, 44100, 441, 0.0, [](int, int) { return 0.1; }));
        ASSERT_NE(graph->Graph(), nullptr);
        std::vector<std::string> expected{"in", "aformat", "out"};
        if (row.argument) expected.insert(expected.begin() + 1, "volume");
        EXPECT_EQ(Chain(*graph->Graph()), expected);
        if (row.argument) {
            uint8_t* value = nullptr;
            AVFilterContext* volume =
                avfilter_graph_get_filter(const_cast<AVFilterGraph*>(graph->Graph()), "volume");
            ASSERT_GE(av_opt_get(volume, "volume", AV_OPT_SEARCH_CHILDREN, &value), 0);
            EXPECT_STREQ(reinterpret_cast<char*>(value), row.argument);
            av_free(value);
        }
        EXPECT_EQ(
            log.Count("GetResampleFilterArgs ctr: sample_fmts=fltp:channel_layouts=0x3:sample_rates=48000\n",
                      LogLevel::Trace),
            1);
    }
}

struct Converted {
    std::vector<std::shared_ptr<video::MediaSampleIntf_t>> blocks;
    std::size_t drained = 0;  // blocks that only the end of input released
};

Converted RunClip(AudioFilterGraph_t& graph, std::vector<std::shared_ptr<Frame_t>> const& frames) {
    Converted out;
    for (auto const& frame : frames) {
        graph.ProcessSample(frame);
        for (auto& block : Drain(graph)) out.blocks.push_back(block);
    }
    graph.ProcessSample(nullptr);
    auto tail = Drain(graph);
    out.drained = tail.size();
    out.blocks.insert(out.blocks.end(), tail.begin(), tail.end());
    return out;
}

// 2 s of a 1 kHz tone, 44.1 kHz mono s16, to 48 kHz stereo float planar.
TEST(AudioFilterGraph, ConvertsRateLayoutAndFormatAndKeepsTheDuration) {
    double rms[2] = {};
    for (int run = 0; run < 2; ++run) {
        double const volume = run == 0 ? 1.0 : 0.5;
        auto frames = Decode(MediaPath("mono44k.wav"), AVMEDIA_TYPE_AUDIO);
        ASSERT_FALSE(frames.empty());
        auto graph = StereoFloatGraph(volume, AudioDescription(AudioFormat_t::S16, 44100, 1, 0));
        Converted const out = RunClip(*graph, frames);
        EXPECT_GT(out.drained, 0u) << "the resampler's tail comes out at the end of input";

        std::vector<double> left, right;
        double expectedTime = frames.front()->TimeStamp();
        for (auto const& block : out.blocks) {
            AVFrame const& frame = Av(block);
            ASSERT_EQ(frame.format, AV_SAMPLE_FMT_FLTP);
            ASSERT_EQ(frame.ch_layout.nb_channels, 2);
            ASSERT_EQ(frame.sample_rate, 48000);
            EXPECT_EQ(std::dynamic_pointer_cast<Frame_t>(block)->DataSize(), 4 * 2 * frame.nb_samples);
            EXPECT_NEAR(block->TimeStamp(), expectedTime, 1e-9);
            EXPECT_NEAR(block->Duration(), frame.nb_samples / 48000.0, 1e-12);
            expectedTime += block->Duration();
            auto l = ChannelSamples(frame, 0), r = ChannelSamples(frame, 1);
            left.insert(left.end(), l.begin(), l.end());
            right.insert(right.end(), r.begin(), r.end());
        }
        // 88200 samples at 44.1 kHz are 96000 at 48 kHz; nothing is lost at the end.
        EXPECT_NEAR(static_cast<double>(left.size()), 96000.0, 2.0);
        EXPECT_EQ(left, right);
        rms[run] = Rms(left, 4800, 91200);
    }
    EXPECT_GT(rms[0], 0.05);
    EXPECT_NEAR(rms[1] / rms[0], 0.5, 0.005);
}

// Flush drops what the filters hold: nothing of the block before it comes out, and the clock
// starts again at the next block.
TEST(AudioFilterGraph, FlushDropsHeldSamplesAndRestartsTheClock) {
    auto graph = StereoFloatGraph(1.0, AudioDescription(AudioFormat_t::S16, 48000, 2, 0x3));
    graph->ProcessSample(MakeAudio(AV_SAMPLE_FMT_S16, 2, 48000, 1000, 0.0, [](int, int) { return 0.25; }));
    graph->Flush();
    EXPECT_EQ(graph->NextSample(), nullptr);
    EXPECT_EQ(graph->Graph(), nullptr);
    auto const out =
        RunClip(*graph, {MakeAudio(AV_SAMPLE_FMT_S16, 2, 48000, 500, 5.0, [](int, int) { return -0.5; })});
    ASSERT_FALSE(out.blocks.empty());
    EXPECT_DOUBLE_EQ(out.blocks.front()->TimeStamp(), 5.0);
    std::size_t total = 0;
    for (auto const& block : out.blocks)
        for (double v : ChannelSamples(Av(block), 0)) {
            EXPECT_NEAR(v, -0.5, 1e-4);
            ++total;
        }
    EXPECT_EQ(total, 500u);
}

// Mono of unknown order into stereo of unknown order, 16-bit: layout 0 on both sides works.
TEST(AudioFilterGraph, LayoutZeroOnBothSides) {
    AudioFilterGraph_t graph(1.0, 1.0, AudioDescription(AudioFormat_t::S16, 48000, 1, 0),
                             AudioDescription(AudioFormat_t::S16, 48000, 2, 0));
    auto const out =
        RunClip(graph, {MakeAudio(AV_SAMPLE_FMT_S16, 1, 48000, 1024, 0.0, [](int, int) { return 0.3; })});
    int total = 0;
    for (auto const& block : out.blocks) {
        EXPECT_EQ(Av(block).ch_layout.nb_channels, 2);
        EXPECT_EQ(std::dynamic_pointer_cast<Frame_t>(block)->DataSize(), 2 * 2 * Av(block).nb_samples);
        total += Av(block).nb_samples;
    }
    EXPECT_EQ(total, 1024);
}

TEST(AudioFilterGraph, RefusedFrameThrowsAndNonFramesAreIgnored) {
    auto graph = StereoFloatGraph(1.0, AudioDescription(AudioFormat_t::S16, 48000, 2, 0x3));
    graph->Flush();  // before any sample: nothing to release
    graph->ProcessSample(std::make_shared<NotAFrame>());
    EXPECT_EQ(graph->NextSample(), nullptr);
    // The source was configured for s16: a float block (the audio changing mid-stream) gets a
    // graph built anew, while one that gives no sample rate is refused by FFmpeg.
    EXPECT_NO_THROW(
        graph->ProcessSample(MakeAudio(AV_SAMPLE_FMT_FLT, 2, 48000, 100, 0.0, [](int, int) { return 0.0; })));
    auto broken = MakeAudio(AV_SAMPLE_FMT_FLT, 2, 48000, 100, 0.0, [](int, int) { return 0.0; });
    video::ffmpeg::FrameOf(broken.get())->sample_rate = 0;
    EXPECT_THROW(graph->ProcessSample(broken), video::ffmpeg::FfmpegErrorException_t);
}

// ---------------------------------------------------------------------------------------------
// Video filter graph

TEST(VideoFilterGraph, FilterDescriptions) {
    struct {
        unsigned int inW, inH, outW, outH;
        char const* expected;
    } const rows[] = {
        {640, 360, 320, 180, "scale=320:180"},
        {480, 360, 640, 360, "scale=480:360, pad=640:360:(ow-iw)/2:(oh-ih)/2"},
        {640, 360, 360, 360, "scale=360:203, pad=360:360:(ow-iw)/2:(oh-ih)/2"},
        {640, 360, 240, 240, "scale=240:135, pad=240:240:(ow-iw)/2:(oh-ih)/2"},
        {1440, 1080, 1920, 1080, "scale=1440:1080, pad=1920:1080:(ow-iw)/2:(oh-ih)/2"},
        {1280, 720, 1280, 720, "scale=1280:720"},
    };
    for (auto const& row : rows)
        EXPECT_EQ(VideoFilterGraph_t::FilterDescription(row.inW, row.inH, row.outW, row.outH), row.expected);
}

struct Placement {
    int inW, inH, outW, outH;
    int x, y, w, h;  // where the picture lands
};

class VideoLetterbox : public testing::TestWithParam<Placement> {};

// A uniform picture shows where the geometry puts it: picture luma inside, black outside.
TEST_P(VideoLetterbox, PictureCentredOnBlack) {
    Placement const p = GetParam();
    VideoFilterGraph_t graph(VideoDescription(p.inW, p.inH, VideoFormat_t::YUV420P),
                             VideoDescription(p.outW, p.outH, VideoFormat_t::YUV420P));
    ASSERT_FALSE(graph.PassThrough());
    auto input = MakePicture(p.inW, p.inH, AV_PIX_FMT_YUV420P, 180, 100, 150, 1.25);
    input->Frame()->sample_aspect_ratio = AVRational{1, 1};  // as decoders tag square pixels
    graph.ProcessSample(input);
    EXPECT_EQ(input->Frame()->buf[0], nullptr) << "FFmpeg takes over the input picture";
    auto out = Drain(graph);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_DOUBLE_EQ(out[0]->TimeStamp(), 1.25);
    EXPECT_DOUBLE_EQ(out[0]->Duration(), 0.04);
    AVFrame const& frame = Av(out[0]);
    ASSERT_EQ(frame.width, p.outW);
    ASSERT_EQ(frame.height, p.outH);
    ASSERT_EQ(frame.format, AV_PIX_FMT_YUV420P);
    // Square pixels on the sink (the stream's aspect, not the picture's), up to the scale's rounding.
    AVRational const sar = av_buffersink_get_sample_aspect_ratio(
        avfilter_graph_get_filter(const_cast<AVFilterGraph*>(graph.Graph()), "out"));
    EXPECT_NEAR(av_q2d(sar), 1.0, 0.01);
    EXPECT_NEAR(av_q2d(frame.sample_aspect_ratio), 1.0, 0.01);
    int wrong = 0;
    for (int row = 0; row < p.outH; ++row)
        for (int col = 0; col < p.outW; ++col) {
            bool const inside = col >= p.x && col < p.x + p.w && row >= p.y && row < p.y + p.h;
            int const luma = frame.data[0][row * frame.linesize[0] + col];
            wrong += inside ? std::abs(luma - 180) > 2 : luma != 16;
        }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(frame.data[1][0], p.x > 0 || p.y > 0 ? 128 : 100);
}

INSTANTIATE_TEST_SUITE_P(Geometry, VideoLetterbox,
                         testing::Values(Placement{640, 360, 320, 180, 0, 0, 320, 180},
                                         Placement{480, 360, 640, 360, 80, 0, 480, 360},
                                         // pad rounds the picture's odd height down to the
                                         // chroma grid: its last row is left black
                                         Placement{640, 360, 360, 360, 0, 78, 360, 202},
                                         Placement{640, 360, 240, 240, 0, 52, 240, 134},
                                         Placement{1440, 1080, 1920, 1080, 240, 0, 1440, 1080}),
                         [](testing::TestParamInfo<Placement> const& info) {
                             Placement const& p = info.param;
                             return std::to_string(p.inW) + "x" + std::to_string(p.inH) + "_to_" +
                                    std::to_string(p.outW) + "x" + std::to_string(p.outH);
                         });

// Decoded 4:3 pictures into 16:9: 160x120 shows as 240x180 between two 40-column black bars.
TEST(VideoFilterGraph, RealFourByThreeIntoSixteenByNine) {
    auto frames = Decode(MediaPath("small43.mp4"), AVMEDIA_TYPE_VIDEO);
    ASSERT_GE(frames.size(), 25u);
    VideoFilterGraph_t graph(VideoDescription(160, 120, VideoFormat_t::YUV420P),
                             VideoDescription(320, 180, VideoFormat_t::YUV420P));
    std::vector<double> times;
    for (auto const& frame : frames) times.push_back(frame->TimeStamp());
    std::size_t index = 0;
    for (auto const& frame : frames) {
        graph.ProcessSample(frame);
        for (auto const& out : Drain(graph)) {
            ASSERT_LT(index, times.size());
            EXPECT_DOUBLE_EQ(out->TimeStamp(), times[index++]);
            AVFrame const& picture = Av(out);
            ASSERT_EQ(picture.width, 320);
            int barsNotBlack = 0, pictureBlack = 0;
            for (int row = 0; row < 180; ++row)
                for (int col = 0; col < 320; ++col) {
                    int const luma = picture.data[0][row * picture.linesize[0] + col];
                    if (col < 40 || col >= 280)
                        barsNotBlack += luma != 16;
                    else
                        pictureBlack += luma == 16;
                }
            EXPECT_EQ(barsNotBlack, 0);
            EXPECT_LT(pictureBlack, 240 * 180 / 2) << "the picture itself is there";
        }
    }
    EXPECT_EQ(index, frames.size());
}

// Pass-through needs the same size and pixel format; a same-size picture of another format is
// converted.
TEST(VideoFilterGraph, SameSizePassesThroughOnlyInTheSameFormat) {
    struct {
        VideoFormat_t in;
        AVPixelFormat inAv;
        int y, u, v;
        bool passThrough;
    } const rows[] = {
        {VideoFormat_t::YUV420P, AV_PIX_FMT_YUV420P, 100, 60, 200, true},
        {VideoFormat_t::YUV422P, AV_PIX_FMT_YUV422P, 100, 60, 200, false},
        {VideoFormat_t::YUV420P10, AV_PIX_FMT_YUV420P10, 100, 60, 200, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(av_get_pix_fmt_name(row.inAv));
        VideoFilterGraph_t graph(VideoDescription(320, 240, row.in),
                                 VideoDescription(320, 240, VideoFormat_t::YUV420P));
        EXPECT_EQ(graph.PassThrough(), row.passThrough);
        std::shared_ptr<Frame_t> input;
        if (row.inAv == AV_PIX_FMT_YUV420P10) {
            input = MakePicture(320, 240, row.inAv, 0, 0, 0);
            for (int plane = 0; plane < 3; ++plane) {
                int const value = (plane == 0 ? row.y : plane == 1 ? row.u : row.v) * 4;
                int const rows = plane == 0 ? 240 : 120;
                for (int r = 0; r < rows; ++r) {
                    auto* line = reinterpret_cast<uint16_t*>(input->Frame()->data[plane] +
                                                             r * input->Frame()->linesize[plane]);
                    std::fill_n(line, plane == 0 ? 320 : 160, value);
                }
            }
        } else {
            input = MakePicture(320, 240, row.inAv, row.y, row.u, row.v);
        }
        graph.ProcessSample(input);
        auto out = Drain(graph);
        ASSERT_EQ(out.size(), 1u);
        if (row.passThrough) {
            EXPECT_EQ(out[0], input) << "the very same sample";
            continue;
        }
        AVFrame const& frame = Av(out[0]);
        EXPECT_EQ(frame.format, AV_PIX_FMT_YUV420P);
        EXPECT_NEAR(frame.data[0][120 * frame.linesize[0] + 160], row.y, 1);
        EXPECT_NEAR(frame.data[1][60 * frame.linesize[1] + 80], row.u, 1);
        EXPECT_NEAR(frame.data[2][60 * frame.linesize[2] + 80], row.v, 1);
    }
}

// Pass-through hands on only pictures of the output's size and format: others are converted
// (the graph follows them) rather than sent on as they are.
TEST(VideoFilterGraph, PassThroughConvertsFramesThatDoNotMatchTheOutput) {
    VideoFilterGraph_t graph(VideoDescription(320, 240, VideoFormat_t::YUV420P),
                             VideoDescription(320, 240, VideoFormat_t::YUV420P));
    auto smaller = MakePicture(160, 120, AV_PIX_FMT_YUV420P, 16, 128, 128);
    auto otherFormat = MakePicture(320, 240, AV_PIX_FMT_YUV444P, 16, 128, 128);
    for (auto const& input : {smaller, otherFormat}) {
        graph.ProcessSample(input);
        auto out = Drain(graph);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_NE(out[0], input);
        EXPECT_EQ(Av(out[0]).width, 320);
        EXPECT_EQ(Av(out[0]).height, 240);
        EXPECT_EQ(Av(out[0]).format, AV_PIX_FMT_YUV420P);
    }
    graph.ProcessSample(nullptr);  // an empty sample yields nothing
    EXPECT_EQ(graph.NextSample(), nullptr);
}

// A picture the source refuses and a hardware frame are dropped with a log line; the graph
// goes on working.
TEST(VideoFilterGraph, RefusedAndHardwareFramesAreDropped) {
    LogCapture log;
    VideoFilterGraph_t graph(VideoDescription(320, 240, VideoFormat_t::YUV420P),
                             VideoDescription(640, 360, VideoFormat_t::YUV420P));
    auto refused = std::make_shared<Frame_t>();  // no format, no picture: FFmpeg cannot copy it
    refused->Frame()->width = 320;
    refused->Frame()->height = 240;
    graph.ProcessSample(refused);
    auto hardware = std::make_shared<Frame_t>();
    hardware->Frame()->width = 320;
    hardware->Frame()->height = 240;
    hardware->Frame()->format = AV_PIX_FMT_VAAPI;
    graph.ProcessSample(hardware);
    EXPECT_EQ(graph.NextSample(), nullptr);
    EXPECT_EQ(log.Count("Error while feeding the filtergraph\n", LogLevel::Error), 1) << log.Dump();
    EXPECT_EQ(log.Count("hardware frames cannot be filtered", LogLevel::Error), 1) << log.Dump();
    graph.ProcessSample(MakePicture(320, 240, AV_PIX_FMT_YUV420P, 50, 128, 128));
    EXPECT_EQ(Drain(graph).size(), 1u);
}

}  // namespace
