// The clip readers on a synthetic stream whose packets and samples say which they are: trim at
// both ends, seek with pre-roll, the drain at the end with delayed frames, refused packets,
// a container moved back by another reader, and when the strategy is asked for what.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "Fakes.h"
#include "support/LogCapture.h"
#include "video/pipeline/SampleReader.h"

namespace {

using vff::test::FakeAudioBlock;
using vff::test::FakeFrame;
using vff::test::FakeStrategy;
using vff::test::FakeStream;
using vff::test::ReadAll;
using video::AudioFormat_t;

constexpr double kNear = 1e-9;

std::shared_ptr<FakeStream> Stream(FakeStream stream) {
    return std::make_shared<FakeStream>(std::move(stream));
}

std::unique_ptr<video::PrerollableSampleReader_t> VideoReader(std::shared_ptr<FakeStream> const& stream,
                                                              double start, double end) {
    return std::make_unique<video::PrerollableSampleReader_t>(std::make_unique<FakeStrategy>(stream), start,
                                                              end, "video");
}

std::unique_ptr<video::SampleReader_t> AudioReader(std::shared_ptr<FakeStream> const& stream, double start,
                                                   double end) {
    return std::make_unique<video::SampleReader_t>(std::make_unique<FakeStrategy>(stream), start, end, "");
}

std::vector<int> Indices(std::vector<std::shared_ptr<video::MediaSampleIntf_t>> const& frames) {
    std::vector<int> indices;
    for (auto const& frame : frames) indices.push_back(dynamic_cast<FakeFrame&>(*frame).index);
    return indices;
}

std::vector<int> Range(int first, int last) {
    std::vector<int> range;
    for (int i = first; i <= last; ++i) range.push_back(i);
    return range;
}

// What a run of audio blocks holds: the file sample index of every sample, in order, and
// whether each block begins where the previous one ended.
struct AudioRun {
    std::vector<long> indices;
    double firstTime = 0.0;
    bool contiguous = true;
    bool channelsAgree = true;  // channel 1 carries the negation of channel 0 (planes shifted alike)
};

AudioRun Summarise(std::vector<std::shared_ptr<video::MediaSampleIntf_t>> const& blocks,
                   AudioFormat_t format) {
    AudioRun run;
    double expectedTime = blocks.empty() ? 0.0 : blocks[0]->TimeStamp();
    run.firstTime = expectedTime;
    for (auto const& sample : blocks) {
        auto& block = dynamic_cast<FakeAudioBlock&>(*sample);
        run.contiguous = run.contiguous && std::abs(block.TimeStamp() - expectedTime) < kNear &&
                         std::abs(block.Duration() - block.Samples() / 48000.0) < kNear;
        expectedTime = block.TimeStamp() + block.Duration();
        for (int i = 0; i < block.Samples(); ++i) {
            long long const raw = block.Raw(0, i);
            long long const negated = format == AudioFormat_t::S16 ? static_cast<std::int16_t>(-raw) : -raw;
            run.channelsAgree = run.channelsAgree && block.Raw(1, i) == negated;
            run.indices.push_back(format == AudioFormat_t::S16 ? raw + 32768 : raw);
        }
    }
    return run;
}

// Indices first..first+count-1 as the format stores them (S16 wraps at 65536).
testing::AssertionResult HoldsSamples(AudioRun const& run, long first, long count, AudioFormat_t format) {
    if (static_cast<long>(run.indices.size()) != count)
        return testing::AssertionFailure() << run.indices.size() << " samples instead of " << count;
    long const modulus = format == AudioFormat_t::S16 ? 65536 : (1L << 40);
    for (long i = 0; i < count; ++i)
        if (run.indices[i] != (first + i) % modulus)
            return testing::AssertionFailure() << "sample " << i << " holds index " << run.indices[i]
                                               << " instead of " << (first + i) % modulus;
    return testing::AssertionSuccess();
}

// ---- video -----------------------------------------------------------------------------

struct TrimCase {
    char const* name;
    double start, end;
    int decoderDelay;  // pictures held by the decoder, as FFmpeg's frame threads do
    int first, last;   // frame indices delivered
};
void PrintTo(TrimCase const& c, std::ostream* os) { *os << c.name; }

class VideoTrim : public testing::TestWithParam<TrimCase> {};

TEST_P(VideoTrim, DeliversExactlyTheFramesOfTheClipOnItsTimeLine) {
    TrimCase const& c = GetParam();
    auto stream = Stream(FakeStream::Video(100, c.decoderDelay));
    auto reader = VideoReader(stream, c.start, c.end);
    EXPECT_EQ(reader->StartTime(), 0.0);
    EXPECT_DOUBLE_EQ(reader->EndTime(), c.end - c.start);

    auto frames = ReadAll(*reader);
    ASSERT_EQ(Indices(frames), Range(c.first, c.last));
    for (auto const& frame : frames) {
        int const index = dynamic_cast<FakeFrame&>(*frame).index;
        EXPECT_NEAR(frame->TimeStamp(), index * 0.04 - c.start, kNear) << index;
        EXPECT_NEAR(frame->Duration(), 0.04, kNear) << index;
    }
    EXPECT_FALSE(reader->NextSample());  // the end stays the end
    EXPECT_EQ(stream->decodesAfterDrain, 0);
}

INSTANTIATE_TEST_SUITE_P(Clips, VideoTrim,
                         testing::Values(TrimCase{"MidFile", 1.0, 2.5, 0, 25, 62},
                                         TrimCase{"MidFileFrameThreads", 1.0, 2.5, 15, 25, 62},
                                         TrimCase{"PastTheEndDrainsEveryHeldFrame", 3.0, 10.0, 15, 75, 99},
                                         TrimCase{"WholeFile", 0.0, 4.0, 3, 0, 99}),
                         [](testing::TestParamInfo<TrimCase> const& info) {
                             return std::string(info.param.name);
                         });

TEST(VideoTrim, FirstFrameOfAClipStartingBetweenFrameTimesIsStampedAtZero) {
    auto reader = VideoReader(Stream(FakeStream::Video()), 1.01, 2.5);
    auto first = reader->NextSample();
    ASSERT_TRUE(first);
    EXPECT_EQ(dynamic_cast<FakeFrame&>(*first).index, 25);  // the picture showing at 1.01
    EXPECT_NEAR(first->TimeStamp(), 0.0, kNear);
    EXPECT_NEAR(first->Duration(), 0.03, kNear);
}

struct SeekCase {
    double target;  // clip time
    int first;      // first frame delivered
    double time, duration;
};

TEST(VideoSeek, PreRollsFromTheKeyFrameToThePictureAtTheTarget) {
    SeekCase const cases[] = {{0.4, 35, 0.4, 0.04},
                              {0.41, 35, 0.41, 0.03},
                              {0.0, 25, 0.0, 0.04},
                              {1.47, 61, 1.47, 0.01},
                              {0.96, 49, 0.96, 0.04}};
    auto stream = Stream(FakeStream::Video(100, 15));
    auto reader = VideoReader(stream, 1.0, 2.5);
    ASSERT_TRUE(reader->NextSample());
    for (SeekCase const& c : cases) {
        SCOPED_TRACE(c.target);
        reader->Seek(c.target);
        EXPECT_NEAR(reader->CurrentTime(), c.target, kNear);
        auto frames = ReadAll(*reader);
        ASSERT_EQ(Indices(frames), Range(c.first, 62));
        EXPECT_NEAR(frames[0]->TimeStamp(), c.time, kNear);
        EXPECT_NEAR(frames[0]->Duration(), c.duration, kNear);
        EXPECT_NEAR(frames[1]->TimeStamp(), (c.first + 1) * 0.04 - 1.0, kNear);
    }
    EXPECT_EQ(stream->readersMade, 1);  // one packet reader for the reader's whole life
    EXPECT_EQ(stream->decodersMade, 1);
    EXPECT_EQ(stream->decodesAfterDrain, 0);  // every drain was flushed before decoding again

    auto beyond = VideoReader(stream, 1.0, 10.0);
    beyond->Seek(5.0);  // past the stream's last frame (3.96 s): nothing shows there
    EXPECT_FALSE(beyond->NextSample());
}

// Seeks that land after the target (past the key frame before it for video, after the target's
// block for audio) are repeated from further back until the target's picture or sample comes.
TEST(SeekLandingLate, IsRepeatedFromFurtherBack) {
    auto video = Stream(FakeStream::Video(100, 3));
    video->seekOvershoot = 1;
    auto videoReader = VideoReader(video, 1.0, 2.5);
    for (auto [target, first] : {std::pair{0.4, 35}, std::pair{0.0, 25}, std::pair{1.0, 50}}) {
        videoReader->Seek(target);
        EXPECT_EQ(Indices(ReadAll(*videoReader)), Range(first, 62)) << target;
    }

    auto audio = Stream(FakeStream::Audio(AudioFormat_t::S16));
    audio->seekOvershoot = 2;
    auto audioReader = AudioReader(audio, 1.0, 2.5);
    audioReader->Seek(0.4);
    AudioRun const run = Summarise(ReadAll(*audioReader), AudioFormat_t::S16);
    EXPECT_TRUE(HoldsSamples(run, 67200, 120000 - 67200, AudioFormat_t::S16));
    EXPECT_NEAR(run.firstTime, 0.4, kNear);
}

// Near the end a late landing leaves only the stream's last pictures, all after the target, and
// the stream ends before the window fills: the end of the stream must not settle for them.
TEST(SeekLandingLate, NearTheEndIsRepeatedFromFurtherBack) {
    for (int delay : {0, 2}) {
        SCOPED_TRACE(delay);
        auto stream = Stream(FakeStream::Video(100, delay));
        stream->gop = 1;  // every picture a key frame (Motion JPEG, DV)
        stream->seekOvershoot = 1;
        auto reader = VideoReader(stream, 1.0, 10.0);
        reader->Seek(2.93);  // in picture 98 (3.92 to 3.96 s of the file)
        auto frames = ReadAll(*reader);
        EXPECT_EQ(Indices(frames), Range(98, 99));
        ASSERT_FALSE(frames.empty());
        EXPECT_NEAR(frames[0]->TimeStamp(), 2.93, kNear);
    }
}

TEST(VideoSeek, CurrentTimeIsTheTimeOfTheNextFrame) {
    auto reader = VideoReader(Stream(FakeStream::Video(100, 3)), 1.0, 2.5);
    EXPECT_EQ(reader->CurrentTime(), 0.0);
    reader->Seek(0.4);
    ASSERT_TRUE(reader->NextSample());
    EXPECT_NEAR(reader->CurrentTime(), 0.44, kNear);
    reader->Flush();  // drops nothing for good: reading resumes at the next frame
    auto next = reader->NextSample();
    ASSERT_TRUE(next);
    EXPECT_EQ(dynamic_cast<FakeFrame&>(*next).index, 36);
}

// ---- audio -----------------------------------------------------------------------------

class AudioTrim : public testing::TestWithParam<AudioFormat_t> {};

TEST_P(AudioTrim, CutsTheClipAtTheExactSamples) {
    AudioFormat_t const format = GetParam();
    struct {
        double start, end;
        long first, count;
    } const clips[] = {
        {1.0, 2.5, 48000, 72000}, {1.0 / 3, 0.5, 16000, 8000}, {3.0, 10.0, 144000, 188 * 1024 - 144000}};
    for (auto const& clip : clips) {
        SCOPED_TRACE(clip.start);
        auto stream = Stream(FakeStream::Audio(format));
        auto reader = AudioReader(stream, clip.start, clip.end);
        AudioRun const run = Summarise(ReadAll(*reader), format);
        EXPECT_TRUE(HoldsSamples(run, clip.first, clip.count, format));
        EXPECT_NEAR(run.firstTime, 0.0, kNear);
        EXPECT_TRUE(run.contiguous);
        EXPECT_TRUE(run.channelsAgree);
    }
}

TEST_P(AudioTrim, SeekStartsAtTheTargetSample) {
    AudioFormat_t const format = GetParam();
    auto reader = AudioReader(Stream(FakeStream::Audio(format)), 1.0, 2.5);
    for (double target : {0.4, 1.0 / 3, 0.0, 1.4999}) {
        SCOPED_TRACE(target);
        reader->Seek(target);
        long const first = 48000 + std::lround(target * 48000);
        AudioRun const run = Summarise(ReadAll(*reader), format);
        EXPECT_TRUE(HoldsSamples(run, first, 120000 - first, format));
        EXPECT_NEAR(run.firstTime, (first - 48000) / 48000.0, kNear);
        EXPECT_TRUE(run.contiguous);
    }
}

// Two files joined byte-wise whose audio overlaps at the join: from block 50 on the stamps go
// back by one block or more, to or before the start of the block before. Every block is new and
// comes out whole and in order, stamped at the start of the one before at the earliest, as the
// ffmpeg CLI's output stamps them.
TEST(AudioReader, BlocksStampedBackAtAJoinAllComeOutInOrder) {
    for (double back : {1.0, 1.25, 2.0}) {  // in blocks
        SCOPED_TRACE(back);
        auto stream = Stream(FakeStream::Audio(AudioFormat_t::S32Planar));
        stream->stepBackAt = 50;
        stream->stepBack = back * stream->packetDuration;
        auto const blocks = ReadAll(*AudioReader(stream, 0.0, 10.0));
        EXPECT_TRUE(HoldsSamples(Summarise(blocks, AudioFormat_t::S32Planar), 0, stream->packets * 1024L,
                                 AudioFormat_t::S32Planar));
        double previous = 0.0;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            previous = std::max(previous, stream->Stamp(static_cast<int>(i)));
            EXPECT_NEAR(blocks[i]->TimeStamp(), previous, kNear) << "block " << i;
        }
    }
}

