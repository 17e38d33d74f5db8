// SilentAudioSource_t: block times and sizes, the silence value of each sample format, the
// shortened last block, seeking, refused formats, and blocks that FFmpeg can reference, copy,
// filter and encode.
#include <gtest/gtest.h>

#include <cmath>

#include "DecodeSupport.h"
#include "video/VideoException.h"
#include "video/ffmpeg/Frame.h"
#include "video/ffmpeg/SilentAudioSource.h"
#include "video/metadata/MediaDescriptions.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace {

using video::AudioFormat_t;
using video::ffmpeg::SilentAudioSource_t;
namespace vt = vff::test;

video::AudioMetadata_t Format(AudioFormat_t format, int channels, int rate = 48000, int layout = 0) {
    video::AudioInfo_t info;
    info.sampleRate = rate;
    info.channels = channels;
    info.format = format;
    info.channelLayout = layout;
    return video::AudioMetadata_t(info);
}

struct BlockCase {
    AudioFormat_t format;
    int channels;
    unsigned planeBytes;  // of a full block, as the lock reports it
    bool planar;
    std::uint8_t silence;  // every byte of every plane
};

class SilentBlocks : public ::testing::TestWithParam<BlockCase> {};

// 0 to 0.1 s at 48 kHz: four full blocks at multiples of 1024 / 48000, then one of the 704
// samples left, ending exactly at 0.1 s; every plane holds the format's silence.
TEST_P(SilentBlocks, FillTheLengthExactly) {
    BlockCase const c = GetParam();
    SilentAudioSource_t source(0.0, 0.1, Format(c.format, c.channels, 48000, c.channels == 2 ? 3 : 0));
    vt::Samples_t const blocks = vt::ReadAll(source);
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(vt::SampleCount(blocks), 4800);
    EXPECT_EQ(vt::SampleCount(*blocks.back()), 704);
    EXPECT_DOUBLE_EQ(blocks.back()->TimeStamp() + blocks.back()->Duration(), 0.1);
    EXPECT_DOUBLE_EQ(source.CurrentTime(), 0.1);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        auto* frame = dynamic_cast<video::ffmpeg::AudioFrame_t*>(blocks[i].get());
        ASSERT_NE(frame, nullptr);
        if (i < 4) {
            EXPECT_NEAR(frame->TimeStamp(), i * 1024.0 / 48000.0, 1e-12);
        }
        EXPECT_EQ(frame->Frame()->ch_layout.nb_channels, c.channels);
        EXPECT_NE(frame->Frame()->ch_layout.order, AV_CHANNEL_ORDER_UNSPEC);
        int const planes = c.planar ? c.channels : 1;
        for (int plane = 0; plane < 8; ++plane) {
            auto lock = frame->Lock(static_cast<unsigned char>(plane));
            ASSERT_EQ(lock != nullptr, plane < planes) << plane;
            if (!lock) continue;
            unsigned const bytes = lock->DataLength();
            if (i == 0) {
                EXPECT_EQ(bytes, c.planeBytes);
            }
            for (unsigned b = 0; b < bytes; ++b) ASSERT_EQ(lock->Data()[b], c.silence) << "plane " << plane;
        }
    }
    EXPECT_EQ(source.NextSample(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Formats, SilentBlocks,
                         ::testing::Values(BlockCase{AudioFormat_t::FloatPlanar, 2, 4096, true, 0},
                                           BlockCase{AudioFormat_t::S16, 2, 4096, false, 0},
                                           BlockCase{AudioFormat_t::U8, 2, 2048, false, 0x80},
                                           BlockCase{AudioFormat_t::U8Planar, 6, 1024, true, 0x80},
                                           BlockCase{AudioFormat_t::S32Planar, 8, 4096, true, 0}));

// Blocks are ordinary reference-counted frames: FFmpeg can reference and copy them, and the
// AAC encoder takes them (AddressSanitizer checks every buffer is freed once).
TEST(SilentAudioSource, BlocksAreFramesFfmpegCanUse) {
    SilentAudioSource_t source(0.0, 0.5, Format(AudioFormat_t::FloatPlanar, 2, 48000, 3));
    AVCodec const* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    ASSERT_NE(codec, nullptr);
    AVCodecContext* encoder = avcodec_alloc_context3(codec);
    encoder->sample_rate = 48000;
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&encoder->ch_layout, 2);
    encoder->time_base = AVRational{1, 48000};
    ASSERT_EQ(avcodec_open2(encoder, codec, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    int packets = 0;
    for (auto const& block : vt::ReadAll(source)) {
        AVFrame* frame = vt::FrameOf(*block).nb_samples == 1024 ? video::ffmpeg::FrameOf(block.get()) : nullptr;
        if (!frame) break;  // the encoder takes full frames only
        AVFrame* clone = av_frame_clone(frame);
        ASSERT_NE(clone, nullptr);
        AVFrame* copy = av_frame_alloc();
        copy->format = frame->format;
        copy->nb_samples = frame->nb_samples;
        av_channel_layout_copy(&copy->ch_layout, &frame->ch_layout);
        ASSERT_EQ(av_frame_get_buffer(copy, 0), 0);
        EXPECT_EQ(av_frame_copy(copy, frame), 0);
        ASSERT_EQ(avcodec_send_frame(encoder, clone), 0);
        while (avcodec_receive_packet(encoder, packet) == 0) {
            ++packets;
            av_packet_unref(packet);
        }
        av_frame_free(&clone);
        av_frame_free(&copy);
    }
    EXPECT_GT(packets, 0);
    av_packet_free(&packet);
    avcodec_free_context(&encoder);
}

// Ten silent clips of one second add up to exactly ten seconds of samples: no block reaches
// past its clip's end.
TEST(SilentAudioSource, ClipsInARowDoNotDrift) {
    long samples = 0;
    for (int clip = 0; clip < 10; ++clip) {
        SilentAudioSource_t source(0.0, 1.0, Format(AudioFormat_t::FloatPlanar, 2, 44100, 3));
        samples += vt::SampleCount(vt::ReadAll(source));
    }
    EXPECT_EQ(samples, 441000);
}

TEST(SilentAudioSource, SeekIsClampedToTheSource) {
    SilentAudioSource_t source(0.0, 10.0, Format(AudioFormat_t::S16, 2));
    source.Seek(-1.0);
    EXPECT_DOUBLE_EQ(source.CurrentTime(), 0.0);
    source.Seek(25.0);
    EXPECT_DOUBLE_EQ(source.CurrentTime(), 10.0);
    EXPECT_EQ(source.NextSample(), nullptr);
    source.Seek(9.99);
    auto block = source.NextSample();
    ASSERT_NE(block, nullptr);
    EXPECT_DOUBLE_EQ(block->TimeStamp(), 9.99);
    EXPECT_EQ(vt::SampleCount(*block), 480);

    SilentAudioSource_t empty(5.0, 5.0, Format(AudioFormat_t::S16, 2));
    EXPECT_EQ(empty.NextSample(), nullptr);
    SilentAudioSource_t backwards(5.0, 4.0, Format(AudioFormat_t::S16, 2));
    EXPECT_EQ(backwards.NextSample(), nullptr);
}

// Formats it cannot fill are refused with a clear message instead of writing past the frame's
// eight plane pointers or dividing by a zero rate.
TEST(SilentAudioSource, RefusesFormatsItCannotFill) {
    struct {
        video::AudioMetadata_t format;
        char const* message;
    } const cases[] = {
        {Format(AudioFormat_t::FloatPlanar, 16), "only 1 to 8 channels"},
        {Format(AudioFormat_t::FloatPlanar, 0), "only 1 to 8 channels"},
        {Format(AudioFormat_t::FloatPlanar, 2, 0), "sample rate must be positive"},
        {Format(AudioFormat_t::Unknown, 2), "unknown sample format"},
    };
    for (auto const& c : cases) {
        try {
            SilentAudioSource_t source(0.0, 1.0, c.format);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (video::VideoException_t const& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

}  // namespace
