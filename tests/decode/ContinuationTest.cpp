// Clips of one file read one after another through one pair of factories: a clip's readers go
// on with the reading the previous clip's readers left, where that saves a seek. What they
// deliver must be exactly what readers on a fresh demuxer and fresh decoders deliver for the
// same clip: the same pictures and audio blocks, with the same times.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "DecodeSupport.h"
#include "support/LogCapture.h"
#include "support/TestMedia.h"
#include "video/ffmpeg/DemuxerManager.h"
#include "video/ffmpeg/SampleReaderFactory.h"
#include "video/metadata/AVFormatContextHandle.h"
#include "video/metadata/RawMovieMetaDataProvider.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

namespace {

using video::ffmpeg::AudioSampleReaderFactory_t;
using video::ffmpeg::DemuxerManager_t;
using video::ffmpeg::VideoSampleReaderFactory_t;
namespace vt = vff::test;

struct Factories {
    std::shared_ptr<DemuxerManager_t> manager = std::make_shared<DemuxerManager_t>();
    AudioSampleReaderFactory_t audio{manager, vt::StereoS16Format()};
    VideoSampleReaderFactory_t video{manager};
};

std::uint64_t Fnv(std::uint64_t hash, std::uint8_t const* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
    return hash;
}

// The picture's pixels or the block's samples, without padding.
std::uint64_t ContentHash(AVFrame const& frame) {
    std::uint64_t hash = 14695981039346656037ull;
    if (frame.nb_samples > 0) {
        auto const format = static_cast<AVSampleFormat>(frame.format);
        int const channels = frame.ch_layout.nb_channels;
        bool const planar = av_sample_fmt_is_planar(format);
        std::size_t const bytes = std::size_t(frame.nb_samples) * av_get_bytes_per_sample(format) * (planar ? 1 : channels);
        for (int plane = 0; plane < (planar ? channels : 1); ++plane) hash = Fnv(hash, frame.extended_data[plane], bytes);
        return hash;
    }
    AVPixFmtDescriptor const* pixels = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    for (int plane = 0; plane < 3 && frame.data[plane]; ++plane) {
        int const shift = plane == 0 ? 0 : pixels->log2_chroma_h;
        int const rows = (frame.height + (1 << shift) - 1) >> shift;
        int const width = av_image_get_linesize(static_cast<AVPixelFormat>(frame.format), frame.width, plane);
        for (int row = 0; row < rows; ++row) hash = Fnv(hash, frame.data[plane] + row * frame.linesize[plane], width);
    }
    return hash;
}

struct Delivered {
    double time;
    double duration;
    std::uint64_t content;
};

struct ClipRead {
    std::vector<Delivered> video;
    std::vector<Delivered> audio;
};

struct Span {
    char const* file;
    double start;
    double end;
};

void Take(video::SeekableSourceIntf_t* reader, std::vector<Delivered>& into, bool& ended) {
    if (ended) return;
    auto sample = reader ? reader->NextSample() : nullptr;
    if (!sample) {
        ended = true;
        return;
    }
    into.push_back({sample->TimeStamp(), sample->Duration(), ContentHash(vt::FrameOf(*sample))});
}

// Both readers of the clip at once, taking turns, as an export's two tracks read them.
ClipRead ReadClip(Factories& factories, std::shared_ptr<video::EditableMediaIntf_t> const& media) {
    auto video = factories.video.Reader(media);
    auto audio = factories.audio.Reader(media);
    ClipRead read;
    bool videoEnded = false, audioEnded = false;
    while (!videoEnded || !audioEnded) {
        Take(video.get(), read.video, videoEnded);
        for (int i = 0; i < 2; ++i) Take(audio.get(), read.audio, audioEnded);
    }
    return read;
}

ClipRead ReadClip(Factories& factories, Span const& span) {
    return ReadClip(factories, vt::Clip(span.file, span.start, span.end));
}

void ExpectSame(std::vector<Delivered> const& got, std::vector<Delivered> const& fresh, std::string const& what) {
    ASSERT_EQ(got.size(), fresh.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_DOUBLE_EQ(got[i].time, fresh[i].time) << what << " #" << i;
        EXPECT_DOUBLE_EQ(got[i].duration, fresh[i].duration) << what << " #" << i;
        EXPECT_EQ(got[i].content, fresh[i].content) << what << " #" << i;
    }
}

struct Layout {
    char const* name;
    std::vector<Span> clips;
    bool videoGoesOn;  // some clip's video reading goes on without a seek
};

void PrintTo(Layout const& layout, std::ostream* out) { *out << layout.name; }

class ClipsOfOneFile : public ::testing::TestWithParam<Layout> {};

TEST_P(ClipsOfOneFile, DeliverWhatFreshReadersDeliver) {
    Layout const& layout = GetParam();
    vt::LogCapture log;
    Factories shared;
    for (std::size_t i = 0; i < layout.clips.size(); ++i) {
        Span const& span = layout.clips[i];
        std::string const what = std::string(span.file) + " clip " + std::to_string(i);
        ClipRead const got = ReadClip(shared, span);
        Factories own;
        ClipRead const fresh = ReadClip(own, span);
        ASSERT_FALSE(fresh.video.empty()) << what;
        ASSERT_FALSE(fresh.audio.empty()) << what;
        ExpectSame(got.video, fresh.video, what + " video");
        ExpectSame(got.audio, fresh.audio, what + " audio");
    }
    EXPECT_EQ(log.Count("the video reading goes on") > 0, layout.videoGoesOn) << log.Dump();
}

// h264_longgop_aac.mp4: key frames at 0, 3 and 6 s, 25 fps, B-frames. mpeg2_mp2.ts: a GOP of
// 12 frames (0.48 s), no key frame index, container start 1.4 s. Starts fall between frames
// (0.5 s is frame 12.5) and on them.
constexpr char kLongGop[] = "h264_longgop_aac.mp4";
constexpr char kTs[] = "mpeg2_mp2.ts";
constexpr char kOther[] = "h264_aac.mp4";

INSTANTIATE_TEST_SUITE_P(
    Layouts, ClipsOfOneFile,
    ::testing::Values(
        Layout{"AdjacentAcrossAKeyFrame",
               {{kLongGop, 0.5, 1.5}, {kLongGop, 1.5, 2.5}, {kLongGop, 2.5, 3.52}, {kLongGop, 3.52, 4.5}},
               true},
        Layout{"GapsSmallerThanTheGop", {{kLongGop, 0.5, 1.0}, {kLongGop, 1.62, 2.2}, {kLongGop, 2.7, 3.3}}, true},
        Layout{"GapLargerThanTheGop", {{kLongGop, 0.5, 1.0}, {kLongGop, 4.5, 5.0}}, false},
        Layout{"Backwards", {{kLongGop, 4.0, 5.0}, {kLongGop, 1.0, 2.0}}, false},
        Layout{"Overlapping", {{kLongGop, 1.0, 2.0}, {kLongGop, 1.6, 2.6}, {kLongGop, 2.5, 3.0}}, true},
        Layout{"AnotherFileInBetween", {{kLongGop, 1.0, 2.0}, {kOther, 0.5, 1.0}, {kLongGop, 2.0, 3.0}}, true},
        Layout{"TsAdjacent", {{kTs, 0.2, 0.9}, {kTs, 0.9, 1.6}, {kTs, 1.6, 2.3}}, true},
        Layout{"TsGapLargerThanTheGop", {{kTs, 0.2, 0.5}, {kTs, 2.0, 2.4}}, false},
        Layout{"TsBackwardsAndOverlapping", {{kTs, 1.5, 2.0}, {kTs, 0.3, 0.8}, {kTs, 0.6, 1.2}}, false}),
    [](auto const& info) { return std::string(info.param.name); });

// As an export reads them: the video and the audio of the clips each on a thread of its own,
// the two streams of a clip sharing its demuxer, each stream drifting ahead of the other.
TEST(ClipsOfOneFileConcurrency, DeliverWhatFreshReadersDeliver) {
    std::vector<Span> const clips = {{kLongGop, 0.5, 1.5}, {kLongGop, 1.5, 2.5}, {kLongGop, 2.9, 3.6},
                                     {kLongGop, 3.6, 4.0}, {kLongGop, 1.0, 1.4}, {kLongGop, 1.4, 2.0}};
    std::vector<ClipRead> fresh;
    for (Span const& span : clips) {
        Factories own;
        fresh.push_back(ReadClip(own, span));
    }
    vt::LogCapture log;
    Factories shared;
    std::vector<std::shared_ptr<video::EditableMediaIntf_t>> media;
    for (Span const& span : clips) media.push_back(vt::Clip(span.file, span.start, span.end));
    std::vector<ClipRead> got(clips.size());
    auto track = [&](video::SampleReaderFactoryIntf_t& factory, std::vector<Delivered> ClipRead::*into) {
        for (std::size_t i = 0; i < clips.size(); ++i) {
            auto reader = factory.Reader(media[i]);
            bool ended = false;
            while (!ended) Take(reader.get(), got[i].*into, ended);
        }
    };
    std::thread video([&] { track(shared.video, &ClipRead::video); });
    std::thread audio([&] { track(shared.audio, &ClipRead::audio); });
    video.join();
    audio.join();
    for (std::size_t i = 0; i < clips.size(); ++i) {
        ExpectSame(got[i].video, fresh[i].video, "clip " + std::to_string(i) + " video");
        ExpectSame(got[i].audio, fresh[i].audio, "clip " + std::to_string(i) + " audio");
    }
    EXPECT_GT(log.Count("the video reading goes on"), 0);
}

// The next clip takes the video decoder over instead of building one, also where it must seek
// (a gap longer than the GOP); audio takes over only the packet reader.
TEST(ClipsOfOneFile, ReuseTheStreamsDecoders) {
    vt::LogCapture log;
    Factories shared;
    for (Span const& span : {Span{kLongGop, 0.5, 1.0}, Span{kLongGop, 1.0, 1.5}, Span{kLongGop, 5.0, 5.5}})
        ReadClip(shared, span);
    EXPECT_EQ(log.Count("reuses the video decoder"), 2) << log.Dump();
    EXPECT_EQ(log.Count("takes over the audio reading"), 2) << log.Dump();
    EXPECT_EQ(log.Count("reuses the audio decoder"), 0) << log.Dump();
    // Let go with the unused connections: the next clip starts afresh.
    shared.video.ReleaseUnusedConnections();
    ReadClip(shared, Span{kLongGop, 5.5, 6.0});
    EXPECT_EQ(log.Count("reuses the video decoder"), 2) << log.Dump();
}

// A clip of a file that was replaced at its path (a re-rendered intermediate, a new take saved
// over the old one) is opened anew and must show the new file, not go on with the reading of
// the old one that an earlier clip left behind.
TEST(ClipsOfOneFile, ReadAFileReplacedAtTheirPathAfresh) {
    namespace fs = std::filesystem;
    fs::path const dir = vt::OutputDir("ClipsOfOneFileReplaced");
    fs::path const path = dir / "take.mp4";
    fs::copy_file(vt::MediaPath(kLongGop), path);
    auto clipOf = [&](double start, double end) {
        auto handle = std::make_shared<video::ffmpeg::AVFormatContextHandle_t>(path.string(),
                                                                              video::ffmpeg::AVFormatContextOptions_t());
        return std::make_shared<video::EditableMedia_t>(
            video::ffmpeg::RawMovieMetaDataProvider_t(handle, 0.0, {}).Metadata(), start, end, 1.0, 1.0,
            base::containers::optional<double>(), base::containers::optional<double>(),
            base::containers::optional<base::graphics::Size_t>());
    };
    Factories shared;
    ReadClip(shared, clipOf(0.5, 1.0));
    fs::copy_file(vt::MediaPath(kOther), dir / "new.mp4");
    fs::rename(dir / "new.mp4", path);
    ClipRead const got = ReadClip(shared, clipOf(1.0, 1.5));
    Factories own;
    ClipRead const fresh = ReadClip(own, clipOf(1.0, 1.5));
    ASSERT_FALSE(fresh.video.empty());
    ExpectSame(got.video, fresh.video, "video");
    ExpectSame(got.audio, fresh.audio, "audio");
}

}  // namespace
