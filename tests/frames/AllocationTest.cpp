// The allocation strategies: packed pictures, pooled pictures, audio blocks whose layout the
// aac encoder accepts.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "support/LogCapture.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/Frame.h"
#include "video/ffmpeg/FrameAllocationStrategy.h"
#include "video/metadata/MediaDescriptions.h"

namespace {

using video::AudioFormat_t;
using video::MediaSampleIntf_t;
using video::VideoFormat_t;
using video::ffmpeg::AudioFrameAllocationStrategy_t;
using video::ffmpeg::Frame_t;
using video::ffmpeg::FrameAllocationStrategy_t;
using video::ffmpeg::FrameOf;

// Each test builds a strategy from a format or from metadata, asks it for samples and inspects the
// AVFrame behind them, because layout, sizes and buffer ownership show only there. The picture
// tests cover row packing and the moment a pool takes effect, for which the pool here counts the
// samples handed back and detaches them so that they die. The audio tests take their metadata from
// Audio() and compare sizes and channel masks, then pass one block to a real encoder. The failure
// tests expect a throw and one logged error per attempt.
class CountingPool : public video::SampleReturnIntf_t {
public:
    void ReturnSample(std::shared_ptr<MediaSampleIntf_t> const& sample) override {
        ++returns;
        dynamic_cast<Frame_t&>(*sample).DetachPool();  // keeps nothing: free it
    }
    int returns = 0;
};

TEST(FrameAllocationStrategy, PicturesArePackedRowsInOneBlock) {
    struct Case {
        VideoFormat_t format;
        unsigned int width, height;
        // Bytes per row for the first three planes, 0 where the format has no such plane. Packed
        // means no alignment padding: 642 wide YUV420P gives 642 and 642 / 2 = 321, and 100 wide
        // BGRA gives 100 * 4 = 400. NV12 interleaves its two half-width chroma parts, so its
        // second plane is as wide as the first.
        int linesizes[3];
    } const cases[] = {{VideoFormat_t::YUV420P, 640, 360, {640, 320, 320}},
                       {VideoFormat_t::YUV420P, 642, 360, {642, 321, 321}},
                       {VideoFormat_t::BGRA, 100, 50, {400, 0, 0}},
                       {VideoFormat_t::NV12, 320, 240, {320, 320, 0}}};
    for (Case const& c : cases) {
        video::VideoInfo_t info;
        info.width = c.width;
        info.height = c.height;
        info.format = c.format;
        FrameAllocationStrategy_t strategy(std::make_unique<video::VideoMetadata_t>(info));
        // One strategy serves all ten rounds, and each sample dies at the end of its round, so a
        // later picture must look fresh even if it lands in memory just released.
        for (int round = 0; round < 10; ++round) {
            auto sample = strategy.AllocateFrame();
            AVFrame* frame = FrameOf(sample.get());
            ASSERT_NE(frame, nullptr);
            EXPECT_EQ(frame->width, static_cast<int>(c.width));
            EXPECT_EQ(frame->height, static_cast<int>(c.height));
            for (int p = 0; p < 3; ++p)
                EXPECT_EQ(frame->linesize[p], c.linesizes[p]) << c.width << " plane " << p;
            EXPECT_NE(frame->data[0], nullptr);
            // A null buf[0] means the pixels are not reference-counted: av_frame_unref would not
            // free them, so the block has to be released through data[0].
            EXPECT_EQ(frame->buf[0], nullptr);
            EXPECT_EQ(sample->TimeStamp(), 0.0);
            EXPECT_EQ(dynamic_cast<Frame_t&>(*sample).DataSize(), 0);
        }
    }
}

TEST(FrameAllocationStrategy, PoolAppliesToPicturesAllocatedAfterwards) {
    FrameAllocationStrategy_t strategy(64, 48, VideoFormat_t::YUV420P);
    auto before = strategy.AllocateFrame();
    auto pool = std::make_shared<CountingPool>();
    strategy.Pool(pool);
    auto after = strategy.AllocateFrame();
    // This picture was allocated before the pool was set, so its end must not reach the pool,
    // although the strategy has one by now.
    before.reset();
    EXPECT_EQ(pool->returns, 0);
    after.reset();
    EXPECT_EQ(pool->returns, 1);
    // An empty pointer takes the pool away again, so the next picture is freed on release and the
    // count stays at 1.
    strategy.Pool({});
    strategy.AllocateFrame().reset();
    EXPECT_EQ(pool->returns, 1);
}

TEST(FrameAllocationStrategy, FormatWithoutPlanesIsLoggedAndThrown) {
    vff::test::LogCapture log;
    for (VideoFormat_t format : {VideoFormat_t::Unknown, VideoFormat_t::DXVA2}) {
        FrameAllocationStrategy_t strategy(64, 48, format);
        EXPECT_THROW(strategy.AllocateFrame(), video::ffmpeg::FfmpegErrorException_t);
    }
    // Two formats, one failed allocation each, hence exactly two error lines; a message logged at
    // two levels of the call chain would make it four.
    EXPECT_EQ(log.Count("Code 0x", base::system::LogLevel::Error), 2) << log.Dump();
}

std::unique_ptr<video::AudioMetadataIntf_t> Audio(int bits, int channels, int layout, AudioFormat_t format) {
    video::AudioInfo_t info;
    info.sampleRate = 48000;
    info.channels = channels;
    // The layout is a channel bit mask, 0 when unknown; it may contradict the channel count, which
    // the table below uses on purpose.
    info.channelLayout = layout;
    info.bitsPerSample = bits;
    info.format = format;
    return std::make_unique<video::AudioMetadata_t>(info);
}

TEST(AudioFrameAllocationStrategy, SizesAndLayoutsTable) {
    struct Case {
        int bits, channels, layout;
        AudioFormat_t format;
        int samples;
        // Expected payload: samples * channels * bits / 8, from the metadata's bit depth and not
        // from the sample format. The 24-bit row shows the difference: 10 * 6 * 3 = 180, although
        // S32 stores four bytes per sample, which would give 240.
        int dataSize;
        // The mask the frame must end up with. A mask that fits the channel count is kept (0x3f
        // has six bits for six channels); 0, or 0x3 with six channels, gives way to the default
        // layout for that count.
        std::uint64_t mask;
    } const cases[] = {
        {16, 2, 0x3, AudioFormat_t::S16, 1024, 4096, AV_CH_LAYOUT_STEREO},
        {24, 6, 0x3f, AudioFormat_t::S32, 10, 180, AV_CH_LAYOUT_5POINT1_BACK},
        {16, 2, 0, AudioFormat_t::S16, 1024, 4096, AV_CH_LAYOUT_STEREO},                 // unknown layout
        {32, 6, 0x3, AudioFormat_t::FloatPlanar, 256, 6144, AV_CH_LAYOUT_5POINT1_BACK},  // disagreeing mask
        {16, 1, 0, AudioFormat_t::S16Planar, 100, 200, AV_CH_LAYOUT_MONO},
    };
    for (Case const& c : cases) {
        AudioFrameAllocationStrategy_t strategy(Audio(c.bits, c.channels, c.layout, c.format));
        auto sample = strategy.AllocateFrame(c.samples);
        auto& frame = dynamic_cast<video::ffmpeg::AudioFrame_t&>(*sample);
        AVFrame* f = frame.Frame();
        EXPECT_EQ(frame.DataSize(), c.dataSize);
        EXPECT_EQ(f->nb_samples, c.samples);
        EXPECT_EQ(f->sample_rate, 48000);
        EXPECT_EQ(f->ch_layout.order, AV_CHANNEL_ORDER_NATIVE);
        EXPECT_EQ(f->ch_layout.u.mask, c.mask) << c.layout;
        EXPECT_NE(f->buf[0], nullptr);
        auto lock = frame.Lock(0);
        ASSERT_TRUE(lock);
        // A loose lower bound that holds for interleaved and planar rows alike: plane 0 has at
        // least one byte per sample.
        EXPECT_GE(lock->DataLength(), static_cast<unsigned int>(c.samples));
    }
}

TEST(AudioFrameAllocationStrategy, UnknownStereoLayoutBecomesOneTheAacEncoderTakes) {
    AudioFrameAllocationStrategy_t strategy(Audio(32, 2, 0, AudioFormat_t::FloatPlanar));
    auto sample = strategy.AllocateFrame(1024);
    AVFrame* frame = FrameOf(sample.get());
    // Gives the encoder defined input, since the test writes no samples of its own.
    av_samples_set_silence(frame->extended_data, 0, frame->nb_samples, 2, AV_SAMPLE_FMT_FLTP);

    AVCodecContext* encoder = avcodec_alloc_context3(avcodec_find_encoder(AV_CODEC_ID_AAC));
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder->sample_rate = 48000;
    encoder->time_base = {1, 48000};
    ASSERT_GE(av_channel_layout_copy(&encoder->ch_layout, &frame->ch_layout), 0);
    // Opening is the first real check: an encoder that does not support the channel layout copied
    // above refuses here.
    ASSERT_EQ(avcodec_open2(encoder, encoder->codec, nullptr), 0);
    frame->pts = 0;
    // 1024 samples are one full AAC frame, so the encoder can take the block as it is.
    EXPECT_EQ(avcodec_send_frame(encoder, frame), 0);
    avcodec_free_context(&encoder);
}

TEST(AudioFrameAllocationStrategy, ImpossibleBlocksAreLoggedAndThrown) {
    vff::test::LogCapture log;
    AudioFrameAllocationStrategy_t none(Audio(16, 2, 0x3, AudioFormat_t::Unknown));
    EXPECT_THROW(none.AllocateFrame(1024), video::ffmpeg::FfmpegErrorException_t);
    AudioFrameAllocationStrategy_t stereo(Audio(16, 2, 0x3, AudioFormat_t::S16));
    // The format is valid here, so it is the count of zero samples alone that makes the block
    // impossible.
    EXPECT_THROW(stereo.AllocateFrame(0), video::ffmpeg::FfmpegErrorException_t);
    EXPECT_EQ(log.Count("Code 0x", base::system::LogLevel::Error), 2) << log.Dump();
}

}  // namespace
