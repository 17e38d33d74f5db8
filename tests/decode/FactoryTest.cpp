// The sample reader factories with the pipeline core's readers on real media: which source a
// clip gets, the frames and samples of a clip on its own time line (MP4 and MPEG-TS alike),
// seeks with pre-roll, and broken input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "DecodeSupport.h"
#include "support/FrameIndex.h"
#include "support/LogCapture.h"
#include "support/TestMedia.h"
#include "video/ffmpeg/DemuxerManager.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/SampleReaderFactory.h"
#include "video/ffmpeg/SilentAudioSource.h"
#include "video/metadata/MediaDescriptions.h"
#include "video/pipeline/SampleReader.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using video::AudioFormat_t;
using video::ffmpeg::AudioSampleReaderFactory_t;
using video::ffmpeg::DemuxerManager_t;
using video::ffmpeg::DxvaVideoSampleReaderFactory_t;
using video::ffmpeg::SilentAudioSource_t;
using video::ffmpeg::VideoSampleReaderFactory_t;
namespace vt = vff::test;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::unique_ptr<video::AudioMetadataIntf_t> OutputFormat() {
    video::AudioInfo_t info;
    info.sampleRate = 44100;
    info.channels = 2;
    info.format = AudioFormat_t::FloatPlanar;
    info.bitsPerSample = 32;
    info.channelLayout = 3;
    return std::make_unique<video::AudioMetadata_t>(info);
}

struct Factories {
    std::shared_ptr<DemuxerManager_t> manager = std::make_shared<DemuxerManager_t>();
    AudioSampleReaderFactory_t audio{manager, OutputFormat()};
    VideoSampleReaderFactory_t video{manager};
};

// A clip whose file description is made by hand: no stream, or audio in a format the
// transforms cannot read.
std::shared_ptr<video::EditableMedia_t> HandMadeClip(bool withAudio) {
    std::unique_ptr<video::AudioMetadataIntf_t> audio;
    if (withAudio) {
        video::AudioInfo_t info;
        info.streamIndex = 0;
        info.sampleRate = 48000;
        info.channels = 2;
        info.format = AudioFormat_t::Unknown;
        audio = std::make_unique<video::AudioMetadata_t>(info);
    }
    auto file = std::make_unique<video::FileMetadata_t>(std::wstring(L"nothing.bin"), nullptr, std::move(audio));
    return std::make_shared<video::EditableMedia_t>(std::move(file), 0.0, 2.0, 1.0, 1.0,
                                                    base::containers::optional<double>(),
                                                    base::containers::optional<double>(),
                                                    base::containers::optional<base::graphics::Size_t>());
}

// ---- Which source a clip gets --------------------------------------------------------------------

enum class Source_t { Empty, Reader, Silence };

Source_t KindOf(std::shared_ptr<video::SeekableSourceIntf_t> const& source) {
    if (!source) return Source_t::Empty;
    if (dynamic_cast<SilentAudioSource_t*>(source.get())) return Source_t::Silence;
    EXPECT_NE(dynamic_cast<video::SampleReader_t*>(source.get()), nullptr);
    return Source_t::Reader;
}

struct AudioChoice {
    char const* file;
    double start, end, speed, volume;
    bool withFormat;
    Source_t expected;
    double length;  // EndTime() of the source
};

class AudioFactoryChoice : public ::testing::TestWithParam<AudioChoice> {};

