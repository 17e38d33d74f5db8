// RawMovieMetaDataProvider_t describing real files, and hand-made streams for the cases the
// ffmpeg CLI cannot write (ambisonic layouts, 24-bit samples stored in 32 bits, wide masks).
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "base/string/WStrToStr.h"
#include "support/TestMedia.h"
#include "video/metadata/AVFormatContextHandle.h"
#include "video/metadata/FormatTables.h"
#include "video/metadata/MediaDescriptions.h"
#include "video/metadata/RawMovieMetaDataProvider.h"

namespace {

using video::AudioFormat_t;
using video::Rational_t;
using video::VideoFormat_t;
using video::ffmpeg::AVFormatContextHandle_t;
using video::ffmpeg::AVFormatContextOptions_t;
using video::ffmpeg::RawMovieMetaDataProvider_t;

// The provider is a temporary that is gone once this returns, so the tests read metadata that must
// stand without it. A caller that passes its own shared_ptr keeps a share of the handle and can
// still inspect the context afterwards.
std::unique_ptr<video::FileMetadataIntf_t> Describe(std::shared_ptr<AVFormatContextHandle_t> handle) {
    return RawMovieMetaDataProvider_t(std::move(handle), 0.0, {}).Metadata();
}

struct VideoExpect {
    int index;
    unsigned int width, height;
    VideoFormat_t format;
    Rational_t frameRate;
    char const* codec;
};
struct AudioExpect {
    int index;
    int sampleRate, channels, layout, bitsPerSample;
    AudioFormat_t format;
};
// An empty optional is itself an expectation: the file must report no stream of that kind. The
// container is compared as a prefix, not as the whole name.
struct FileCase {
    char const* name;
    char const* container;
    base::containers::optional<VideoExpect> video;
    base::containers::optional<AudioExpect> audio;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// FileCase. Without it a failing case would be printed as raw bytes.
void PrintTo(FileCase const& c, std::ostream* out) { *out << c.name; }

class RawMovieMetaDataProviderFile : public testing::TestWithParam<FileCase> {};

TEST_P(RawMovieMetaDataProviderFile, DescribesTheChosenStreamsAndAgreesWithTheIndexHelpers) {
    FileCase const& c = GetParam();
    auto handle =
        std::make_shared<AVFormatContextHandle_t>(vff::test::MediaPath(c.name), AVFormatContextOptions_t{});
    auto file = Describe(handle);
    AVFormatContext const& context = handle->FormatContext();
    EXPECT_EQ(base::string::WStrToStr(file->Path()), vff::test::MediaPath(c.name));
    // rfind with position 0 matches only at the start, so "mov" accepts FFmpeg's full demuxer
    // name, which goes on with a comma and further aliases.
    EXPECT_EQ(file->ContainerFormat().rfind(c.container, 0), 0u) << file->ContainerFormat();
    EXPECT_GT(file->Duration(), 1.5);

    auto videoIndex = video::ffmpeg::VideoStreamIndex(context);
    // These two are assertions rather than expectations because the block below dereferences both
    // optionals; a mismatch has to end the test first.
    ASSERT_EQ(file->VideoMetadata().has_value(), c.video.has_value());
    ASSERT_EQ(videoIndex.has_value(), c.video.has_value());
    if (c.video) {
        auto const& v = file->VideoMetadata().value();
        VideoExpect const& e = *c.video;
        EXPECT_EQ(v.StreamIndex(), e.index);
        EXPECT_EQ(*videoIndex, e.index);
        EXPECT_EQ(v.Width(), e.width);
        EXPECT_EQ(v.Height(), e.height);
        EXPECT_EQ(v.Format(), e.format);
        EXPECT_EQ(v.FrameRate(), e.frameRate);
        EXPECT_EQ(v.CodecName(), e.codec);
        // The time base is read from the open context rather than from the table, so the cases
        // need not spell out the value each container uses.
        EXPECT_EQ(v.TimeBase(), video::ffmpeg::FromAVRational(context.streams[e.index]->time_base));
    }
    auto audioIndex = video::ffmpeg::AudioStreamIndex(context);
    ASSERT_EQ(file->AudioMetadata().has_value(), c.audio.has_value());
    ASSERT_EQ(audioIndex.has_value(), c.audio.has_value());
    if (c.audio) {
        auto const& a = file->AudioMetadata().value();
        AudioExpect const& e = *c.audio;
        EXPECT_EQ(a.StreamIndex(), e.index);
        EXPECT_EQ(*audioIndex, e.index);
        EXPECT_EQ(a.SampleRate(), e.sampleRate);
        EXPECT_EQ(a.Channels(), e.channels);
        EXPECT_EQ(a.ChannelLayout(), e.layout);
        EXPECT_EQ(a.BitsPerSample(), e.bitsPerSample);
        EXPECT_EQ(a.Format(), e.format);
        EXPECT_FALSE(a.SpatialAudio().has_value());
    }
}

constexpr VideoExpect kH264{0, 320, 240, VideoFormat_t::YUV420P, {25, 1}, "h264"};
// 0x3 is front left plus front right. The 32 bits are the size of one decoded float, not a
// property of the compressed stream. Index 1 assumes that the video stream comes first in the
// file.
constexpr AudioExpect kAacStereo{1, 48000, 2, 0x3, 32, AudioFormat_t::FloatPlanar};

// Each layout mask has as many bits set as the case has channels: 0x4 is front centre alone, 0x107
// is front left, right and centre plus back centre, and 0x3f is the six channels of 5.1.
INSTANTIATE_TEST_SUITE_P(
    Files, RawMovieMetaDataProviderFile,
    testing::Values(
        FileCase{"h264_aac.mp4", "mov", kH264, kAacStereo},
        // The PNG cover is stream 2: never the video.
        FileCase{"cover_art.mp4", "mov", kH264, kAacStereo},
        FileCase{"cover_audio.m4a", "mov", {}, AudioExpect{0, 48000, 2, 0x3, 32, AudioFormat_t::FloatPlanar}},
        FileCase{"video_only.mp4", "mov", kH264, {}},
        // "2 channels" with no layout: the stereo default.
        FileCase{"ramp_s16.wav", "wav", {}, AudioExpect{0, 48000, 2, 0x3, 16, AudioFormat_t::S16}},
        FileCase{"mono44k.wav", "wav", {}, AudioExpect{0, 44100, 1, 0x4, 16, AudioFormat_t::S16}},
        FileCase{"quad.wav", "wav", {}, AudioExpect{0, 48000, 4, 0x107, 16, AudioFormat_t::S16}},
        FileCase{"surround51.mp4", "mov", VideoExpect{0, 160, 120, VideoFormat_t::YUV420P, {25, 1}, "h264"},
                 AudioExpect{1, 48000, 6, 0x3f, 32, AudioFormat_t::FloatPlanar}},
        FileCase{"vp9_opus.mkv", "matroska", VideoExpect{0, 256, 144, VideoFormat_t::YUV420P, {24, 1}, "vp9"},
                 AudioExpect{1, 48000, 1, 0x4, 32, AudioFormat_t::FloatPlanar}},
        FileCase{"mpeg2_mp2.ts", "mpegts",
                 VideoExpect{0, 320, 240, VideoFormat_t::YUV420P, {25, 1}, "mpeg2video"}, kAacStereo}),
    [](testing::TestParamInfo<FileCase> const& info) {
        // googletest accepts only letters, digits and underscores in a parameter name, so
        // "h264_aac.mp4" becomes "h264_aac_mp4". Names must also stay distinct after the
        // replacement.
        std::string name = info.param.name;
        // The cast to unsigned char matters because isalnum is undefined for negative values,
        // which a plain char can hold.
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(RawMovieMetaDataProvider, StartTimeAndCloneIsADeepCopy) {
    auto handle = std::make_shared<AVFormatContextHandle_t>(vff::test::MediaPath("mpeg2_mp2.ts"),
                                                            AVFormatContextOptions_t{});
    auto file = Describe(handle);
    EXPECT_NEAR(file->StartTime(), 1.43, 0.01);
    auto copy = file->Clone();
    // Only the address is kept, for comparison. The clone was made while the original was alive,
    // so the two cannot share an address by reuse of freed memory.
    auto const* originalVideo = &file->VideoMetadata().value();
    // Both the original and the container handle go before the copy is read; a clone that borrowed
    // from either would now be reading released memory.
    file.reset();
    handle.reset();
    ASSERT_TRUE(copy->VideoMetadata().has_value());
    EXPECT_NE(&copy->VideoMetadata().value(), originalVideo);
    EXPECT_EQ(copy->VideoMetadata()->Width(), 320u);
    EXPECT_EQ(copy->AudioMetadata()->SampleRate(), 48000);
    EXPECT_NEAR(copy->StartTime(), 1.43, 0.01);
    EXPECT_EQ(copy->ContainerFormat(), "mpegts");
    // The same check one level down: the audio description is cloned on its own and must survive
    // the file metadata it came from.
    auto audioCopy = copy->AudioMetadata()->Clone();
    copy.reset();
    EXPECT_EQ(audioCopy->Channels(), 2);
}

// One audio stream described by hand, in a context the handle owns.
struct HandMadeAudio {
    char const* what;
    AVSampleFormat format;
    int bitsPerRawSample;
    AVChannelOrder order;
    int channels;
    std::uint64_t mask;
    int layout;          // expected ChannelLayout()
    int bitsPerSample;   // expected BitsPerSample()
    int ambisonicOrder;  // expected spatial order, -1 when disengaged
};

TEST(RawMovieMetaDataProvider, LayoutStorageBitsAndSoundFieldsOfHandMadeStreams) {
    // First order ambisonics has (1 + 1)^2 = 4 channels and still expects the default four-channel
    // mask. A mask of 0x3 names two channels, so with a count of six the count wins and gives
    // 0x3f. The wide pair uses bits 31 and 32, which an int mask cannot carry, so the stereo
    // default is expected. The 24-bit row expects 32, the storage size.
    HandMadeAudio const cases[] = {
        {"ambisonic first order", AV_SAMPLE_FMT_FLTP, 0, AV_CHANNEL_ORDER_AMBISONIC, 4, 0, 0x107, 32, 1},
        {"24 bits stored in 32", AV_SAMPLE_FMT_S32, 24, AV_CHANNEL_ORDER_NATIVE, 2, 0x3, 0x3, 32, -1},
        {"mask disagrees with count", AV_SAMPLE_FMT_S16, 0, AV_CHANNEL_ORDER_NATIVE, 6, 0x3, 0x3f, 16, -1},
        {"unspecified order", AV_SAMPLE_FMT_S16, 0, AV_CHANNEL_ORDER_UNSPEC, 2, 0, 0x3, 16, -1},
        {"mask beyond 31 bits", AV_SAMPLE_FMT_FLT, 0, AV_CHANNEL_ORDER_NATIVE, 2,
         AV_CH_WIDE_LEFT | AV_CH_WIDE_RIGHT, 0x3, 32, -1},
    };
    for (HandMadeAudio const& c : cases) {
        AVFormatContext* context = avformat_alloc_context();
        // The handle gets the context while it is still empty. The raw pointer stays usable as
        // long as the handle lives, and Describe runs only after the stream is filled in.
        auto handle = std::make_shared<AVFormatContextHandle_t>(context);
        AVStream* stream = avformat_new_stream(context, nullptr);
        AVCodecParameters* par = stream->codecpar;
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        // The codec is the same for every row even where the sample format is float or 32-bit, so
        // the expected bits can only follow from the format.
        par->codec_id = AV_CODEC_ID_PCM_S16LE;
        par->format = c.format;
        par->bits_per_raw_sample = c.bitsPerRawSample;
        par->sample_rate = 48000;
        par->ch_layout.order = c.order;
        par->ch_layout.nb_channels = c.channels;
        // The mask shares a union with other layout data and has meaning here only for native
        // order; the other rows leave it as allocated.
        if (c.order == AV_CHANNEL_ORDER_NATIVE) par->ch_layout.u.mask = c.mask;
        stream->time_base = {1, 48000};
        auto file = Describe(handle);
        ASSERT_TRUE(file->AudioMetadata().has_value()) << c.what;
        auto const& audio = file->AudioMetadata().value();
        EXPECT_EQ(audio.ChannelLayout(), c.layout) << c.what;
        EXPECT_EQ(audio.BitsPerSample(), c.bitsPerSample) << c.what;
        // The -1 in the table turns into "no value" here, and the order itself is compared only
        // when one is expected.
        EXPECT_EQ(audio.SpatialAudio().has_value(), c.ambisonicOrder >= 0) << c.what;
        if (c.ambisonicOrder >= 0) {
            EXPECT_EQ(audio.SpatialAudio()->ambisonicOrder, c.ambisonicOrder) << c.what;
        }
        EXPECT_FALSE(file->VideoMetadata().has_value());
    }
}

}  // namespace
