#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "export/ExportTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMedia.h"
#include "video/VideoException.h"
#include "video/ffmpeg/AudioEncodingStrategy.h"
#include "video/ffmpeg/EncodedPacket.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/OutputFileConfiguration.h"

namespace {

using video::AudioFormat_t;
using video::ffmpeg::AudioEncodingStrategy_t;
using video::ffmpeg::PacketOf;
using namespace vff::test;

struct Encoded {
    std::shared_ptr<video::ffmpeg::AVFormatContextHandle_t> output;
    std::unique_ptr<AudioEncodingStrategy_t> encoder;
};

Encoded ForFile(std::string const& test, std::string const& name, video::AudioInfo_t const& info) {
    Encoded e;
    e.output = video::ffmpeg::OpenOutput(*Output(OutputDir(test) + "/" + name, {}, info));
    e.encoder = AudioEncodingStrategy_t::CreateForFile(*e.output, video::AudioMetadata_t(info));
    return e;
}

// Encodes the frames and drains; returns the packets' pts and durations.
std::vector<std::pair<std::int64_t, std::int64_t>> EncodeAll(AudioEncodingStrategy_t& encoder,
                                                             std::vector<FramePtr> const& frames) {
    std::vector<std::pair<std::int64_t, std::int64_t>> packets;
    auto keep = [&](std::shared_ptr<video::EncodedSampleIntf_t> const& packet) {
        if (!packet) return false;
        packets.emplace_back(PacketOf(packet.get())->pts, PacketOf(packet.get())->duration);
        return true;
    };
    for (FramePtr const& frame : frames) keep(encoder.Encode(frame));
    while (keep(encoder.Encode(nullptr))) {
    }
    return packets;
}

// The frames' pts are the samples counted before them, in the encoder's time base; their own
// time stamps do not count. AAC's packets lag one frame (its priming), so packet k + 1 carries
// frame k.
TEST(AudioEncodingStrategy, PtsCountSamples) {
    for (video::Rational_t timeBase : {video::Rational_t{1, 48000}, video::Rational_t{1, 100}}) {
        SCOPED_TRACE(timeBase.den);
        video::AudioInfo_t info = AudioInfo(AudioFormat_t::FloatPlanar);
        info.timeBase = timeBase;
        Encoded e = ForFile("AudioPts", "out.mp4", info);
        std::vector<FramePtr> frames = ToneFrames(AV_SAMPLE_FMT_FLTP, 48000, 2, 10 * 1024, 1024);
        for (FramePtr const& frame : frames) frame->TimeStamp(frame->TimeStamp() * 3 + 100.0);
        auto const packets = EncodeAll(*e.encoder, frames);
        ASSERT_EQ(packets.size(), 11u);
        for (int k = 0; k < 10; ++k)
            EXPECT_EQ(packets[k + 1].first - packets[1].first, av_rescale_q(1024 * k, {1, 48000}, {timeBase.num, timeBase.den}));
        EXPECT_EQ(e.encoder->SampleTotal(), 10 * 1024);
    }
    // At 1/100 the third frame starts at 4: the two before it last 42.7 ms.
    EXPECT_EQ(av_rescale_q(2 * 1024, {1, 48000}, {1, 100}), 4);
}

// A time base that cannot number consecutive frames (a description left at 1/1) would give
// every frame of a second one pts, which the muxer refuses: the encoder counts in samples
// instead and says so.
TEST(AudioEncodingStrategy, CoarseTimeBaseFallsBackToSamples) {
    LogCapture log;
    video::AudioInfo_t info = AudioInfo(AudioFormat_t::FloatPlanar);
    info.timeBase = {1, 1};
    Encoded e = ForFile("AudioCoarseTimeBase", "out.mp4", info);
    EXPECT_EQ(e.encoder->TimeBase().num, 1);
    EXPECT_EQ(e.encoder->TimeBase().den, 48000);
    EXPECT_EQ(log.Count("WARNING: audio time base 1/1 is coarser than one frame", base::system::LogLevel::Warning), 1)
        << log.Dump();
    auto const packets = EncodeAll(*e.encoder, ToneFrames(AV_SAMPLE_FMT_FLTP, 48000, 2, 4 * 1024, 1024));
    for (std::size_t k = 1; k < packets.size(); ++k) EXPECT_GT(packets[k].first, packets[k - 1].first);
}

// The pipeline hands over 1024-sample blocks; encoders with another fixed frame size refuse
// them unless they are re-batched.
TEST(AudioEncodingStrategy, ContainerDefaultEncodersTakeAnyBlockSize) {
    struct Case {
        char const* name;
        AudioFormat_t format;
        AVSampleFormat sampleFormat;
        int frameSize;
    } const cases[] = {
        {"out.mkv", AudioFormat_t::FloatPlanar, AV_SAMPLE_FMT_FLTP, 64},  // libvorbis
        {"out.ts", AudioFormat_t::S16, AV_SAMPLE_FMT_S16, 1152},         // mp2
        {"out.ac3", AudioFormat_t::FloatPlanar, AV_SAMPLE_FMT_FLTP, 1536},
        {"out.mp4", AudioFormat_t::FloatPlanar, AV_SAMPLE_FMT_FLTP, 1024},  // aac
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Encoded e = ForFile("AudioBlocks", c.name, AudioInfo(c.format));
        auto const packets = EncodeAll(*e.encoder, ToneFrames(c.sampleFormat, 48000, 2, 48000, 1024));
        std::int64_t samples = 0;
        for (auto const& packet : packets) samples += packet.second;
        EXPECT_GE(samples, 48000);
        EXPECT_LE(samples, 48000 + 2 * std::max(c.frameSize, 1024));
        EXPECT_EQ(e.encoder->SampleTotal(), 48000);
        EXPECT_EQ(e.encoder->StreamIndex(), 0);
    }
}

TEST(AudioEncodingStrategy, RefusesFramesOfAnotherFormat) {
    Encoded e = ForFile("AudioMismatch", "out.mp4", AudioInfo(AudioFormat_t::FloatPlanar));
    EXPECT_THROW(e.encoder->Encode(ToneFrames(AV_SAMPLE_FMT_S16, 48000, 2, 1024, 1024)[0]), video::VideoExportException_t);
    EXPECT_THROW(e.encoder->Encode(ToneFrames(AV_SAMPLE_FMT_FLTP, 48000, 1, 1024, 1024)[0]), video::VideoExportException_t);
    EXPECT_EQ(e.encoder->SampleTotal(), 0);
}

TEST(AudioEncodingStrategy, CreateForFileFailuresAddNoStream) {
    {
        // An image sequence names no audio codec.
        auto output = video::ffmpeg::OpenOutput(*Output(OutputDir("AudioNoEncoder") + "/img%03d.png", {}, {}));
        try {
            AudioEncodingStrategy_t::CreateForFile(*output, video::AudioMetadata_t(AudioInfo(AudioFormat_t::FloatPlanar)));
            FAIL() << "no exception";
        } catch (video::VideoExportException_t const& e) {
            EXPECT_EQ(e.Message(), "Could not find audio encoder");
        }
        EXPECT_EQ(output->FormatContext().nb_streams, 0u);
    }
    {
        // aac takes planar float only.
        auto output = video::ffmpeg::OpenOutput(*Output(OutputDir("AudioRefused") + "/out.mp4", {}, {}));
        EXPECT_THROW(AudioEncodingStrategy_t::CreateForFile(*output, video::AudioMetadata_t(AudioInfo(AudioFormat_t::S16))),
                     video::ffmpeg::FfmpegErrorException_t);
        EXPECT_EQ(output->FormatContext().nb_streams, 0u);
    }
}

// A description that names no layout (mask 0) gets the default one for its channel count:
// aac refuses an unspecified order.
TEST(AudioEncodingStrategy, StandAloneAacEncodesWithoutAContainer) {
    video::AudioInfo_t info = AudioInfo(AudioFormat_t::FloatPlanar);
    info.channelLayout = 0;
    auto encoder = AudioEncodingStrategy_t::CreateStandAlone(video::AudioMetadata_t(info));
    EXPECT_EQ(encoder->StreamIndex(), -1);
    auto const packets = EncodeAll(*encoder, ToneFrames(AV_SAMPLE_FMT_FLTP, 48000, 2, 4096, 1024));
    EXPECT_EQ(packets.size(), 5u);
}

}  // namespace
