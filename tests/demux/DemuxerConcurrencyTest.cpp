// Demuxers used from several threads at once (also run under ThreadSanitizer): readers of one
// container on two threads, seeks crossing reads, readers coming and going, the read-ahead
// task's wake-ups, the manager from several threads, and closing a demuxer whose task is
// blocked on a stalled server.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <chrono>
#include <map>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
}

#include "DemuxTestSupport.h"
#include "support/HttpServer.h"
#include "support/TestMedia.h"
#include "video/ffmpeg/ContextSharingEditableMedia.h"
#include "video/ffmpeg/DemuxerManager.h"
#include "video/metadata/AVFormatContextHandle.h"
#include "video/metadata/RawMovieMetaDataProvider.h"

namespace vff::test {
namespace {

using namespace video::ffmpeg;
using Clock = std::chrono::steady_clock;
using Reader_t = std::unique_ptr<Demuxer_t::StreamReader_t>;

// Splits a delivered sequence where it stops following the container's order (a seek), and
// checks that every piece is a run of consecutive packets of the reference.
void ExpectRunsOf(std::vector<Packet_t> const& got, std::vector<Packet_t> const& reference) {
    std::map<std::pair<double, int>, std::size_t> position;
    for (std::size_t i = 0; i < reference.size(); ++i) position[{reference[i].time, reference[i].size}] = i;
    std::size_t previous = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        auto found = position.find({got[i].time, got[i].size});
        ASSERT_NE(found, position.end()) << "unknown packet " << got[i];
        bool continues = i > 0 && found->second == previous + 1;
        // A new run starts only at a seek's landing point (the key frame at or before 2 s).
        if (i > 0 && !continues) EXPECT_LE(got[i].time, 2.0 + 1e-6) << "stray packet " << got[i] << " at " << i;
        previous = found->second;
    }
}

struct TwoReaders_t {
    std::vector<Packet_t> video;
    std::vector<Packet_t> audio;
};

// The audio and the video reader of one demuxer read the whole file on two threads.
TwoReaders_t ReadOnTwoThreads(std::shared_ptr<Demuxer_t> const& demuxer) {
    Reader_t video = Demuxer_t::VideoStreamReader(demuxer);
    Reader_t audio = Demuxer_t::AudioStreamReader(demuxer);
    TwoReaders_t got;
    std::thread audioThread([&] { got.audio = ReadAll(*audio); });
    got.video = ReadAll(*video);
    audioThread.join();
    return got;
}

// Each reader seeks through itself on its own thread, to its own times, and reads a few packets
// after every seek, while the other does the same: what each gets after each seek is what it
// gets from that seek alone, on a demuxer of its own, however the two threads interleave.
TEST(DemuxerConcurrency, ReadersThatSeekThemselvesKeepTheirOwnPlaces) {
    // A program stream sought by time lands in the middle of a frame: the parser hands out the
    // frame's tail and then the next frame without a position and with a guessed time stamp,
    // which a resume from elsewhere must still find. Its audio is cut differently after such a
    // landing (a frame in two pieces or whole), so only its pictures are compared. The packets
    // of one Ogg page share one place and often their size.
    struct Case_t {
        char const* name;
        bool audioToo;
    };
    for (Case_t const& c : {Case_t{"h264_aac.mp4", true}, Case_t{"mpeg2_mp2.ts", true},
                            Case_t{"vp9_opus.mkv", true}, Case_t{"corpus/mjpeg.avi", true},
                            Case_t{"corpus/prores.mov", true}, Case_t{"corpus/sar_pal_43.mpg", false},
                            Case_t{"corpus/theora_vorbis.ogv", true}}) {
        char const* name = c.name;
        SCOPED_TRACE(name);
        std::string const file = MediaPath(name);
        bool const audio[2] = {false, true};
        std::vector<double> targets[2];
        for (int r : {0, 1})
            for (int i = 0; i < 12; ++i) targets[r].push_back(std::fmod(0.37 * (i + 1) * (r + 2), 1.0));
        // The two lists meet at 0.22, 0.44, 0.66 and 0.88, reckoned differently: 0.66 is
        // 0.6600000000000001 for one reader and 0.6599999999999993 for the other, which a seek
        // truncates to another microsecond (on the AVI it lands a picture earlier).
        constexpr int kReads = 6;
        // Enough rounds for the interleavings that once lost a reader's place to come up.
        constexpr int kRounds = 20;
        // Alone: one demuxer per seek.
        std::vector<std::vector<Packet_t>> alone[2];
        for (int r : {0, 1}) {
            for (double target : targets[r]) {
                auto demuxer = DemuxerOn(file);
                Reader_t reader = audio[r] ? Demuxer_t::AudioStreamReader(demuxer) : Demuxer_t::VideoStreamReader(demuxer);
                reader->Seek(target);
                std::vector<Packet_t> got;
                for (int i = 0; i < kReads; ++i) got.push_back(Describe(reader->NextPacket().get()));
                alone[r].push_back(got);
            }
        }
        for (int round = 0; round < kRounds; ++round) {
            auto demuxer = DemuxerOn(file);
            Reader_t readers[2] = {Demuxer_t::VideoStreamReader(demuxer), Demuxer_t::AudioStreamReader(demuxer)};
            std::vector<std::vector<Packet_t>> together[2];
            auto run = [&](int r) {
                for (double target : targets[r]) {
                    readers[r]->Seek(target);
                    std::vector<Packet_t> got;
                    for (int i = 0; i < kReads; ++i) got.push_back(Describe(readers[r]->NextPacket().get()));
                    together[r].push_back(got);
                }
            };
            std::thread audioThread(run, 1);
            run(0);
            audioThread.join();
            for (int r : {0, 1}) {
                if (audio[r] && !c.audioToo) continue;
                ASSERT_EQ(together[r].size(), alone[r].size());
                for (std::size_t i = 0; i < alone[r].size(); ++i)
                    EXPECT_TRUE(SameSequence(together[r][i], alone[r][i])) << (r ? "audio" : "video") << " seek " << i;
            }
        }
    }
}

// An MPEG-4 Part 2 file's first packets are read once at open and must come again.
TEST(DemuxerConcurrency, AudioAndVideoReadersOnTwoThreadsGetEveryPacketOnce) {
    for (char const* name : {"h264_aac.mp4", "mpeg2_mp2.ts", "vp9_opus.mkv", "corpus/divx_packed_mp3.avi"}) {
        SCOPED_TRACE(name);
        std::string const file = MediaPath(name);
        auto const all = ContainerPackets(file);
        auto got = ReadOnTwoThreads(DemuxerOn(file));
        EXPECT_TRUE(SameSequence(got.video, OfStream(all, StreamOfKind(file, AVMEDIA_TYPE_VIDEO))));
        EXPECT_TRUE(SameSequence(got.audio, OfStream(all, StreamOfKind(file, AVMEDIA_TYPE_AUDIO))));
    }
}

// A third thread seeks while both readers read: no packet from before a seek turns up among
// those after it, and no end of input sticks after the last seek.
TEST(DemuxerConcurrency, SeeksCrossingReadsKeepEachStreamInOrder) {
    std::string const file = MediaPath("h264_aac.mp4");
    auto const all = ContainerPackets(file);
    auto const videoAll = OfStream(all, StreamOfKind(file, AVMEDIA_TYPE_VIDEO));
    auto const audioAll = OfStream(all, StreamOfKind(file, AVMEDIA_TYPE_AUDIO));
    auto demuxer = DemuxerOn(file);
    Reader_t video = Demuxer_t::VideoStreamReader(demuxer);
    Reader_t audio = Demuxer_t::AudioStreamReader(demuxer);
    Reader_t seeker = Demuxer_t::VideoStreamReader(demuxer);  // seeks only
    std::atomic<bool> seeking{true};

    auto read = [&](Demuxer_t::StreamReader_t& reader, std::vector<Packet_t>& got) {
        for (;;) {
            bool lastRound = !seeking.load();
            auto packet = reader.NextPacket();
            if (packet) {
                got.push_back(Describe(packet.get()));
            } else if (lastRound) {
                return;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    };
    std::vector<Packet_t> videoGot, audioGot;
    std::thread videoThread([&] { read(*video, videoGot); });
    std::thread audioThread([&] { read(*audio, audioGot); });
    for (int i = 0; i < 40; ++i) {
        seeker->Seek(2.0);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    seeking.store(false);
    videoThread.join();
    audioThread.join();

    ExpectRunsOf(videoGot, videoAll);
    ExpectRunsOf(audioGot, audioAll);
    ASSERT_FALSE(videoGot.empty());
    ASSERT_FALSE(audioGot.empty());
    EXPECT_EQ(videoGot.back(), videoAll.back());
    EXPECT_EQ(audioGot.back(), audioAll.back());
}

// Readers are made and released on two threads while they read: each reader's packets are
// consecutive packets of its stream.
TEST(DemuxerConcurrency, ReadersComeAndGoWhileOthersRead) {
    std::string const file = MediaPath("h264_aac.mp4");
    auto const all = ContainerPackets(file);
    auto demuxer = DemuxerOn(file);
    auto churn = [&](bool audio, std::vector<std::vector<Packet_t>>& lives) {
        for (int life = 0; life < 25; ++life) {
            Reader_t reader = audio ? Demuxer_t::AudioStreamReader(demuxer) : Demuxer_t::VideoStreamReader(demuxer);
            std::vector<Packet_t> got;
            for (int i = 0; i < 1 + life % 7; ++i) {
                if (auto packet = reader->NextPacket()) got.push_back(Describe(packet.get()));
            }
            lives.push_back(got);
        }
    };
    std::vector<std::vector<Packet_t>> videoLives, audioLives;
    std::thread audioThread([&] { churn(true, audioLives); });
    churn(false, videoLives);
    audioThread.join();
    auto check = [&](std::vector<std::vector<Packet_t>> const& lives, int kind) {
        auto const reference = OfStream(all, StreamOfKind(file, kind));
        for (auto const& got : lives) {
            if (got.empty()) continue;
            auto first = std::find(reference.begin(), reference.end(), got.front());
            ASSERT_NE(first, reference.end());
            ASSERT_LE(got.size(), static_cast<std::size_t>(reference.end() - first));
            EXPECT_TRUE(std::equal(got.begin(), got.end(), first));
        }
    };
    check(videoLives, AVMEDIA_TYPE_VIDEO);
    check(audioLives, AVMEDIA_TYPE_AUDIO);
    EXPECT_FALSE(demuxer->FormatContext());  // the last reader closed it
}

// Several requesters of one stream on the read-ahead strategy: each wakes at the end with an
// empty result, and together they get every picture exactly once.
TEST(DemuxerRemoteStreamConcurrency, WaitingRequestersAllWakeAtTheEnd) {
    for (int round = 0; round < 5; ++round) {
        auto handle = std::make_shared<AVFormatContextHandle_t>(MediaPath("seq/img%03d.png"), AVFormatContextOptions_t{});
        auto counts = std::make_shared<StreamReaderCounts_t>();
        counts->Add(0);
        DemuxerStrategyRemoteStream_t strategy(handle, std::make_shared<std::recursive_mutex>(), counts);
        std::vector<Packet_t> got[3];
        std::vector<std::thread> threads;
        for (auto& mine : got) {
            threads.emplace_back([&strategy, &mine] {
                while (auto packet = strategy.NextStreamPacket(0)) mine.push_back(Describe(packet.get()));
            });
        }
        for (auto& thread : threads) thread.join();
        std::vector<double> times;
        for (auto const& mine : got) {
            for (auto const& packet : mine) times.push_back(packet.time);
        }
        std::sort(times.begin(), times.end());
        ASSERT_EQ(times.size(), 300u);
        for (std::size_t i = 0; i < times.size(); ++i) ASSERT_NEAR(times[i], i * 0.04, 1e-9);
        EXPECT_EQ(strategy.NextStreamPacket(0), nullptr);
        EXPECT_EQ(strategy.ReaderTasksStarted(), 1u);
    }
}

// Two requesters racing the first request start exactly one task, and both streams arrive whole.
TEST(DemuxerRemoteStreamConcurrency, RacingFirstRequestsStartOneTask) {
    std::string const file = MediaPath("h264_aac.mp4");
    auto const all = ContainerPackets(file);
    int const streams[2] = {StreamOfKind(file, AVMEDIA_TYPE_VIDEO), StreamOfKind(file, AVMEDIA_TYPE_AUDIO)};
    for (int round = 0; round < 5; ++round) {
        auto handle = std::make_shared<AVFormatContextHandle_t>(file, AVFormatContextOptions_t{});
        auto counts = std::make_shared<StreamReaderCounts_t>();
        for (int stream : streams) counts->Add(stream);
        DemuxerStrategyRemoteStream_t strategy(handle, std::make_shared<std::recursive_mutex>(), counts);
        std::vector<Packet_t> got[2];
        std::atomic<int> ready{0};
        auto drain = [&](int i) {
            ++ready;
            while (ready.load() < 2) {
            }
            while (auto packet = strategy.NextStreamPacket(streams[i])) got[i].push_back(Describe(packet.get()));
        };
        std::thread other(drain, 1);
        drain(0);
        other.join();
        EXPECT_EQ(strategy.ReaderTasksStarted(), 1u);
        EXPECT_TRUE(SameSequence(got[0], OfStream(all, streams[0])));
        EXPECT_TRUE(SameSequence(got[1], OfStream(all, streams[1])));
    }
}

// The image sequence over HTTP stalls at its tenth picture while the task reads ahead;
// closing the demuxer interrupts the blocked read instead of waiting for the server.
TEST(DemuxerConcurrency, ClosingReturnsWhileTheReaderTaskIsBlockedOnAStalledServer) {
    HttpServer server(MediaPath("seq"));
    AVFormatContextOptions_t options;
    options.ioTimeoutMicroseconds = 500000;
    auto demuxer = DemuxerOn(server.Url("img%03d.png"), options);
    auto reader = Demuxer_t::VideoStreamReader(demuxer);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(typeid(*demuxer->Strategy()), typeid(DemuxerStrategyRemoteStream_t));
    server.SetFault(HttpServer::Fault_t::Stall, 0, -1, "img010.png");
    ASSERT_NE(reader->NextPacket(), nullptr);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (server.Requests("img010.png") == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(server.Requests("img010.png"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the task is now blocked in the read

    auto start = Clock::now();
    reader.reset();
    EXPECT_FALSE(demuxer->FormatContext());
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
}

// The manager from several threads: a media object always gets the same demuxer, whoever asks,
// while other threads park and release connections.
TEST(DemuxerManagerConcurrency, GetDemuxerFromThreads) {
    DemuxerManager_t manager;
    std::vector<std::shared_ptr<video::EditableMediaIntf_t>> clips;
    for (int i = 0; i < 6; ++i) clips.push_back(ClipOf(MediaPath(i % 2 ? "h264_aac.mp4" : "video_only.mp4")));
    std::vector<std::vector<std::shared_ptr<Demuxer_t>>> seen(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (std::size_t i = 0; i < clips.size(); ++i) {
                    auto demuxer = manager.GetDemuxer(clips[(i + t) % clips.size()]);
                    if (round == 0) seen[t].push_back(demuxer);
                    if (round % 5 == t) {
                        auto reader = Demuxer_t::VideoStreamReader(demuxer);
                        if (reader) reader->NextPacket();
                    }
                }
            }
        });
    }
    std::thread host([&] {
        for (int i = 0; i < 20; ++i) {
            manager.PersistConnections();
            manager.ReleaseUnusedConnections();
        }
    });
    for (auto& thread : threads) thread.join();
    host.join();
    for (int t = 0; t < 4; ++t) {
        for (std::size_t i = 0; i < clips.size(); ++i) {
            EXPECT_EQ(seen[t][i], manager.GetDemuxer(clips[(i + t) % clips.size()]));
        }
    }
}

// Two context-sharing clips of one live handle read at the same time on two threads: each
// gets the complete packet sequence.
// Two clips of one open handle, as a host's time line makes them.
std::array<std::shared_ptr<video::EditableMediaIntf_t>, 2> ClipsOnOneHandle(std::string const& file) {
    auto handle = std::make_shared<AVFormatContextHandle_t>(file, AVFormatContextOptions_t{});
    auto clip = [&]() -> std::shared_ptr<video::EditableMediaIntf_t> {
        return std::make_shared<ContextSharingEditableMedia_t>(RawMovieMetaDataProvider_t(handle, 0.0, {}).Metadata(),
                                                               handle);
    };
    return {clip(), clip()};
}

TEST(DemuxerManagerConcurrency, ClipsOfOneHandleReadConcurrently) {
    std::string const file = MediaPath("h264_aac.mp4");
    auto const video = OfStream(ContainerPackets(file), StreamOfKind(file, AVMEDIA_TYPE_VIDEO));
    DemuxerManager_t manager;
    auto const clips = ClipsOnOneHandle(file);
    Reader_t first = Demuxer_t::VideoStreamReader(manager.GetDemuxer(clips[0]));
    Reader_t second = Demuxer_t::VideoStreamReader(manager.GetDemuxer(clips[1]));
    std::vector<Packet_t> got[2];
    std::thread other([&] { got[1] = ReadAll(*second); });
    got[0] = ReadAll(*first);
    other.join();
    EXPECT_TRUE(SameSequence(got[0], video));
    EXPECT_TRUE(SameSequence(got[1], video));
}

// Two clips of one handle of a chained Ogg, each on a thread of its own, read to their ends
// (into the second link) and then move back and forth between the links: each clip gets what a
// reading in order has at each target, whatever the other's moves.
TEST(DemuxerManagerConcurrency, ClipsOfAChainedOggMoveBetweenItsLinksConcurrently) {
    constexpr std::size_t kReads = 120;
    std::string const file = MediaPath("corpus/chained_vorbis.ogg");
    auto const inOrder = ReadAll(*Demuxer_t::AudioStreamReader(DemuxerOn(file)));
    DemuxerManager_t manager;
    auto const clips = ClipsOnOneHandle(file);
    Reader_t readers[2] = {Demuxer_t::AudioStreamReader(manager.GetDemuxer(clips[0])),
                           Demuxer_t::AudioStreamReader(manager.GetDemuxer(clips[1]))};
    std::vector<double> const targets[2] = {{0.3, 2.2, 0.0, 1.2}, {2.6, 0.5, 1.7, 0.0}};
    auto run = [&](int i) {
        EXPECT_TRUE(SameSequence(ReadAll(*readers[i]), inOrder));
        ExpectSeeksReadOnAsInOrder(*readers[i], inOrder, targets[i], kReads);
    };
    std::thread other(run, 1);
    run(0);
    other.join();
}

}  // namespace
}  // namespace vff::test
