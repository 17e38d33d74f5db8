// The format tables, ToAudioInfo and ScalePacketTime.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <set>
#include <string>
#include <vector>

#include "video/metadata/FormatTables.h"
#include "video/metadata/MediaDescriptions.h"

namespace {

using video::AudioFormat_t;
using video::VideoFormat_t;
namespace ff = video::ffmpeg;

// Pushes one frame of `format` through abuffer -> aformat(fltp) -> abuffersink.
bool FiltersAccept(AVSampleFormat format) {
    AVFilterGraph* graph = avfilter_graph_alloc();
    AVFilterContext *source = nullptr, *convert = nullptr, *sink = nullptr;
    std::string args = std::string("time_base=1/48000:sample_rate=48000:channel_layout=0x3:sample_fmt=") +
                       av_get_sample_fmt_name(format);
    bool ok = avfilter_graph_create_filter(&source, avfilter_get_by_name("abuffer"), "in", args.c_str(),
                                           nullptr, graph) >= 0 &&
              avfilter_graph_create_filter(&convert, avfilter_get_by_name("aformat"), "fmt",
                                           "sample_fmts=fltp", nullptr, graph) >= 0 &&
              avfilter_graph_create_filter(&sink, avfilter_get_by_name("abuffersink"), "out", nullptr,
                                           nullptr, graph) >= 0 &&
              avfilter_link(source, 0, convert, 0) >= 0 && avfilter_link(convert, 0, sink, 0) >= 0 &&
              avfilter_graph_config(graph, nullptr) >= 0;
    AVFrame* frame = av_frame_alloc();
    frame->format = format;
    frame->sample_rate = 48000;
    av_channel_layout_default(&frame->ch_layout, 2);
    frame->nb_samples = 64;
    ok = ok && av_frame_get_buffer(frame, 0) >= 0 &&
         av_samples_set_silence(frame->extended_data, 0, 64, 2, format) >= 0 &&
         av_buffersrc_add_frame(source, frame) >= 0 && av_buffersrc_add_frame(source, nullptr) >= 0 &&
         av_buffersink_get_frame(sink, frame) >= 0 && frame->format == AV_SAMPLE_FMT_FLTP &&
         frame->nb_samples == 64;
    av_frame_free(&frame);
    avfilter_graph_free(&graph);
    return ok;
}

// Every pixel format FFmpeg names, in its own order.
std::vector<AVPixelFormat> FfmpegPixelFormats() {
    std::vector<AVPixelFormat> formats;
    for (AVPixFmtDescriptor const* d = av_pix_fmt_desc_next(nullptr); d; d = av_pix_fmt_desc_next(d))
        formats.push_back(av_pix_fmt_desc_get_id(d));
    return formats;
}

TEST(FormatTables, EveryFfmpegPixelFormatHasAHostFormatThatComesBack) {
    std::vector<AVPixelFormat> const formats = FfmpegPixelFormats();
    ASSERT_GT(formats.size(), 200u);  // FFmpeg 5.1 names 206
    std::string walked;
    for (AVPixelFormat format : formats) {
        char const* name = av_get_pix_fmt_name(format);
        walked += std::string(walked.empty() ? "" : " ") + name;
        VideoFormat_t host = ff::FromFfmpegVideoFormat(format);
        EXPECT_NE(host, VideoFormat_t::Unknown) << name;
        EXPECT_EQ(ff::ToFfmpegVideoFormat(host), format) << name;
    }
    RecordProperty("walked", walked);
}

TEST(FormatTables, EveryHostVideoFormatMapsAndComesBack) {
    std::size_t const count = FfmpegPixelFormats().size();
    std::set<AVPixelFormat> seen;
    // Unknown and one host value per FFmpeg format; the value after the last maps to nothing.
    for (int v = 0; v <= static_cast<int>(count) + 1; ++v) {
        auto format = static_cast<VideoFormat_t>(v);
        AVPixelFormat ffmpeg = ff::ToFfmpegVideoFormat(format);
        bool const inRange = v >= 1 && v <= static_cast<int>(count);
        EXPECT_EQ(ffmpeg != AV_PIX_FMT_NONE, inRange) << v;
        if (!inRange) continue;
        EXPECT_TRUE(seen.insert(ffmpeg).second) << "two host values for " << av_get_pix_fmt_name(ffmpeg);
        EXPECT_EQ(ff::FromFfmpegVideoFormat(ffmpeg), format) << v;
    }
    EXPECT_EQ(ff::ToFfmpegVideoFormat(VideoFormat_t::YUV420P), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(ff::ToFfmpegVideoFormat(VideoFormat_t::DXVA2), AV_PIX_FMT_DXVA2_VLD);
    EXPECT_EQ(ff::ToFfmpegVideoFormat(VideoFormat_t::YUV420P10), AV_PIX_FMT_YUV420P10LE);
    EXPECT_EQ(ff::FromFfmpegVideoFormat(AV_PIX_FMT_YUVA444P16BE), VideoFormat_t::YUVA444P16BE);
    EXPECT_EQ(ff::FromFfmpegVideoFormat(AV_PIX_FMT_0RGB), VideoFormat_t::X0RGB);
    EXPECT_EQ(ff::FromFfmpegVideoFormat(AV_PIX_FMT_NONE), VideoFormat_t::Unknown);
}

// FFmpeg's sample formats, walked by number until it names no more.
TEST(FormatTables, EveryFfmpegSampleFormatHasAHostFormatTheFiltersTake) {
    int walked = 0;
    for (int i = 0; av_get_sample_fmt_name(static_cast<AVSampleFormat>(i)); ++i, ++walked) {
        auto format = static_cast<AVSampleFormat>(i);
        AudioFormat_t host = ff::FromFfmpegAudioFormat(format);
        EXPECT_NE(host, AudioFormat_t::Unknown) << av_get_sample_fmt_name(format);
        EXPECT_EQ(ff::ToFfmpegAudioFormat(host), format) << av_get_sample_fmt_name(format);
        EXPECT_TRUE(ff::IsValidAudioFormat(host)) << av_get_sample_fmt_name(format);
        EXPECT_TRUE(FiltersAccept(format)) << av_get_sample_fmt_name(format);
    }
    EXPECT_EQ(walked, AV_SAMPLE_FMT_NB);
}

TEST(FormatTables, AudioFormatsAreValidExactlyWhenTheFiltersTakeThem) {
    for (int v = 0; v <= static_cast<int>(AudioFormat_t::S64Planar); ++v) {
        auto format = static_cast<AudioFormat_t>(v);
        AVSampleFormat ffmpeg = ff::ToFfmpegAudioFormat(format);
        EXPECT_EQ(ff::FromFfmpegAudioFormat(ffmpeg), format) << v;
        bool valid = ff::IsValidAudioFormat(format);
        EXPECT_EQ(valid, format != AudioFormat_t::Unknown) << v;
        if (valid) {
            EXPECT_TRUE(FiltersAccept(ffmpeg)) << av_get_sample_fmt_name(ffmpeg);
        }
    }
}

// An audio description implemented outside the stand-in.
class ForeignAudio : public video::AudioMetadataIntf_t {
public:
    int StreamIndex() const override { return 3; }
    std::string CodecName() const override { return "pcm_s24le"; }
    video::Rational_t TimeBase() const override { return {1, 44100}; }
    std::unique_ptr<AudioMetadataIntf_t> Clone() const override { return std::make_unique<ForeignAudio>(); }
    AudioFormat_t Format() const override { return AudioFormat_t::S32; }
    int SampleRate() const override { return 44100; }
    unsigned int BitRate() const override { return 2116800; }
    int Channels() const override { return 4; }
    int ChannelLayout() const override { return 0x107; }
    int BitsPerSample() const override { return 32; }
    double Duration() const override { return 2.5; }
    base::containers::optional<video::SpatialAudio_t> SpatialAudio() const override {
        return video::SpatialAudio_t{};
    }
};

TEST(FormatTables, ToAudioInfoCopiesEveryFieldAndRoundTripsThroughAudioMetadata) {
    video::AudioInfo_t info = ff::ToAudioInfo(ForeignAudio{});
    EXPECT_EQ(info.streamIndex, 3);
    EXPECT_EQ(info.sampleRate, 44100);
    EXPECT_EQ(info.channels, 4);
    EXPECT_EQ(info.format, AudioFormat_t::S32);
    EXPECT_EQ(info.bitsPerSample, 32);
    EXPECT_EQ(info.channelLayout, 0x107);
    EXPECT_EQ(info.bitRate, 2116800u);
    ASSERT_TRUE(info.spatialAudio.has_value());
    EXPECT_EQ(info.timeBase, (video::Rational_t{1, 44100}));
    EXPECT_EQ(info.codecName, "pcm_s24le");

    info.channels = 2;
    video::AudioMetadata_t metadata(info);
    video::AudioInfo_t back = ff::ToAudioInfo(metadata);
    EXPECT_EQ(back.channels, 2);
    EXPECT_EQ(back.spatialAudio, info.spatialAudio);
    EXPECT_EQ(back.duration, 2.5);
}

TEST(FormatTables, ScalePacketTimeRescalesPtsDtsAndDurationAndKeepsUnknownTimes) {
    AVStream stream{};
    stream.time_base = {1, 15360};
    AVPacket* packet = av_packet_alloc();
    packet->pts = 3;
    packet->dts = 2;
    packet->duration = 1;
    ff::ScalePacketTime({1, 30}, stream, *packet);
    EXPECT_EQ(packet->pts, 1536);
    EXPECT_EQ(packet->dts, 1024);
    EXPECT_EQ(packet->duration, 512);
    packet->pts = AV_NOPTS_VALUE;
    ff::ScalePacketTime({1, 30}, stream, *packet);
    EXPECT_EQ(packet->pts, AV_NOPTS_VALUE);
    av_packet_free(&packet);
}

}  // namespace