// A reader that ends on a block at or past the clip's end has read to the end, though the blocks
// before it stop short (a hole in the audio reaches past the end); one whose stream ends short
// stops where its last block ends. Packets from 20 on (0.43 s) lie 2 s later, or are missing.
TEST(AudioReader, CurrentTimeAtTheEndTellsAHoleFromAnEarlyEnd) {
    struct Case {
        int packets;
        double expected;  // CurrentTime once the clip [0, 1) is read
    };
    for (Case c : {Case{188, 1.0}, Case{20, 20 * 1024.0 / 48000}}) {
        SCOPED_TRACE(c.packets);
        auto stream = Stream(FakeStream::Audio(AudioFormat_t::S16, c.packets));
        stream->stepBackAt = 20;
        stream->stepBack = -2.0;
        auto reader = AudioReader(stream, 0.0, 1.0);
        EXPECT_EQ(ReadAll(*reader).size(), 20u);
        EXPECT_NEAR(reader->CurrentTime(), c.expected, kNear);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, AudioTrim, testing::Values(AudioFormat_t::S16, AudioFormat_t::S32Planar),
                         [](testing::TestParamInfo<AudioFormat_t> const& info) {
                             return std::string(info.param == AudioFormat_t::S16 ? "Interleaved" : "Planar");
                         });

// ---- both ------------------------------------------------------------------------------

TEST(SampleReader, ARefusedPacketIsLoggedAndSkipped) {
    vff::test::LogCapture log;
    auto video = Stream(FakeStream::Video(100, 3));
    video->corrupt = {40};
    auto frames = Indices(ReadAll(*VideoReader(video, 1.0, 2.5)));
    std::vector<int> expected = Range(25, 62);
    std::erase(expected, 40);
    EXPECT_EQ(frames, expected);

    auto audio = Stream(FakeStream::Audio(AudioFormat_t::S16));
    audio->corrupt = {50};
    auto blocks = ReadAll(*AudioReader(audio, 1.0, 2.5));
    EXPECT_EQ(Summarise(blocks, AudioFormat_t::S16).indices.size(), 72000u - 1024u);
    EXPECT_EQ(log.Count("skipped a packet the decoder refused", base::system::LogLevel::Failure), 2)
        << log.Dump();
    EXPECT_EQ(log.Count("video: "), 1) << "the reader's name labels its lines";
}

// The audio packets that come again are skipped by the decoder, which knows them (as the
// library's do); the reader loses nothing around them.
TEST(SampleReader, DropsWhatComesAgainWhenAnotherReaderMovesTheContainerBack) {
    auto video = Stream(FakeStream::Video(100, 3));
    auto videoReader = VideoReader(video, 0.0, 4.0);
    auto audio = Stream(FakeStream::Audio(AudioFormat_t::S32Planar));
    auto audioReader = AudioReader(audio, 0.0, 4.0);
    std::vector<std::shared_ptr<video::MediaSampleIntf_t>> frames, blocks;
    for (int i = 0; i < 41; ++i) frames.push_back(videoReader->NextSample());
    for (int i = 0; i < 60; ++i) blocks.push_back(audioReader->NextSample());
    video->SeekTo(1.0);  // the clip's other reader seeks the shared container back
    audio->SeekTo(0.5);
    for (auto& frame : ReadAll(*videoReader)) frames.push_back(frame);
    for (auto& block : ReadAll(*audioReader)) blocks.push_back(block);

    EXPECT_EQ(Indices(frames), Range(0, 99));
    AudioRun const run = Summarise(blocks, AudioFormat_t::S32Planar);
    EXPECT_TRUE(HoldsSamples(run, 0, 4 * 48000, AudioFormat_t::S32Planar));
    EXPECT_TRUE(run.contiguous);
}

// The other reader's seek restarts the packets at key frame 24 while this reader pre-rolls to
// frame 35 or after it delivered frames up to about 45; the decoder pushes out a held picture
// from before the restart, ahead of frames that come again only after it. Either way every frame
// arrives once, in order.
TEST(SampleReader, KeepsFramesInOrderWhenARestartPushesOutALaterPicture) {
    for (int restartAt : {30, 50}) {
        SCOPED_TRACE(restartAt);
        auto video = Stream(FakeStream::Video(100, 4));
        video->bumpOnRestart = true;
        bool restarted = false;
        video->beforeRead = [&](FakeStream& stream) {
            if (!restarted && stream.position == restartAt) {
                restarted = true;
                stream.SeekTo(1.0);
            }
        };
        auto reader = VideoReader(video, 1.0, 2.5);
        reader->Seek(0.4);
        EXPECT_EQ(Indices(ReadAll(*reader)), Range(35, 62));
        EXPECT_TRUE(restarted);
    }
}

TEST(SampleReader, TakesOnePacketReaderAndDecoderOnFirstUse) {
    auto stream = Stream(FakeStream::Video(100, 3));
    auto reader = VideoReader(stream, 1.0, 2.5);
    reader->Seek(0.5);
    EXPECT_EQ(stream->readersMade, 0);  // nothing is opened before a sample is asked for
    ASSERT_TRUE(reader->NextSample());
    reader->Seek(0.2);
    reader->Flush();
    ASSERT_TRUE(reader->NextSample());
    EXPECT_EQ(stream->readersMade, 1);
    EXPECT_EQ(stream->decodersMade, 1);
    EXPECT_EQ(stream->maxLiveReaders, 1);
    EXPECT_EQ(stream->seeks, 2);  // Seek followed by Flush seeks once
}

TEST(SampleReader, AnEmptyClipDeliversNothingAndOpensNothing) {
    for (auto [start, end] : {std::pair{2.0, 2.0}, std::pair{3.0, 1.0}, std::pair{std::nan(""), 1.0}}) {
        auto stream = Stream(FakeStream::Video());
        auto reader = VideoReader(stream, start, end);
        EXPECT_EQ(reader->EndTime(), 0.0);
        EXPECT_FALSE(reader->NextSample());
        EXPECT_EQ(stream->readersMade, 0);
    }
}

}  // namespace
