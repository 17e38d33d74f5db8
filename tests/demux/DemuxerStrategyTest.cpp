// The strategies on real containers, built directly on a handle: routing to queues, seeks on
// containers that do not start at 0, reading to the end, and the read-ahead task.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
}

#include "DemuxTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestMedia.h"
#include "video/ffmpeg/DemuxerStrategy.h"
#include "video/metadata/AVFormatContextHandle.h"

namespace vff::test {
namespace {

using namespace video::ffmpeg;
using Clock = std::chrono::steady_clock;

// A strategy's shared parts: the handle, the container lock and the reader counts.
struct Parts_t {
    explicit Parts_t(std::string const& location)
        : handle(std::make_shared<AVFormatContextHandle_t>(location, AVFormatContextOptions_t{})),
          lock(std::make_shared<std::recursive_mutex>()),
          counts(std::make_shared<StreamReaderCounts_t>()) {}

    template <typename Strategy>
    std::unique_ptr<Strategy> Make() {
        return std::make_unique<Strategy>(handle, lock, counts);
    }

    std::shared_ptr<AVFormatContextHandle_t> handle;
    std::shared_ptr<std::recursive_mutex> lock;
    std::shared_ptr<StreamReaderCounts_t> counts;
};

// h264_aac.mp4, the packets it holds, and a strategy's parts with the video stream (and the
// audio stream, unless told otherwise) counted as read.
struct AudioVideo_t {
    explicit AudioVideo_t(bool readAudio = true) {
        parts.counts->Add(video);
        if (readAudio) parts.counts->Add(audio);
    }

    std::string const file = MediaPath("h264_aac.mp4");
    std::vector<Packet_t> const all = ContainerPackets(file);
    int const video = StreamOfKind(file, AVMEDIA_TYPE_VIDEO);
    int const audio = StreamOfKind(file, AVMEDIA_TYPE_AUDIO);
    Parts_t parts{file};
};

// Waits (up to 5 s) for a condition another thread makes true.
template <typename Condition>
bool Eventually(Condition condition) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::vector<Packet_t> Drain(DemuxerStrategyIntf_t& strategy, int stream) {
    std::vector<Packet_t> packets;
    while (auto packet = strategy.NextStreamPacket(stream)) packets.push_back(Describe(packet.get()));
    return packets;
}

// A file of joined parts: its audio as a strategy reading only the audio delivers it from the
// start, and strategies on it with a video and an audio reader.
struct Joined_t {
    explicit Joined_t(char const* name) : file(MediaPath(name)) {
        Parts_t through(file);
        through.counts->Add(audio);
        all = Drain(*through.Make<DemuxerStrategyGeneral_t>(), audio);
    }

    std::unique_ptr<DemuxerStrategyGeneral_t> WithBothReaders() const {
        Parts_t parts(file);
        parts.counts->Add(video);
        parts.counts->Add(audio);
        return parts.Make<DemuxerStrategyGeneral_t>();
    }

    std::vector<Packet_t> FirstAudio(std::size_t count) const {
        return std::vector<Packet_t>(all.begin(), all.begin() + static_cast<long>(count));
    }

