// Decoders and stream reader strategies on the generated media: whole streams, drain and
// flush, the stream the decoder is built for, construction failures, bad packets, host-owned
// payloads, time stamps, sample-rate changes and the DXVA2 set-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "DecodeSupport.h"
#include "platform/d3d9/Dxva2.h"
#include "support/FrameIndex.h"
#include "support/LogCapture.h"
#include "support/TestMedia.h"
#include "video/ffmpeg/DecodingStrategy.h"
#include "video/ffmpeg/EncodedPacket.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/StreamReaderStrategy.h"
#include "video/metadata/AVFormatContextHandle.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/crc.h>
}

namespace {

using base::system::LogLevel;
using video::ffmpeg::AudioDecodingStrategy_t;
using video::ffmpeg::AudioDemuxerStreamReaderStrategy_t;
using video::ffmpeg::DxvaStreamReaderStrategy_t;
using video::ffmpeg::DXVAVideoDecodingStrategy_t;
using video::ffmpeg::EncodedPacket_t;
using video::ffmpeg::FfmpegErrorException_t;
using video::ffmpeg::OwnedCodecContext_t;
using video::ffmpeg::SoftwareVideoDecodingStrategy_t;
using video::ffmpeg::VideoDemuxerStreamReaderStrategy_t;
namespace vt = vff::test;

std::unique_ptr<video::StreamReaderStrategyIntf_t> Strategy(std::string const& file, bool audio) {
    auto demuxer = vt::OpenDemuxer(file);
    if (audio) return std::make_unique<AudioDemuxerStreamReaderStrategy_t>(demuxer);
    return std::make_unique<VideoDemuxerStreamReaderStrategy_t>(demuxer);
}

int ErrorLines(vt::LogCapture const& log) {
    int errors = 0;
    for (auto const& line : log.Lines()) errors += line.level == LogLevel::Error;
    return errors;
}

// ---- Whole streams ---------------------------------------------------------------------------

struct StreamCase {
    char const* file;
    bool audio;
    bool indexed;  // video whose pictures carry their frame number
};

std::string CaseName(::testing::TestParamInfo<StreamCase> const& info) {
    std::string name = std::string(info.param.file) + (info.param.audio ? "_audio" : "_video");
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

class DecodeWholeStream : public ::testing::TestWithParam<StreamCase> {};

// Every frame and sample ffprobe decodes comes out (the drain gives back what frame threads
// hold), each once, in rising time order, without one error line.
TEST_P(DecodeWholeStream, YieldsWhatFfprobeDecodes) {
    StreamCase const c = GetParam();
    vt::LogCapture log;
    auto strategy = Strategy(c.file, c.audio);
    vt::Samples_t const samples = vt::DecodeStream(*strategy);
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(ErrorLines(log), 0) << log.Dump();
    if (c.audio) {
        EXPECT_EQ(vt::SampleCount(samples), vt::ProbeAudioSamples(c.file));
    } else {
        EXPECT_EQ(static_cast<int>(samples.size()), vt::ProbeVideoFrames(c.file));
    }

    for (std::size_t i = 0; i < samples.size(); ++i) {
        auto const& sample = *samples[i];
        ASSERT_TRUE(std::isfinite(sample.TimeStamp())) << i;
        ASSERT_GT(sample.Duration(), 0.0) << i;
        if (i > 0) {
            ASSERT_GT(sample.TimeStamp(), samples[i - 1]->TimeStamp()) << i;
        }
        AVFrame const& frame = vt::FrameOf(sample);
        if (c.audio) {
            EXPECT_NE(frame.ch_layout.order, AV_CHANNEL_ORDER_UNSPEC) << i;
            EXPECT_DOUBLE_EQ(sample.Duration(), static_cast<double>(frame.nb_samples) / frame.sample_rate) << i;
        }
    }
    if (c.indexed) {
        std::vector<int> expected(samples.size());
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(vt::FrameIndices(samples), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeWholeStream,
                         ::testing::Values(StreamCase{"h264_aac.mp4", false, true},
                                           StreamCase{"h264_nobf.mp4", false, false},
                                           StreamCase{"h264_longgop.mp4", false, true},
                                           StreamCase{"h264_pcm.mov", false, true},
                                           StreamCase{"video_only.ts", false, true},
                                           StreamCase{"mpeg2_mp2.ts", false, true},
                                           StreamCase{"vp9_opus.mkv", false, false},
                                           StreamCase{"mpeg4_bf.avi", false, false},
                                           StreamCase{"cover_art.mp4", false, true},
                                           StreamCase{"two_audio.mkv", false, true},
                                           StreamCase{"h264_aac.mp4", true, false},
                                           StreamCase{"audio_only.m4a", true, false},
                                           StreamCase{"cover_audio.m4a", true, false},
                                           StreamCase{"mpeg2_mp2.ts", true, false},
                                           StreamCase{"vp9_opus.mkv", true, false},
                                           StreamCase{"ramp_s16.wav", true, false},
                                           StreamCase{"h264_pcm.mov", true, false},
                                           StreamCase{"surround51.mp4", true, false},
                                           StreamCase{"quad.wav", true, false},
                                           StreamCase{"mono44k.wav", true, false},
                                           // The default track (AC-3, index 1), not the last one.
                                           StreamCase{"two_audio.mkv", true, false}),
                         CaseName);

// A WAV that says only "2 channels" gives frames with the stereo layout.
TEST(AudioDecoding, UnspecifiedChannelOrderBecomesTheDefaultLayout) {
    auto strategy = Strategy("ramp_s16.wav", true);
    vt::Samples_t const samples = vt::DecodeStream(*strategy);
    ASSERT_FALSE(samples.empty());
    AVFrame const& frame = vt::FrameOf(*samples.front());
    EXPECT_EQ(frame.ch_layout.order, AV_CHANNEL_ORDER_NATIVE);
    EXPECT_EQ(frame.ch_layout.u.mask, AV_CH_LAYOUT_STEREO);
}

// ---- Drain and flush -------------------------------------------------------------------------

struct DrainCase {
    char const* file;
    bool audio;
};

class DecodeAfterDrain : public ::testing::TestWithParam<DrainCase> {};

// A drained decoder refuses packets until it is flushed: after a seek and Flush the whole stream
// decodes again, to the same frames. Opus drops its pre-skip from the first packet again.
TEST_P(DecodeAfterDrain, FlushResetsTheDrainedDecoder) {
    DrainCase const param = GetParam();
    auto strategy = Strategy(param.file, param.audio);
    auto packets = strategy->StreamReader();
    auto decoder = strategy->StreamDecoder();
    vt::Samples_t const first = vt::DecodeStream(*packets, *decoder);
    packets->Seek(0.0);
    decoder->Flush();
    vt::Samples_t const second = vt::DecodeStream(*packets, *decoder);
    ASSERT_EQ(second.size(), first.size());
    EXPECT_DOUBLE_EQ(second.front()->TimeStamp(), first.front()->TimeStamp());
    EXPECT_DOUBLE_EQ(second.back()->TimeStamp(), first.back()->TimeStamp());
    if (param.audio) {
        EXPECT_EQ(vt::SampleCount(second), vt::SampleCount(first));
    } else {
        EXPECT_EQ(vt::FrameIndices(second), vt::FrameIndices(first));
    }
}

INSTANTIATE_TEST_SUITE_P(AudioAndVideo, DecodeAfterDrain,
                         ::testing::Values(DrainCase{"h264_aac.mp4", false}, DrainCase{"h264_pcm.mov", true},
                                           DrainCase{"vp9_opus.mkv", true}),
                         [](testing::TestParamInfo<DrainCase> const& info) {
                             std::string name = info.param.file;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST(VideoDecoding, FlushKeepsTheSamplesAlreadyQueued) {
    auto strategy = Strategy("h264_nobf.mp4", false);
    auto packets = strategy->StreamReader();
    auto decoder = strategy->StreamDecoder();
    for (int i = 0; i < 40; ++i) decoder->Decode(packets->NextPacket());
    decoder->Flush();
    int queued = 0;
    while (decoder->NextSample()) ++queued;
    EXPECT_GT(queued, 0);
}

// Packets that go back in decoding time (the shared container was moved back by a seek through
// another reader) drain the decoder and then restart it: every picture of the abandoned run comes
// out once, then what follows is decoded afresh from the key frame, with the right times.
TEST(VideoDecoding, PacketsGoingBackDrainThenRestartTheDecoder) {
    auto strategy = Strategy("h264_aac.mp4", false);
    auto reader = strategy->StreamReader();
    auto decoder = strategy->StreamDecoder();
    std::vector<std::shared_ptr<video::EncodedSampleIntf_t>> packets;
    while (std::shared_ptr<video::EncodedSampleIntf_t> packet = reader->NextPacket()) packets.push_back(packet);
    ASSERT_GT(packets.size(), 60u);
    vt::Samples_t out;
    for (std::size_t i = 0; i < 40; ++i) {
        decoder->Decode(packets[i]);
        while (auto s = decoder->NextSample()) out.push_back(s);
    }
    // Packet 24 is the key frame of the third GOP (12 frames each).
    ASSERT_TRUE(video::ffmpeg::PacketOf(packets[24].get())->flags & AV_PKT_FLAG_KEY);
    decoder->Decode(packets[24]);
    while (auto s = decoder->NextSample()) out.push_back(s);
    std::vector<int> abandoned;  // the pictures packets 0 to 39 carry, in display order
    for (std::size_t i = 0; i < 40; ++i) abandoned.push_back(static_cast<int>(std::lround(packets[i]->TimeStamp() * 25)));
    std::sort(abandoned.begin(), abandoned.end());
    std::vector<int> got = vt::FrameIndices(out);
    ASSERT_GE(got.size(), abandoned.size());
    EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + static_cast<long>(abandoned.size())), abandoned);

    vt::Samples_t after(out.begin() + static_cast<long>(abandoned.size()), out.end());
    for (std::size_t i = 25; i < packets.size(); ++i) {
        decoder->Decode(packets[i]);
        while (auto s = decoder->NextSample()) after.push_back(s);
    }
    for (auto tail = vt::DecodeStream(*reader, *decoder); auto const& s : tail) after.push_back(s);
    std::vector<int> expected(packets.size() - 24);
    std::iota(expected.begin(), expected.end(), 24);
    EXPECT_EQ(vt::FrameIndices(after), expected);
    for (auto const& frame : after) EXPECT_NEAR(frame->TimeStamp(), vt::FrameIndex(*frame) * 0.04, 1e-6);
}

using Packets_t = std::vector<std::shared_ptr<video::EncodedSampleIntf_t>>;

// Feeds the packets in the order given, then drains; what the decoder yields.
vt::Samples_t DecodeInOrder(video::DecodingStrategyIntf_t& decoder, Packets_t const& packets,
                            std::vector<std::size_t> const& order) {
    vt::Samples_t out;
    for (std::size_t i : order) {
        decoder.Decode(packets[i]);
        while (auto s = decoder.NextSample()) out.push_back(s);
    }
    for (decoder.Decode(nullptr); auto s = decoder.NextSample(); decoder.Decode(nullptr)) out.push_back(s);
    return out;
}

// The bytes of every block in order, plane after plane.
std::vector<std::uint8_t> Pcm(vt::Samples_t const& blocks) {
    std::vector<std::uint8_t> bytes;
    for (auto const& block : blocks) {
        AVFrame const& frame = vt::FrameOf(*block);
        auto const format = static_cast<AVSampleFormat>(frame.format);
        bool const planar = av_sample_fmt_is_planar(format);
        int const channels = frame.ch_layout.nb_channels;
        std::size_t const length = static_cast<std::size_t>(frame.nb_samples) * av_get_bytes_per_sample(format) *
                                   (planar ? 1 : channels);
        for (int plane = 0; plane < (planar ? channels : 1); ++plane)
            bytes.insert(bytes.end(), frame.extended_data[plane], frame.extended_data[plane] + length);
    }
    return bytes;
}

// A packet that reaches an audio decoder again (a reader that follows another's seek back of the
// shared container) is skipped: nothing comes twice, and the blocks after it are those of a
// decode without the repeat. A new packet stamped before the one fed last (two files joined
// byte-wise whose audio overlaps at the join) is decoded on the decoder's state, as the ffmpeg
// CLI decodes it: a restart there would change its block (AAC overlaps each frame with the one
// before).
TEST(AudioDecoding, APacketFedAgainIsSkippedAndANewOneSteppingBackDecodesOn) {
    auto strategy = Strategy("audio_only.m4a", true);
    auto reader = strategy->StreamReader();
    Packets_t packets;
    while (std::shared_ptr<video::EncodedSampleIntf_t> packet = reader->NextPacket()) packets.push_back(packet);
    ASSERT_GT(packets.size(), 60u);
    std::vector<std::size_t> straight(packets.size());
    std::iota(straight.begin(), straight.end(), 0);
    vt::Samples_t const expected = DecodeInOrder(*strategy->StreamDecoder(), packets, straight);

    std::vector<std::size_t> again(straight.begin(), straight.begin() + 40);
    again.insert(again.end(), straight.begin() + 20, straight.end());
    vt::Samples_t const skipped = DecodeInOrder(*strategy->StreamDecoder(), packets, again);
    ASSERT_EQ(skipped.size(), expected.size());
    EXPECT_TRUE(Pcm(skipped) == Pcm(expected));
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_DOUBLE_EQ(skipped[i]->TimeStamp(), expected[i]->TimeStamp()) << "block " << i;

    AVPacket& early = *video::ffmpeg::PacketOf(packets[40].get());
    std::int64_t const back = early.duration * 5 / 4;  // to a quarter block before packet 39
    early.pts -= back;
    early.dts -= back;
    vt::Samples_t const steppedBack = DecodeInOrder(*strategy->StreamDecoder(), packets, straight);
    ASSERT_EQ(steppedBack.size(), expected.size());
    EXPECT_TRUE(Pcm(steppedBack) == Pcm(expected));

    // Without a time, packets of one size at one byte position (the frames of a Matroska lace)
    // cannot be told apart: each is decoded.
    AVPacket& bare = *video::ffmpeg::PacketOf(packets[50].get());
    bare.pts = bare.dts = AV_NOPTS_VALUE;
    EXPECT_EQ(DecodeInOrder(*strategy->StreamDecoder(), packets, {50, 50, 50}).size(), 3u);
}

// Two MPEG-TS files joined byte-wise, their packets fed as the container gives them (the time
// stamps step back at the join): every picture the ffmpeg CLI decodes comes out, each once.
TEST(VideoDecoding, ATimeStampBreakLosesNoPicture) {
    std::string const file = vt::MediaPath("joined.ts");
    video::ffmpeg::AVFormatContextHandle_t handle(file, {});
    AVFormatContext& context = handle.FormatContext();
    int const video = av_find_best_stream(&context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    ASSERT_GE(video, 0);
    auto decoder = Strategy("joined.ts", false)->StreamDecoder();
    vt::Samples_t frames;
    for (;;) {
        int result = 0;
        std::shared_ptr<video::EncodedSampleIntf_t> packet = EncodedPacket_t::Read(&context, result);
        if (result == AVERROR_EOF) break;
        if (result < 0 || video::ffmpeg::PacketOf(packet.get())->stream_index != video) continue;
        decoder->Decode(packet);
        while (auto s = decoder->NextSample()) frames.push_back(s);
    }
    for (decoder->Decode(nullptr); auto s = decoder->NextSample(); decoder->Decode(nullptr)) frames.push_back(s);
    std::vector<int> indices = vt::FrameIndices(frames);
    ASSERT_EQ(static_cast<int>(indices.size()), vt::ProbeVideoFrames("joined.ts"));
    std::vector<int> expected(indices.size());
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(indices, expected);
}

// ---- Stream reader strategies ------------------------------------------------------------------

TEST(StreamReaderStrategy, AudioOnAVideoOnlyFileIsDecoderNotFound) {
    auto strategy = Strategy("video_only.mp4", true);
    try {
        strategy->StreamReader();
        FAIL() << "no exception";
    } catch (FfmpegErrorException_t const& error) {
        EXPECT_EQ(error.Code(), AVERROR_DECODER_NOT_FOUND);
    }
    EXPECT_THROW(strategy->StreamDecoder(), FfmpegErrorException_t);
}

TEST(StreamReaderStrategy, AFileThatCannotBeOpenedGivesNoDecoder) {
    for (char const* file : {"no_such_file.mp4", "truncated.mp4"}) {
        auto strategy = Strategy(file, false);
        EXPECT_THROW(strategy->StreamDecoder(), FfmpegErrorException_t) << file;
    }
}

using Packet_t = std::shared_ptr<EncodedPacket_t>;

// Feeds every packet to two decoders in turn, the second one a copy made by `copy` (or the same
// packet), and drains both. The first decoder is dropped after `dropFirstAfter` packets (0:
// never). Returns what each decoder yielded.
std::pair<vt::Samples_t, vt::Samples_t> DecodeSideBySide(
    video::EncodedSampleReaderIntf_t& packets, std::unique_ptr<video::DecodingStrategyIntf_t>& first,
    video::DecodingStrategyIntf_t& second, std::function<std::shared_ptr<video::EncodedSampleIntf_t>(Packet_t const&)> copy,
    int dropFirstAfter) {
    vt::Samples_t fromFirst, fromSecond;
    auto take = [&] {
        while (auto s = first ? first->NextSample() : nullptr) fromFirst.push_back(s);
        while (auto s = second.NextSample()) fromSecond.push_back(s);
    };
    for (int count = 1; std::unique_ptr<video::EncodedSampleIntf_t> sample = packets.NextPacket(); ++count) {
        Packet_t packet(static_cast<EncodedPacket_t*>(sample.release()));
        if (first) first->Decode(packet);
        second.Decode(copy ? copy(packet) : packet);
        take();
        if (count == dropFirstAfter) first.reset();
    }
    if (first) first->Decode(nullptr);
    second.Decode(nullptr);
    take();
    return {std::move(fromFirst), std::move(fromSecond)};
}

// StreamDecoder may come first; every decoder has its own context, so two of them fed the same
// packets in turn give the same frames, and one outlives the other.
TEST(StreamReaderStrategy, DecodersAreIndependent) {
    auto strategy = Strategy("h264_aac.mp4", false);
    auto first = strategy->StreamDecoder();
    auto second = strategy->StreamDecoder();
    auto packets = strategy->StreamReader();
    auto const [fromFirst, fromSecond] = DecodeSideBySide(*packets, first, *second, nullptr, 50);
    ASSERT_FALSE(fromFirst.empty());
    EXPECT_EQ(static_cast<int>(fromSecond.size()), vt::ProbeVideoFrames("h264_aac.mp4"));
    std::vector<int> const inSecond(vt::FrameIndices(fromSecond));
    std::vector<int> const inFirst(vt::FrameIndices(fromFirst));
    EXPECT_TRUE(std::equal(inFirst.begin(), inFirst.end(), inSecond.begin()));
}

// ---- Construction failures -------------------------------------------------------------------

OwnedCodecContext_t Context(AVMediaType type, AVCodecID codec) {
    OwnedCodecContext_t context(avcodec_alloc_context3(nullptr));
    context->codec_type = type;
    context->codec_id = codec;
    if (type == AVMEDIA_TYPE_AUDIO) {
        context->sample_rate = 48000;
        av_channel_layout_default(&context->ch_layout, 2);
    }
    return context;
}

enum class Decoder_t { Audio, Software, Dxva };

void Build(Decoder_t kind, OwnedCodecContext_t context, IDirect3DDevice9Ex* device) {
    switch (kind) {
        case Decoder_t::Audio: AudioDecodingStrategy_t(std::move(context), 1.0 / 48000); break;
        case Decoder_t::Software: SoftwareVideoDecodingStrategy_t(std::move(context), 1.0 / 25); break;
        case Decoder_t::Dxva: DXVAVideoDecodingStrategy_t(device, std::move(context), 1.0 / 25); break;
    }
}

struct FailureCase {
    Decoder_t decoder;
    AVMediaType type;
    AVCodecID codec;
    int code;     // expected FFmpeg code
    bool logged;  // through CheckFfmpegResult
};

class DecoderConstruction : public ::testing::TestWithParam<FailureCase> {};

// No decoder for the codec: AVERROR_DECODER_NOT_FOUND, not logged. A decoder that fails to open
// (codec type and id disagree): logged and thrown. Either way the DXVA2 set-up is undone and no
// device reference is kept.
TEST_P(DecoderConstruction, FailsWithTheCodeAndReleasesEverything) {
    FailureCase const c = GetParam();
    auto device = CreateDevice9Ex();
    vt::LogCapture log;
    try {
        Build(c.decoder, Context(c.type, c.codec), device);
        FAIL() << "no exception";
    } catch (FfmpegErrorException_t const& error) {
        EXPECT_EQ(error.Code(), c.code);
    }
    EXPECT_EQ(ErrorLines(log) > 0, c.logged) << log.Dump();
    EXPECT_EQ(device->RefCount(), 1u);
    std::vector<std::string> const calls = device->SetupCalls();
    if (c.decoder == Decoder_t::Dxva && c.logged) {
        EXPECT_EQ(calls, (std::vector<std::string>{"av_dxva2_init", "av_dxva2_uninit"}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecoderConstruction,
    ::testing::Values(FailureCase{Decoder_t::Audio, AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_NONE, AVERROR_DECODER_NOT_FOUND, false},
                      FailureCase{Decoder_t::Software, AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_NONE, AVERROR_DECODER_NOT_FOUND, false},
                      FailureCase{Decoder_t::Dxva, AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_NONE, AVERROR_DECODER_NOT_FOUND, false},
                      FailureCase{Decoder_t::Audio, AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_AAC, AVERROR(EINVAL), true},
                      FailureCase{Decoder_t::Software, AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_H264, AVERROR(EINVAL), true},
                      FailureCase{Decoder_t::Dxva, AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_H264, AVERROR(EINVAL), true}));

// ---- Bad packets -------------------------------------------------------------------------------

std::shared_ptr<EncodedPacket_t> Garbage(std::size_t size) {
    auto packet = std::make_shared<EncodedPacket_t>();
    av_new_packet(packet->EncodedPacket(), static_cast<int>(size));
    for (std::size_t i = 0; i < size; ++i) packet->EncodedPacket()->data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return packet;
}

TEST(AudioDecoding, ABadPacketIsReportedAndTheNextOneDecodes) {
    auto strategy = Strategy("audio_only.m4a", true);
    auto packets = strategy->StreamReader();
    auto decoder = strategy->StreamDecoder();
    vt::LogCapture log;
    try {
        decoder->Decode(Garbage(300));
        FAIL() << "no exception";
    } catch (video::VideoException_t const& error) {
        EXPECT_NE(std::string(error.what()).find(
                      "video::ffmpeg::AudioDecodingStrategy_t::Decode: decode audio error, skip packet"),
                  std::string::npos);
    }
    EXPECT_EQ(log.Count("video::ffmpeg::AudioDecodingStrategy_t::Decode: decode audio error, skip packet",
                        LogLevel::Error), 1);
    EXPECT_EQ(vt::SampleCount(vt::DecodeStream(*packets, *decoder)), vt::ProbeAudioSamples("audio_only.m4a"));
}

TEST(VideoDecoding, ABadPacketIsLoggedNotThrown) {
    auto strategy = Strategy("h264_aac.mp4", false);
    auto packets = strategy->StreamReader();
    auto decoder = strategy->StreamDecoder();
    vt::LogCapture log;
    EXPECT_NO_THROW(decoder->Decode(Garbage(4000)));
    EXPECT_NO_THROW(decoder->Decode(nullptr));
    EXPECT_GE(log.Count("SoftwareVideoDecodingStrategy_t::Decode ERROR ", LogLevel::Error), 1) << log.Dump();
    packets->Seek(0.0);
    decoder->Flush();
    EXPECT_EQ(static_cast<int>(vt::DecodeStream(*packets, *decoder).size()), vt::ProbeVideoFrames("h264_aac.mp4"));
}

// ---- Host-owned payloads ----------------------------------------------------------------------

// A host buffer of exactly the packet's size (no FFmpeg padding after it) that records its locks.
class HostBuffer_t : public video::MediaBufferLockIntf_t {
public:
    explicit HostBuffer_t(AVPacket const& packet)
        : bytes_(packet.data, packet.data + packet.size), original_(bytes_) {}
    void Lock(unsigned char** data, int* length) override {
        *data = bytes_.data();
        *length = static_cast<int>(bytes_.size());
    }
    void Unlock() override { ++unlocks_; }
    std::vector<std::uint8_t> const& Bytes() const { return bytes_; }
    std::vector<std::uint8_t> const& Original() const { return original_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint8_t> original_;
    int unlocks_ = 0;
};

// Borrowed payloads reach the decoder through a padded copy (AddressSanitizer would see a read
// past the host's buffer) and give the same pictures; the host's bytes stay as they were.
TEST(VideoDecoding, HostBufferPacketsDecodeLikeTheirOriginals) {
    auto strategy = Strategy("h264_aac.mp4", false);
    auto packets = strategy->StreamReader();
    auto decoder = strategy->StreamDecoder();
    auto borrowed = strategy->StreamDecoder();
    std::vector<std::shared_ptr<HostBuffer_t>> buffers;
    auto toHost = [&](Packet_t const& packet) -> std::shared_ptr<video::EncodedSampleIntf_t> {
        AVPacket const& original = *packet->EncodedPacket();
        buffers.push_back(std::make_shared<HostBuffer_t>(original));
        auto copy = std::make_shared<video::ffmpeg::MediaEncodedPacket_t>(
            buffers.back(), packet->TimeStamp(), packet->Duration(), original.flags & AV_PKT_FLAG_KEY);
        copy->EncodedPacket()->pts = original.pts;
        copy->EncodedPacket()->dts = original.dts;
        copy->EncodedPacket()->duration = original.duration;
        return copy;
    };
    auto const [own, host] = DecodeSideBySide(*packets, decoder, *borrowed, toHost, 0);
    for (auto const& buffer : buffers) EXPECT_EQ(buffer->Bytes(), buffer->Original());
    EXPECT_EQ(static_cast<int>(host.size()), vt::ProbeVideoFrames("h264_aac.mp4"));
    EXPECT_EQ(vt::FrameIndices(host), vt::FrameIndices(own));
}

// ---- Time stamps -------------------------------------------------------------------------------

struct TimingCase {
    char const* file;
    bool audio;
    bool dropTimes;     // packets after the first lose pts and dts
    bool dropDuration;  // packets lose their duration
};

class DecodingTimes : public ::testing::TestWithParam<TimingCase> {};

// A frame without time stamp continues from the end of the one before; a video frame without
// duration lasts one frame of the stream's rate (an encoder drops frames of duration 0).
TEST_P(DecodingTimes, MissingTimesAreFilledIn) {
    TimingCase const c = GetParam();
    auto strategy = Strategy(c.file, c.audio);
    auto packets = strategy->StreamReader();
    auto decoder = strategy->StreamDecoder();
    vt::Samples_t samples;
    for (int n = 0; std::shared_ptr<video::EncodedSampleIntf_t> sample = packets->NextPacket(); ++n) {
        AVPacket* packet = video::ffmpeg::PacketOf(sample.get());
        if (c.dropTimes && n > 0) packet->pts = packet->dts = AV_NOPTS_VALUE;
        if (c.dropDuration) packet->duration = 0;
        decoder->Decode(sample);
        while (auto s = decoder->NextSample()) samples.push_back(s);
    }
    decoder->Decode(nullptr);
    while (auto s = decoder->NextSample()) samples.push_back(s);
    ASSERT_GT(samples.size(), 10u);
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (!c.audio) {
            ASSERT_NEAR(samples[i]->Duration(), 0.04, 1e-9) << i;
        }
        if (c.dropTimes) {
            ASSERT_NEAR(samples[i]->TimeStamp(), samples[i - 1]->TimeStamp() + samples[i - 1]->Duration(), 1e-9) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodingTimes,
                         ::testing::Values(TimingCase{"h264_aac.mp4", false, false, true},
                                           TimingCase{"h264_aac.mp4", false, true, true},
                                           TimingCase{"video_only.mp4", false, true, false},
                                           TimingCase{"audio_only.m4a", true, true, false},
                                           TimingCase{"mpeg2_mp2.ts", true, true, true}));

// The times the ffmpeg CLI gives the decoded blocks of a file's audio, in samples (its framemd5
// rows for PCM carry them in 1/rate).
std::vector<long long> CliAudioTimes(std::string const& file) {
    std::istringstream rows(vt::RunCommand("ffmpeg -nostdin -v error -i '" + vt::MediaPath(file) +
                                           "' -map 0:a:0 -c:a pcm_f32le -f framemd5 -"));
    std::vector<long long> times;
    for (std::string row; std::getline(rows, row);) {
        if (row.empty() || row[0] == '#') continue;
        std::istringstream fields(row);
        long long index = 0, dts = 0, pts = 0;
        char comma = 0;
        if (fields >> index >> comma >> dts >> comma >> pts) times.push_back(pts);
    }
    return times;
}

// Audio blocks are placed as the CLI places them, to the sample. Matroska keeps milliseconds:
// a block continues from the end of the one before while its stamp allows it (the CLI's 1024,
// 2040 after stamps 21 and 42 ms at 48 kHz) and starts at its stamp after a gap between
// packets (Opus's first packet, shortened by its pre-skip, 7 ms before the next one). Without
// a gap the count goes on from that shortened first block, as the CLI's does (Opus starting
// 2 s in, its packets 20 ms apart). MP4 stamps are whole samples.
TEST(AudioDecoding, BlockTimesAreThoseTheCliGives) {
    for (char const* file : {"h264_nobf_srt.mkv", "vp9_opus.mkv", "corpus/opus_late.mkv", "h264_aac.mp4"}) {
        SCOPED_TRACE(file);
        std::vector<long long> const expected = CliAudioTimes(file);
        auto strategy = Strategy(file, true);
        vt::Samples_t const blocks = vt::DecodeStream(*strategy);
        ASSERT_EQ(blocks.size(), expected.size());
        for (std::size_t i = 0; i < blocks.size(); ++i)
            ASSERT_NEAR(blocks[i]->TimeStamp() * vt::FrameOf(*blocks[i]).sample_rate, expected[i], 1e-6) << i;
    }
}

// A fresh Opus decoder drops its pre-skip from the first packet it gets, whichever that is (a
// Matroska seek to the start loses the packet before 0 s). The blocks after that trimmed one are
// placed at their own stamps, where the CLI, which decoded from the first packet, has them.
TEST(AudioDecoding, ATrimmedBlockDoesNotShiftTheBlocksAfterIt) {
    std::vector<long long> const expected = CliAudioTimes("vp9_opus.mkv");
    auto strategy = Strategy("vp9_opus.mkv", true);
    auto packets = strategy->StreamReader();
    auto decoder = strategy->StreamDecoder();
    ASSERT_TRUE(packets->NextPacket());  // the first packet, never decoded
    vt::Samples_t const blocks = vt::DecodeStream(*packets, *decoder);
    ASSERT_EQ(blocks.size() + 1, expected.size());
    EXPECT_LT(vt::SampleCount(*blocks[0]), 960) << "the second packet trimmed by the pre-skip";
    for (std::size_t i = 1; i < blocks.size(); ++i)
        ASSERT_NEAR(blocks[i]->TimeStamp() * 48000, expected[i + 1], 1e-6) << i;
}

// ---- Sample rate changes -----------------------------------------------------------------------

// Audio at another rate than the decoder opened with is dropped, and said once at level 0, so a
// clip never goes silent without a word.
TEST(AudioDecoding, FramesAtAnotherRateAreDroppedAndSaidOnce) {
    vt::LogCapture log;
    auto strategy = Strategy("rate_change.aac", true);
    vt::Samples_t const samples = vt::DecodeStream(*strategy);
    for (auto const& sample : samples) ASSERT_EQ(vt::FrameOf(*sample).sample_rate, 48000);
    EXPECT_EQ(vt::SampleCount(samples), vt::ProbeAudioSamples("rate48.aac"));
    EXPECT_EQ(log.Count("dropping audio at 44100 Hz", LogLevel::Error), 1) << log.Dump();
}

// ---- DXVA2 -------------------------------------------------------------------------------------

// The DXVA2 decoder keeps no device reference of its own: after construction only the caller's
// and the set-up's are left, after destruction only the caller's; close, uninit and free run in
// that order (uninit sees a closed context).
TEST(DxvaDecoding, SetsUpAndTearsDownInOrderKeepingNoDeviceReference) {
    auto device = CreateDevice9Ex();
    DxvaStreamReaderStrategy_t strategy(device, vt::OpenDemuxer("h264_aac.mp4"));
    EXPECT_EQ(device->RefCount(), 2u);  // the caller's and the strategy's
    auto packets = strategy.StreamReader();
    {
        auto decoder = strategy.StreamDecoder();
        EXPECT_EQ(device->RefCount(), 3u);  // + the set-up's
        EXPECT_EQ(device->SetupCalls(), std::vector<std::string>{"av_dxva2_init"});
    }
    EXPECT_EQ(device->RefCount(), 2u);
    EXPECT_EQ(device->SetupCalls(), (std::vector<std::string>{"av_dxva2_init", "av_dxva2_uninit"}));
}

std::uint32_t LumaCrc(AVFrame const& frame) {
    std::uint32_t crc = 0;
    for (int y = 0; y < frame.height; ++y)
        crc = av_crc(av_crc_get_table(AV_CRC_32_IEEE), crc, frame.data[0] + y * frame.linesize[0], frame.width);
    return crc;
}

// Without hardware the device leaves decoding in software: the same pictures, at the same times,
// as the software decoder.
TEST(DxvaDecoding, WithoutHardwareDecodesLikeSoftware) {
    auto device = CreateDevice9Ex();
    DxvaStreamReaderStrategy_t dxva(device, vt::OpenDemuxer("h264_aac.mp4"));
    vt::Samples_t const hardware = vt::DecodeStream(dxva);
    vt::Samples_t const software = vt::DecodeStream(*Strategy("h264_aac.mp4", false));
    ASSERT_EQ(hardware.size(), software.size());
    for (std::size_t i = 0; i < software.size(); ++i) {
        ASSERT_EQ(vt::FrameOf(*hardware[i]).format, AV_PIX_FMT_YUV420P);
        ASSERT_EQ(LumaCrc(vt::FrameOf(*hardware[i])), LumaCrc(vt::FrameOf(*software[i]))) << i;
        ASSERT_DOUBLE_EQ(hardware[i]->TimeStamp(), software[i]->TimeStamp()) << i;
    }
}

}  // namespace