// Silence runs from 0 for the clip's length on the output time line; a speed that is not finite
// and positive cannot make it endless.
TEST_P(AudioFactoryChoice, GivesTheSourceTheClipNeeds) {
    AudioChoice const c = GetParam();
    auto manager = std::make_shared<DemuxerManager_t>();
    AudioSampleReaderFactory_t factory(manager, c.withFormat ? OutputFormat() : nullptr);
    auto source = factory.Reader(vt::Clip(c.file, c.start, c.end, c.speed, c.volume));
    ASSERT_EQ(KindOf(source), c.expected);
    if (!source) return;
    EXPECT_DOUBLE_EQ(source->StartTime(), 0.0);
    EXPECT_DOUBLE_EQ(source->EndTime(), c.length);
    if (c.expected == Source_t::Silence) {
        auto const sample = source->NextSample();
        ASSERT_NE(sample, nullptr);
        AVFrame const& block = vt::FrameOf(*sample);
        EXPECT_EQ(block.sample_rate, 44100);
        EXPECT_EQ(block.format, AV_SAMPLE_FMT_FLTP);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AudioFactoryChoice,
    ::testing::Values(AudioChoice{"h264_aac.mp4", 1.0, 2.5, 1.0, 0.5, true, Source_t::Reader, 1.5},
                      AudioChoice{"h264_aac.mp4", 10.0, 30.0, 2.0, 1.0, true, Source_t::Silence, 10.0},
                      AudioChoice{"h264_aac.mp4", 1.0, 3.0, 1.0, 0.0, true, Source_t::Silence, 2.0},
                      AudioChoice{"h264_aac.mp4", 1.0, 3.0, 1.0000001, 1.0, true, Source_t::Silence, 2.0 / 1.0000001},
                      AudioChoice{"h264_aac.mp4", 1.0, 3.0, 0.0, 1.0, true, Source_t::Silence, 2.0},
                      AudioChoice{"h264_aac.mp4", 1.0, 3.0, -2.0, 1.0, true, Source_t::Silence, 2.0},
                      AudioChoice{"h264_aac.mp4", 1.0, 3.0, kNaN, 1.0, true, Source_t::Silence, 2.0},
                      AudioChoice{"h264_aac.mp4", 1.0, 3.0, kInf, 1.0, true, Source_t::Silence, 2.0},
                      AudioChoice{"h264_aac.mp4", 1.0, 3.0, 2.0, 1.0, false, Source_t::Empty, 0.0},
                      AudioChoice{"video_only.mp4", 0.5, 1.5, 1.0, 1.0, true, Source_t::Silence, 1.0},
                      AudioChoice{"video_only.mp4", 0.5, 1.5, 1.0, 1.0, false, Source_t::Empty, 0.0},
                      AudioChoice{"audio_only.m4a", 0.0, 3.0, 1.0, 1.0, false, Source_t::Reader, 3.0}));

TEST(SampleReaderFactory, HandMadeDescriptions) {
    Factories f;
    EXPECT_EQ(f.audio.Reader(HandMadeClip(false)), nullptr);
    EXPECT_EQ(f.video.Reader(HandMadeClip(false)), nullptr);
    // Audio the transforms cannot read is treated as muted.
    EXPECT_EQ(KindOf(f.audio.Reader(HandMadeClip(true))), Source_t::Silence);
    EXPECT_EQ(f.audio.Reader(nullptr), nullptr);
    EXPECT_EQ(f.video.Reader(nullptr), nullptr);
}

TEST(SampleReaderFactory, VideoFactoriesGivePrerollingReaders) {
    Factories f;
    DxvaVideoSampleReaderFactory_t dxva(f.manager, CreateDevice9Ex());
    f.video.FlushOnSeek(0);
    for (video::SampleReaderFactoryIntf_t* factory : {static_cast<video::SampleReaderFactoryIntf_t*>(&f.video),
                                                      static_cast<video::SampleReaderFactoryIntf_t*>(&dxva)}) {
        auto source = factory->Reader(vt::Clip("h264_aac.mp4", 1.0, 2.0));
        EXPECT_NE(dynamic_cast<video::PrerollableSampleReader_t*>(source.get()), nullptr);
        EXPECT_EQ(factory->Reader(vt::Clip("audio_only.m4a", 0.0, 1.0)), nullptr);
    }
}

TEST(SampleReaderFactory, AnEmptyManagerIsRefused) {
    EXPECT_THROW(VideoSampleReaderFactory_t(std::shared_ptr<DemuxerManager_t>()), base::memory::bad_chk_shared_ptr);
    EXPECT_THROW(AudioSampleReaderFactory_t(std::shared_ptr<DemuxerManager_t>(), OutputFormat()),
                 base::memory::bad_chk_shared_ptr);
}

// ---- A clip's frames and samples --------------------------------------------------------------

struct ClipCase {
    char const* file;
    double start, end;
    int firstFrame;  // frame number of the first frame (25 fps)
    int frames;
    double offset;   // where frame 0 lies on the file's time line (the audio may start first)
};

class VideoClip : public ::testing::TestWithParam<ClipCase> {};

// Exactly the frames whose times lie in [start, end), re-based to start at 0 (the frame showing
// at the start comes first, stamped 0); a container that starts at 1.4 s gives the same frames
// as one that starts at 0.
TEST_P(VideoClip, DeliversTheFramesOfTheRangeOnTheClipTimeLine) {
    ClipCase const c = GetParam();
    Factories f;
    auto reader = f.video.Reader(vt::Clip(c.file, c.start, c.end));
    ASSERT_NE(reader, nullptr);
    vt::Samples_t const frames = vt::ReadAll(*reader);
    ASSERT_EQ(static_cast<int>(frames.size()), c.frames);
    for (int i = 0; i < c.frames; ++i) {
        EXPECT_EQ(vt::FrameIndex(*frames[i]), c.firstFrame + i) << i;
        double const fileTime = (c.firstFrame + i) * 0.04 + c.offset;
        // Within 0.1 ms: the remuxed container rounds the start of its first stream.
        EXPECT_NEAR(frames[i]->TimeStamp(), i == 0 ? 0.0 : fileTime - c.start, 1e-4) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, VideoClip,
                         ::testing::Values(ClipCase{"h264_aac.mp4", 1.0, 2.5, 25, 38, 0.0},
                                           ClipCase{"h264_pcm.mov", 1.0, 2.5, 25, 38, 0.0},
                                           ClipCase{"mpeg2_mp2.mp4", 1.0, 2.5, 24, 39, 0.01},
                                           ClipCase{"mpeg2_mp2.ts", 1.0, 2.5, 24, 39, 0.01},
                                           ClipCase{"offset2.mp4", 1.0, 2.5, 24, 38, 0.02203125},
                                           ClipCase{"video_only.mp4", 1.0, 1.9, 25, 23, 0.0},
                                           ClipCase{"video_only.ts", 1.0, 1.9, 25, 23, 0.0},
                                           ClipCase{"h264_longgop.mp4", 9.0, 10.5, 225, 38, 0.0},
                                           // B-frames packed DivX style, told so only in the
                                           // first packet: the clip's decoder starts at the key
                                           // frame at 0.52 s. AVI gives no presentation times:
                                           // frame n shows from (n + 1) / 25 s, as in the CLI.
                                           ClipCase{"corpus/divx_packed_mp3.avi", 0.6, 1.4, 14, 20, 0.04},
                                           // Two 2 s files joined byte-wise: the time line goes on
                                           // across the break (at 2 s).
                                           ClipCase{"joined.ts", 0.5, 4.0, 11, 89, 0.021333}));

// The audio of a clip: exactly its samples, the first one at 0 being the one at the clip's start.
TEST(AudioClip, DeliversTheExactSamplesOfTheRange) {
    for (char const* file : {"ramp_s16.wav", "h264_pcm.mov"}) {
        Factories f;
        auto reader = f.audio.Reader(vt::Clip(file, 1.0, 2.5));
        ASSERT_NE(reader, nullptr);
        vt::Samples_t const blocks = vt::ReadAll(*reader);
        ASSERT_FALSE(blocks.empty());
        EXPECT_EQ(vt::SampleCount(blocks), 72000) << file;
        EXPECT_DOUBLE_EQ(blocks.front()->TimeStamp(), 0.0) << file;
        EXPECT_EQ(vt::FirstRampIndex(*blocks.front()), 48000) << file;
    }
}

// Two 2 s MPEG-TS files joined byte-wise read as one clip of 4 s, as the ffmpeg CLI reads them:
// its 100 pictures in order, one frame apart, and every audio sample it decodes, in time order.
TEST(JoinedClip, ReadsAsOneTimeLineAcrossTheBreak) {
    Factories f;
    auto clip = vt::Clip("joined.ts", 0.0, 4.1);
    auto video = f.video.Reader(clip);
    vt::Samples_t const frames = vt::ReadAll(*video);
    ASSERT_EQ(static_cast<int>(frames.size()), vt::ProbeVideoFrames("joined.ts"));
    ASSERT_EQ(frames.size(), 100u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(vt::FrameIndex(*frames[i]), static_cast<int>(i));
        if (i > 0) EXPECT_NEAR(frames[i]->TimeStamp() - frames[i - 1]->TimeStamp(), 0.04, 1e-3) << i;
    }
    auto audio = f.audio.Reader(clip);
    vt::Samples_t const blocks = vt::ReadAll(*audio);
    ASSERT_FALSE(blocks.empty());
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        ASSERT_GT(blocks[i]->TimeStamp(), blocks[i - 1]->TimeStamp()) << i;
    }
    // Every sample the CLI decodes, also where the parts' audio overlaps in time at the break.
    EXPECT_EQ(vt::SampleCount(blocks), vt::CliAudioSamples("joined.ts"));
}

// A seek by the joined time line lands where reading through shows that time, on either side
// of the break, forwards and back, also as a fresh reader's first move (the stamps after the
// break repeat those before it: by them, 3 s is nowhere and 1 s is in both parts).
TEST(JoinedClip, SeeksLandOnTheJoinedTimeLine) {
    Factories f;
    auto clip = vt::Clip("joined.ts", 0.0, 4.1);
    vt::Samples_t const all = vt::ReadAll(*f.video.Reader(clip));
    ASSERT_EQ(all.size(), 100u);
    auto reader = f.video.Reader(clip);
    for (double const t : {3.0, 2.5, 1.0, 3.9, 2.02, 0.3, 2.7}) {
        std::size_t showing = 0;
        while (showing + 1 < all.size() && all[showing + 1]->TimeStamp() <= t + 1e-6) ++showing;
        reader->Seek(t);
        vt::Samples_t const frames = vt::ReadAll(*reader, 2);
        ASSERT_EQ(frames.size(), 2u) << t;
        EXPECT_EQ(vt::FrameIndex(*frames[0]), vt::FrameIndex(*all[showing])) << t;
        EXPECT_EQ(vt::FrameIndex(*frames[1]), vt::FrameIndex(*all[showing + 1])) << t;
        EXPECT_NEAR(frames[0]->TimeStamp(), t, 1e-6) << t;
    }
}

// Two MPEG-TS files of other picture sizes joined byte-wise: a clip across the join gives the
// pictures the ffmpeg CLI decodes for its times, from the one showing at its start, in order,
// each at its own part's size (its planes' byte count, as the CLI's rawvideo rows give it, the
// CLI's output left unscaled). The CLI's own cuts agree where they decode through the join (its
// trim filter and its -ss/-to after the input give the same pictures but the one showing at the
// start, which began before it); only its seek before the input, by the repeated stamps, finds
// nothing past the join.
TEST(JoinedClip, ClipsAcrossTheJoinGiveTheCliPicturesAtTheirPartsSizes) {
    std::string const file = "corpus/concat_sizes.ts";
    std::istringstream rows(vt::RunCommand("ffmpeg -v error -nostdin -reinit_filter 0 -i '" + vt::MediaPath(file) +
                                           "' -map 0:v:0 -map 0:a:0 -fps_mode passthrough -enc_time_base:v -1"
                                           " -c:v rawvideo -f framemd5 -"));
    // Each picture's time (the stream's 1/90000, on the time line of the file's first stream, as
    // the library's) and bytes.
    std::vector<std::pair<double, long>> cli;
    for (std::string row; std::getline(rows, row);) {
        if (row.empty() || row[0] == '#') continue;
        std::istringstream fields(row);
        std::vector<std::string> field(5);
        for (auto& value : field) std::getline(fields, value, ',');
        if (std::stoi(field[0]) != 0) continue;  // the audio, mapped for the same time line
        cli.emplace_back(std::stod(field[2]) / 90000.0, std::stol(field[4]));
    }
    ASSERT_EQ(cli.size(), 100u);
    Factories f;
    for (auto [start, end] : {std::pair{2.0, 3.0}, std::pair{1.5, 2.5}, std::pair{0.5, 3.9}}) {
        std::vector<long> expected;
        for (std::size_t i = 0; i < cli.size(); ++i) {
            bool const showingAtStart = i + 1 < cli.size() && cli[i + 1].first > start + 1e-6;
            bool const inClip = cli[i].first < end && (cli[i].first >= start - 1e-6 || showingAtStart);
            if (inClip) expected.push_back(cli[i].second);
        }
        std::vector<long> got;
        for (auto const& frame : vt::ReadAll(*f.video.Reader(vt::Clip(file, start, end)))) {
            AVFrame const& picture = vt::FrameOf(*frame);
            got.push_back(picture.width * picture.height * 3 / 2);
        }
        EXPECT_EQ(got, expected) << "[" << start << ", " << end << ")";
    }
}

// Two MPEG-TS files joined byte-wise, the first with B-frames, the second without: the decoder
// keeps the first part's reordering delay into the second, and the two pictures it drains at the
// end come with FFmpeg's guesses two pictures back. Every picture comes, in order, each one frame
// after the one before (the CLI stamps those two at the time of the picture before them).
TEST(JoinedClip, APartWithoutBFramesAfterOneWithThemLosesNoPicture) {
    Factories f;
    auto const frames = vt::ReadAll(*f.video.Reader(vt::Clip("concat_bframes.ts", 0.0, 4.0)));
    ASSERT_EQ(frames.size(), 100u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(vt::FrameIndex(*frames[i]), static_cast<int>(i % 50));
        EXPECT_NEAR(frames[i]->TimeStamp(), 0.04 * static_cast<double>(i), 1e-3);
    }
}

// The audio and the video reader of one clip share its demuxer and start on matching content.
TEST(AudioVideoClip, BothReadersStartAtTheClipStart) {
    Factories f;
    auto clip = vt::Clip("h264_pcm.mov", 2.0, 3.0);
    auto video = f.video.Reader(clip);
    auto audio = f.audio.Reader(clip);
    EXPECT_EQ(f.manager->GetDemuxer(clip), f.manager->GetDemuxer(clip));
    auto frame = video->NextSample();
    auto block = audio->NextSample();
    ASSERT_TRUE(frame && block);
    EXPECT_EQ(vt::FrameIndex(*frame), 50);
    EXPECT_EQ(vt::FirstRampIndex(*block), (2 * 48000) % 65536);
    EXPECT_DOUBLE_EQ(frame->TimeStamp(), 0.0);
    EXPECT_DOUBLE_EQ(block->TimeStamp(), 0.0);
}

// ---- Seeks ----------------------------------------------------------------------------------------

// After a seek the first frame is the one showing at the target (decoded from the key frame
// before it, with an open GOP and B-frames), stamped at the target; seeking back gives the same
// frames again.
TEST(VideoSeek, FirstFrameIsTheOneAtTheTarget) {
    Factories f;
    double const start = 0.5;
    auto reader = f.video.Reader(vt::Clip("h264_longgop.mp4", start, 10.5));
    std::mt19937 random(4);
    std::uniform_real_distribution<double> target(0.0, 9.9);
    std::vector<std::pair<double, std::vector<int>>> seen;
    for (int i = 0; i < 20; ++i) {
        double const t = target(random);
        reader->Seek(t);
        vt::Samples_t const frames = vt::ReadAll(*reader, 3);
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(vt::FrameIndex(*frames[0]), static_cast<int>(std::floor((start + t) * 25 + 1e-9))) << t;
        EXPECT_NEAR(frames[0]->TimeStamp(), t, 1e-6);
        seen.emplace_back(t, vt::FrameIndices(frames));
    }
    for (auto const& [t, indices] : seen) {
        reader->Seek(t);
        EXPECT_EQ(vt::FrameIndices(vt::ReadAll(*reader, 3)), indices) << t;
    }
}

// ---- Broken input ---------------------------------------------------------------------------------

// Everything the video and the audio reader of one clip deliver.
std::pair<vt::Samples_t, vt::Samples_t> ReadClip(char const* file, double start, double end) {
    Factories f;
    auto clip = vt::Clip(file, start, end);
    auto video = f.video.Reader(clip);
    auto audio = f.audio.Reader(clip);
    vt::Samples_t frames = vt::ReadAll(*video);
    return {std::move(frames), vt::ReadAll(*audio)};
}

// A file cut short decodes what it holds, in order and at the frames' own times (a frame whose
// data is cut off may be missing), and ends cleanly; one whose index is missing reports the
// open failure on first use.
TEST(BrokenInput, TruncatedFilesEndCleanly) {
    {
        vt::LogCapture log;
        auto const [frames, blocks] = ReadClip("truncated_faststart.mp4", 0.0, 4.0);
        // The last video packet is cut off inside a NAL unit.
        EXPECT_GE(log.Count("SoftwareVideoDecodingStrategy_t::Decode ERROR ", base::system::LogLevel::Error), 1)
            << log.Dump();
        ASSERT_GT(frames.size(), 10u);
        EXPECT_LT(frames.size(), 100u);
        EXPECT_GT(vt::SampleCount(blocks), 0);
        EXPECT_EQ(vt::FrameIndex(*frames.front()), 0);
        for (std::size_t i = 1; i < frames.size(); ++i) {
            EXPECT_GT(vt::FrameIndex(*frames[i]), vt::FrameIndex(*frames[i - 1]));
            EXPECT_NEAR(frames[i]->TimeStamp(), vt::FrameIndex(*frames[i]) * 0.04, 1e-6);
        }
    }
    {
        vt::LogCapture log;
        Factories f;
        // The description is the good file's (the host read it before the file was cut).
        std::string const path = vt::MediaPath("truncated.mp4");
        auto broken = std::make_shared<video::EditableMedia_t>(
            std::make_unique<video::FileMetadata_t>(std::wstring(path.begin(), path.end()),
                                                    vt::FileMetadataOf("h264_aac.mp4")->VideoMetadata()->Clone(),
                                                    nullptr),
            0.0, 1.0, 1.0, 1.0, base::containers::optional<double>(), base::containers::optional<double>(),
            base::containers::optional<base::graphics::Size_t>());
        auto source = f.video.Reader(broken);
        ASSERT_NE(source, nullptr);
        EXPECT_THROW(source->NextSample(), video::ffmpeg::FfmpegErrorException_t);
        EXPECT_GE(log.Count("truncated.mp4", base::system::LogLevel::Error), 1) << log.Dump();
    }
}

// Garbage in the middle of a stream: what can be decoded comes out in time order, and the clip
// ends.
TEST(BrokenInput, DamagedStreamDecodesAroundTheDamage) {
    auto const [frames, blocks] = ReadClip("damaged.ts", 0.0, 3.0);
    EXPECT_GT(frames.size(), 40u);
    EXPECT_GT(vt::SampleCount(blocks), 48000);
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i]->TimeStamp(), frames[i - 1]->TimeStamp());
    EXPECT_GT(vt::FrameIndex(*frames.back()), 60);
}

}  // namespace