    std::string const file;
    int const video = StreamOfKind(file, AVMEDIA_TYPE_VIDEO);
    int const audio = StreamOfKind(file, AVMEDIA_TYPE_AUDIO);
    std::vector<Packet_t> all;
};

// Indices the routing looks up without the lock and indices beyond them count alike.
TEST(StreamReaderCounts, CountReadersOfEveryIndexAlike) {
    for (int index : {0, 1, 63, 64, 1000, -1}) {
        StreamReaderCounts_t counts;
        EXPECT_EQ(counts.Count(index), 0u) << index;
        counts.Add(index);
        counts.Add(index);
        EXPECT_EQ(counts.Count(index), 2u) << index;
        EXPECT_TRUE(counts.Remove(index)) << index;
        EXPECT_EQ(counts.Count(index), 1u) << index;
        EXPECT_TRUE(counts.Any()) << index;
        EXPECT_TRUE(counts.Remove(index)) << index;
        EXPECT_FALSE(counts.Remove(index)) << index;
        EXPECT_EQ(counts.Count(index), 0u) << index;
        EXPECT_FALSE(counts.Any()) << index;
        EXPECT_EQ(counts.Count(index + 1), 0u) << index;
    }
}

TEST(DemuxerStrategy, EmptyReferencesAreRefused) {
    Parts_t parts(MediaPath("h264_aac.mp4"));
    std::shared_ptr<AVFormatContextHandle_t> noHandle;
    std::shared_ptr<std::recursive_mutex> noLock;
    std::shared_ptr<StreamReaderCounts_t> noCounts;
    EXPECT_THROW(DemuxerStrategyGeneral_t(noHandle, parts.lock, parts.counts), base::memory::bad_chk_shared_ptr);
    EXPECT_THROW(DemuxerStrategyGeneral_t(parts.handle, noLock, parts.counts), base::memory::bad_chk_shared_ptr);
    EXPECT_THROW(DemuxerStrategyGeneral_t(parts.handle, parts.lock, noCounts), base::memory::bad_chk_shared_ptr);
}

TEST(DemuxerStrategy, FreshStrategyKnowsOnlyStreamZeroAtTheStart) {
    Parts_t parts(MediaPath("h264_aac.mp4"));
    auto strategy = parts.Make<DemuxerStrategyGeneral_t>();
    EXPECT_EQ(strategy->StreamTime(0), 0.0);
    EXPECT_EQ(strategy->StreamTime(1), -1.0);
    EXPECT_EQ(strategy->StreamTime(7), -1.0);
}

// Requests for one stream queue the packets of the other read stream, in file order; that
// stream's requests are then served from its queue, and each stream's packets arrive exactly
// once, as the container holds them.
TEST(DemuxerStrategy, RoutesOtherStreamsPacketsToTheirQueues) {
    AudioVideo_t media;
    auto const& [all, video, audio] = std::tie(media.all, media.video, media.audio);
    auto strategy = media.parts.Make<DemuxerStrategyGeneral_t>();

    // Ask for the first ten video packets: the audio packets read meanwhile wait in their queue.
    std::size_t const asked = 10;
    std::vector<Packet_t> videoPackets;
    for (std::size_t i = 0; i < asked; ++i) videoPackets.push_back(Describe(strategy->NextStreamPacket(video).get()));
    std::size_t readSoFar = 0, videoSeen = 0;
    while (videoSeen < asked) videoSeen += all[readSoFar++].stream == video;
    auto const audioBefore = OfStream({all.begin(), all.begin() + static_cast<long>(readSoFar)}, audio);
    EXPECT_EQ(strategy->QueuedPackets(audio), audioBefore.size());
    ASSERT_FALSE(audioBefore.empty());

    // The next audio request takes the oldest queued packet without reading.
    auto first = strategy->NextStreamPacket(audio);
    EXPECT_EQ(Describe(first.get()), audioBefore.front());
    EXPECT_EQ(strategy->QueuedPackets(audio), audioBefore.size() - 1);
    EXPECT_DOUBLE_EQ(strategy->StreamTime(audio), audioBefore.front().time);

    auto restOfVideo = Drain(*strategy, video);
    videoPackets.insert(videoPackets.end(), restOfVideo.begin(), restOfVideo.end());
    auto audioPackets = Drain(*strategy, audio);
    audioPackets.insert(audioPackets.begin(), Describe(first.get()));
    EXPECT_TRUE(SameSequence(videoPackets, OfStream(all, video)));
    EXPECT_TRUE(SameSequence(audioPackets, OfStream(all, audio)));
    EXPECT_TRUE(strategy->EndOfInput());
    EXPECT_EQ(strategy->NextStreamPacket(video), nullptr);
}

TEST(DemuxerStrategy, StreamWithoutReaderReadsToTheEndAndQueuesNothing) {
    Parts_t parts(MediaPath("h264_aac.mp4"));
    auto strategy = parts.Make<DemuxerStrategyGeneral_t>();
    EXPECT_EQ(strategy->NextStreamPacket(0), nullptr);
    EXPECT_TRUE(strategy->EndOfInput());
    EXPECT_EQ(strategy->QueuedPackets(0), 0u);
    EXPECT_EQ(strategy->QueuedPackets(1), 0u);
    // Out-of-table indices are answered, never used to index anything.
    EXPECT_EQ(strategy->NextStreamPacket(-1), nullptr);
    EXPECT_EQ(strategy->NextStreamPacket(99), nullptr);
    strategy->ClearStreamQueue(99);
}

// Reading only video never queues audio: queued memory follows what is read.
TEST(DemuxerStrategy, ReadingOnlyVideoQueuesNoAudio) {
    AudioVideo_t media(false);
    int const video = media.video, audio = media.audio;
    auto strategy = media.parts.Make<DemuxerStrategyGeneral_t>();
    for (int i = 0; i < 50; ++i) ASSERT_NE(strategy->NextStreamPacket(video), nullptr);
    EXPECT_EQ(strategy->QueuedPackets(audio), 0u);
    EXPECT_EQ(strategy->QueuedPackets(video), 0u);
}

// A seek adds the container's start to the target, and packets come on the file's own time
// line, so an MPEG-TS (start about 1.4 s) seeks like the same content in MP4 (start 0).
TEST(DemuxerStrategy, SeekLandsOnTheFileTimeLineWhateverTheContainerStart) {
    double firstVideo[2] = {};
    char const* const files[2] = {"mpeg2_mp2.ts", "mpeg2_mp2.mp4"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(files[i]);
        std::string const file = MediaPath(files[i]);
        int const video = StreamOfKind(file, AVMEDIA_TYPE_VIDEO);
        Parts_t parts(file);
        parts.counts->Add(video);
        auto strategy = parts.Make<DemuxerStrategyGeneral_t>();
        strategy->NextStreamPacket(video);
        strategy->SeekStream(2.5);
        EXPECT_EQ(strategy->StreamTime(0), 2.5);
        auto packet = strategy->NextStreamPacket(video);
        ASSERT_NE(packet, nullptr);
        firstVideo[i] = packet->TimeStamp();
        // The key frame at or before 2.5 s (GOP 12 at 25 fps: at most 0.48 s before).
        EXPECT_LE(firstVideo[i], 2.5 + 1e-6);
        EXPECT_GE(firstVideo[i], 2.5 - 0.5);
        EXPECT_DOUBLE_EQ(strategy->StreamTime(video), firstVideo[i]);
    }
    EXPECT_NEAR(firstVideo[0], firstVideo[1], 0.002);
}

// Two MPEG-TS files joined byte-wise, whose audio overlaps at the join: the first audio packet
// after it is moved on to follow the last one before it. An audio reader displaced by the video
// reader's seek just after taking that packet reads on with the packets and the times it would
// have had without the seek.
TEST(DemuxerStrategy, ReaderDisplacedAtAJoinReadsOnWithTheJoinedTimes) {
    Joined_t const joined("joined.ts");
    auto const& [video, audio, all] = std::tie(joined.video, joined.audio, joined.all);
    std::size_t moved = 1;  // follows the one before by far less than a block (21 ms)
    while (moved < all.size() && all[moved].time - all[moved - 1].time > 0.001) ++moved;
    ASSERT_LT(moved + 8, all.size());
    auto strategy = joined.WithBothReaders();
    strategy->SeekStreamThrough(audio, 0.0);
    std::vector<Packet_t> got;
    while (got.size() <= moved) got.push_back(Describe(strategy->NextStreamPacket(audio).get()));
    strategy->SeekStreamThrough(video, 0.5);
    while (got.size() < moved + 8) got.push_back(Describe(strategy->NextStreamPacket(audio).get()));
    EXPECT_TRUE(SameSequence(got, joined.FirstAudio(moved + 8)));
}

// Two MPEG-TS files joined byte-wise whose audio and video end at different times (the audio's
// break would give the join an offset 16 ms larger): the join's offset is the one the video's
// break gives in a reading from the start. An audio reader
// displaced anywhere before the join by the video reader's seek past it (the container then goes
// back for the audio to a place after the video's last packet before the join, so only the audio
// meets the break) reads on with the times of a reading from the start.
TEST(DemuxerStrategy, ReaderDisplacedBeforeAJoinReadsOnWithTheJoinedTimes) {
    Joined_t const joined("corpus/concat.ts");
    auto const& [video, audio, all] = std::tie(joined.video, joined.audio, joined.all);
    std::size_t join = 1;  // the first packet of the second part: it overlaps the one before
    while (join < all.size() && all[join].time - all[join - 1].time > 0.020) ++join;
    ASSERT_LT(join + 4, all.size());
    ASSERT_GE(join, 12u);
    for (double const videoTarget : {2.02, 3.1}) {
        for (std::size_t taken = join - 12; taken < join; ++taken) {
            SCOPED_TRACE("video sought to " + std::to_string(videoTarget) + ", audio displaced after " +
                         std::to_string(taken) + " packets");
            auto strategy = joined.WithBothReaders();
            strategy->SeekStreamThrough(audio, 0.0);
            std::vector<Packet_t> got;
            while (got.size() < taken) got.push_back(Describe(strategy->NextStreamPacket(audio).get()));
            strategy->SeekStreamThrough(video, videoTarget);
            ASSERT_NE(strategy->NextStreamPacket(video), nullptr);
            while (got.size() < join + 4) got.push_back(Describe(strategy->NextStreamPacket(audio).get()));
            ASSERT_TRUE(SameSequence(got, joined.FirstAudio(join + 4)));
        }
    }
}

// A seek into a byte-wise joined MPEG-TS (two 2 s parts, container start about 1.47 s, key
// frames at 0.01, 1.01, 2.01 and 3.01 s) lands in the part that holds the target on the file's
// time line: on the last key frame at or before it, with the audio from about there.
TEST(DemuxerStrategy, SeekInAJoinedFileLandsInThePartThatHoldsTheTarget) {
    Joined_t const joined("corpus/concat.ts");
    struct Case {
        double target;
        double keyFrame;
    } const cases[] = {{0.3, 0.01}, {0.5, 0.01}, {1.0, 0.01}, {1.5, 1.01}, {1.9, 1.01}, {2.5, 2.01}, {3.1, 3.01}};
    for (auto const [target, keyFrame] : cases) {
        SCOPED_TRACE("seek to " + std::to_string(target));
        auto strategy = joined.WithBothReaders();
        strategy->SeekStream(target);
        auto picture = strategy->NextStreamPacket(joined.video);
        auto block = strategy->NextStreamPacket(joined.audio);
        ASSERT_NE(picture, nullptr);
        ASSERT_NE(block, nullptr);
        EXPECT_NEAR(picture->TimeStamp(), keyFrame, 0.005);
        EXPECT_LE(block->TimeStamp(), target + 0.05);
        EXPECT_GE(block->TimeStamp(), keyFrame - 0.1);
    }
}

// A seek empties every queue and lifts the end of input; no packet read before the seek is
// handed out after it.
TEST(DemuxerStrategy, SeekEmptiesQueuesAndLiftsTheEnd) {
    AudioVideo_t media;
    int const video = media.video, audio = media.audio;
    auto strategy = media.parts.Make<DemuxerStrategyGeneral_t>();
    Drain(*strategy, video);
    ASSERT_TRUE(strategy->EndOfInput());
    ASSERT_GT(strategy->QueuedPackets(audio), 0u);

    strategy->SeekStream(1.0);
    EXPECT_FALSE(strategy->EndOfInput());
    EXPECT_EQ(strategy->QueuedPackets(audio), 0u);
    auto packet = strategy->NextStreamPacket(audio);
    ASSERT_NE(packet, nullptr);
    EXPECT_NEAR(packet->TimeStamp(), 1.0, 0.6);
    EXPECT_EQ(strategy->StreamTime(video), 1.0);
}

// The seek target is truncated to whole microseconds, and a failed seek is logged with it. On
// a format that does its own input (an image sequence) a failed seek changes nothing.
TEST(DemuxerStrategy, FailedSeekOnImageSequenceIsLoggedAndChangesNothing) {
    Parts_t parts(MediaPath("seq/img%03d.png"));
    parts.counts->Add(0);
    auto strategy = parts.Make<DemuxerStrategyGeneral_t>();
    auto first = strategy->NextStreamPacket(0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(strategy->NextStreamPacket(0), nullptr);
    LogCapture log;
    strategy->SeekStream(12.9999999);  // beyond the last of 300 pictures at 25 fps
    EXPECT_EQ(log.Count("DemuxerStrategyGeneral_t::SeekStream failed: 13.000000 => 12999999  file: " +
                        MediaPath("seq/img%03d.png"),
                        base::system::LogLevel::Failure),
              1)
        << log.Dump();
    EXPECT_DOUBLE_EQ(strategy->StreamTime(0), 0.04);
    auto third = strategy->NextStreamPacket(0);
    ASSERT_NE(third, nullptr);
    EXPECT_DOUBLE_EQ(third->TimeStamp(), 0.08);
}

// ---- the read-ahead strategy ----

TEST(DemuxerStrategyRemoteStream, StartsOneReaderTaskOnFirstDemand) {
    Parts_t parts(MediaPath("seq/img%03d.png"));
    parts.counts->Add(0);
    auto strategy = parts.Make<DemuxerStrategyRemoteStream_t>();
    EXPECT_EQ(strategy->ReaderTasksStarted(), 0u);
    ASSERT_NE(strategy->NextStreamPacket(0), nullptr);
    ASSERT_NE(strategy->NextStreamPacket(0), nullptr);
    EXPECT_EQ(strategy->ReaderTasksStarted(), 1u);
}

// The task reads every stream ahead, whether or not their readers ask; at the end every
// request drains its queue and then gets nothing at once, without a new task.
TEST(DemuxerStrategyRemoteStream, ReadsAheadForOtherStreamsUntilTheEnd) {
    AudioVideo_t media;
    auto const& [all, video, audio] = std::tie(media.all, media.video, media.audio);
    auto strategy = media.parts.Make<DemuxerStrategyRemoteStream_t>();

    auto firstVideo = strategy->NextStreamPacket(video);
    ASSERT_TRUE(Eventually([&] { return strategy->EndOfInput(); }));
    EXPECT_EQ(strategy->QueuedPackets(audio), OfStream(all, audio).size());

    EXPECT_TRUE(SameSequence(Drain(*strategy, audio), OfStream(all, audio)));
    auto videoPackets = Drain(*strategy, video);
    videoPackets.insert(videoPackets.begin(), Describe(firstVideo.get()));
    EXPECT_TRUE(SameSequence(videoPackets, OfStream(all, video)));
    EXPECT_EQ(strategy->NextStreamPacket(audio), nullptr);
    EXPECT_EQ(strategy->ReaderTasksStarted(), 1u);
}

// An image sequence is local and seekable: after its end a seek makes it deliver again (a
// second clip of the same still or sequence), the reader task reading again.
TEST(DemuxerStrategyRemoteStream, ImageSequenceDeliversAgainAfterASeek) {
    Parts_t parts(MediaPath("seq/img%03d.png"));
    parts.counts->Add(0);
    auto strategy = parts.Make<DemuxerStrategyRemoteStream_t>();
    auto firstPass = Drain(*strategy, 0);
    ASSERT_EQ(firstPass.size(), 300u);
    for (std::size_t i = 0; i < firstPass.size(); ++i) ASSERT_NEAR(firstPass[i].time, i * 0.04, 1e-9);

    strategy->SeekStream(0.0);
    EXPECT_TRUE(SameSequence(Drain(*strategy, 0), firstPass));
    strategy->SeekStream(4.0);
    auto packet = strategy->NextStreamPacket(0);
    ASSERT_NE(packet, nullptr);
    EXPECT_NEAR(packet->TimeStamp(), 4.0, 1e-9);
    // A task still finishing when the seek lifts the end goes on reading; otherwise a new one
    // starts: at most one per pass.
    EXPECT_LE(strategy->ReaderTasksStarted(), 3u);
}

// Destruction while the task reads ahead returns after the read in progress.
TEST(DemuxerStrategyRemoteStream, DestructionStopsTheReaderTask) {
    Parts_t parts(MediaPath("seq/img%03d.png"));
    parts.counts->Add(0);
    auto strategy = parts.Make<DemuxerStrategyRemoteStream_t>();
    ASSERT_NE(strategy->NextStreamPacket(0), nullptr);
    auto start = Clock::now();
    strategy.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    // The handle is usable again by others afterwards.
    EXPECT_FALSE(parts.handle->Aborted());
}

}  // namespace
}  // namespace vff::test
