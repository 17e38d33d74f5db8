// Demuxers over a real HTTP/HTTPS server on 127.0.0.1: the remote strategy, certificates, and
// servers that fail (error status, dropped connection, stall, reads that keep failing).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <typeinfo>

extern "C" {
#include <libavformat/avformat.h>
}

#include "DemuxTestSupport.h"
#include "support/HttpServer.h"
#include "support/LogCapture.h"
#include "support/TestMedia.h"
#include "video/ffmpeg/Demuxer.h"
#include "video/ffmpeg/FfmpegError.h"

namespace vff::test {
namespace {

using namespace video::ffmpeg;
using Clock = std::chrono::steady_clock;
using Fault_t = HttpServer::Fault_t;

constexpr std::int64_t kTimeout = 500000;  // µs: short, so fault tests stay quick

AVFormatContextOptions_t Options(bool reconnect = true, std::string caFile = "") {
    AVFormatContextOptions_t options;
    options.ioTimeoutMicroseconds = kTimeout;
    options.reconnect = reconnect;
    options.caFile = std::move(caFile);
    return options;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What an input cut short delivers: the reference's first packets in order, the last of them
// possibly cut off where the data stopped (FFmpeg hands out the part it has).
void ExpectTruncated(std::vector<Packet_t> const& got, std::vector<Packet_t> const& reference) {
    ASSERT_FALSE(got.empty());
    ASSERT_LT(got.size(), reference.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end() - 1, reference.begin()));
    Packet_t const& last = got.back();
    Packet_t const& expected = reference[got.size() - 1];
    EXPECT_EQ(last.stream, expected.stream);
    EXPECT_EQ(last.time, expected.time);
    EXPECT_LE(last.size, expected.size);
}

class DemuxerRemote : public ::testing::Test {
protected:
    std::string const name_ = "h264_aac_faststart.mp4";
    std::vector<Packet_t> const all_ = ContainerPackets(MediaPath(name_));
    int const video_ = StreamOfKind(MediaPath(name_), AVMEDIA_TYPE_VIDEO);
    int const audio_ = StreamOfKind(MediaPath(name_), AVMEDIA_TYPE_AUDIO);
    std::size_t const size_ = std::filesystem::file_size(MediaPath(name_));
    HttpServer server_{MediaPath("")};

    struct Both_t {
        std::vector<Packet_t> video, audio;
    };

    // Video to its end, then audio to its end: the audio packets read meanwhile are queued.
    Both_t ReadBoth(std::shared_ptr<Demuxer_t> const& demuxer) {
        auto video = Demuxer_t::VideoStreamReader(demuxer);
        auto audio = Demuxer_t::AudioStreamReader(demuxer);
        auto videoPackets = ReadAll(*video);
        return {videoPackets, ReadAll(*audio)};
    }
    void ExpectWhole(Both_t const& got) {
        EXPECT_TRUE(SameSequence(got.video, OfStream(all_, video_)));
        EXPECT_TRUE(SameSequence(got.audio, OfStream(all_, audio_)));
    }
    void ExpectCut(Both_t const& got) {
        ExpectTruncated(got.video, OfStream(all_, video_));
        ExpectTruncated(got.audio, OfStream(all_, audio_));
    }
};

TEST_F(DemuxerRemote, HttpDeliversEveryPacketThroughTheRemoteFileStrategy) {
    auto demuxer = DemuxerOn(server_.Url(name_), Options());
    ExpectWhole(ReadBoth(demuxer));

    auto reader = Demuxer_t::VideoStreamReader(demuxer);
    EXPECT_EQ(typeid(*demuxer->Strategy()), typeid(DemuxerStrategyRemoteFile_t));
    reader->Seek(2.0);
    auto packet = reader->NextPacket();
    ASSERT_NE(packet, nullptr);
    EXPECT_NEAR(packet->TimeStamp(), 1.92, 0.1);  // the key frame before 2 s, read over the network
}

// The last reader closes the connection; a persisted demuxer makes no new request for its
// next reader; a reopened one starts at the file's first packet again.
TEST_F(DemuxerRemote, ConnectionsFollowTheDemuxerState) {
    auto demuxer = DemuxerOn(server_.Url(name_), Options());
    auto reader = Demuxer_t::VideoStreamReader(demuxer);
    for (int i = 0; i < 5; ++i) reader->NextPacket();
    ASSERT_TRUE(demuxer->PersistConnections());
    reader.reset();
    int const requests = server_.Requests(name_);
    reader = Demuxer_t::VideoStreamReader(demuxer);
    EXPECT_NE(reader->NextPacket(), nullptr);
    EXPECT_EQ(server_.Requests(name_), requests);

    demuxer->ReleaseUnusedConnections();
    reader.reset();
    EXPECT_FALSE(demuxer->FormatContext());
    reader = Demuxer_t::VideoStreamReader(demuxer);
    EXPECT_GT(server_.Requests(name_), requests);
    auto first = reader->NextPacket();
    EXPECT_EQ(Describe(first.get()), OfStream(all_, video_).front());
}

// An error status throws from the reader request, with no secret of the location in the log
// or the exception; the demuxer stays closed and opens later.
TEST_F(DemuxerRemote, ErrorStatusThrowsAndLeavesTheDemuxerUsable) {
    for (Fault_t fault : {Fault_t::NotFound, Fault_t::ServerError}) {
        SCOPED_TRACE(static_cast<int>(fault));
        auto demuxer = DemuxerOn(server_.Url(name_, "user:secret"), Options());
        server_.SetFault(fault);
        LogCapture log;
        try {
            Demuxer_t::VideoStreamReader(demuxer);
            ADD_FAILURE() << "no exception";
        } catch (FfmpegErrorException_t const& e) {
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
        }
        EXPECT_EQ(log.Count("secret"), 0) << log.Dump();
        EXPECT_FALSE(demuxer->FormatContext());
        server_.SetFault(Fault_t::None);
        auto reader = Demuxer_t::VideoStreamReader(demuxer);
        ASSERT_NE(reader, nullptr);
        EXPECT_NE(reader->NextPacket(), nullptr);
    }
}

// A connection dropped mid-body is resumed (reconnect) or ends the input cleanly: in order,
// no duplicate, nothing invented.
TEST_F(DemuxerRemote, DroppedConnectionResumesOrEndsCleanly) {
    for (bool reconnect : {true, false}) {
        SCOPED_TRACE(reconnect);
        server_.SetFault(Fault_t::DropMidBody, size_ / 2, -1, name_);
        auto demuxer = DemuxerOn(server_.Url(name_), Options(reconnect));
        auto got = ReadBoth(demuxer);
        reconnect ? ExpectWhole(got) : ExpectCut(got);
    }
}

// A server that stalls is resumed after the read time-out (reconnect), or ends the input
// within the time-out plus a margin, never a hang; the truncation is logged at level 0 with the
// location's secrets masked.
TEST_F(DemuxerRemote, StallIsResumedOrEndsTheInputWithinTheTimeout) {
    for (bool reconnect : {true, false}) {
        SCOPED_TRACE(reconnect);
        server_.SetFault(Fault_t::Stall, size_ / 2, -1, name_);
        auto demuxer = DemuxerOn(server_.Url(name_, "user:secret"), Options(reconnect));
        LogCapture log;
        auto start = Clock::now();
        auto got = ReadBoth(demuxer);
        EXPECT_LT(Seconds(Clock::now() - start), kTimeout / 1e6 + 1.0);
        EXPECT_EQ(log.Count("secret"), 0) << log.Dump();
        if (reconnect) {
            ExpectWhole(got);
        } else {
            ExpectCut(got);
            EXPECT_EQ(log.Count("input ends, ended by theReadResult: -110", base::system::LogLevel::Error), 1)
                << log.Dump();
            EXPECT_EQ(log.Count("file: http://***@127.0.0.1:", base::system::LogLevel::Error), 1) << log.Dump();
        }
        server_.ReleaseStalls();
    }
}

// Reads that keep failing (every connection drops at the same place, reconnects included) end
// the input in bounded time, and what was queued before is still handed out.
TEST_F(DemuxerRemote, ReadsThatKeepFailingEndInBoundedTime) {
    server_.SetFault(Fault_t::DropAlways, size_ / 2, -1, name_);
    auto demuxer = DemuxerOn(server_.Url(name_), Options(true));
    auto start = Clock::now();
    auto got = ReadBoth(demuxer);
    EXPECT_LT(Seconds(Clock::now() - start), 8.0);
    ExpectCut(got);
}

// A reader's packets end empty at the end of the data and when the connection is lost for
// good alike; the demuxer tells the two apart, until a seek starts reading again.
TEST_F(DemuxerRemote, EndOfInputResultTellsALostConnectionFromTheEnd) {
    struct Case {
        char const* what;
        Fault_t fault;
        bool reconnect;
        bool lost;
    } const cases[] = {
        {"the whole file", Fault_t::None, true, false},
        {"dropped, no reconnect", Fault_t::DropMidBody, false, true},
        {"dropped for good", Fault_t::DropAlways, true, true},
        {"stalled, no reconnect", Fault_t::Stall, false, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        server_.SetFault(c.fault, size_ / 2, -1, name_);
        auto demuxer = DemuxerOn(server_.Url(name_), Options(c.reconnect));
        auto video = Demuxer_t::VideoStreamReader(demuxer);
        EXPECT_EQ(demuxer->EndOfInputResult(), 0);
        auto got = ReadAll(*video);
        int result = demuxer->EndOfInputResult();
        if (c.lost) {
            ExpectTruncated(got, OfStream(all_, video_));
            EXPECT_LT(result, 0);
            EXPECT_NE(result, AVERROR_EOF) << FfmpegErrorText(result);
        } else {
            EXPECT_EQ(result, AVERROR_EOF) << FfmpegErrorText(result);
        }
        server_.SetFault(Fault_t::None);
        server_.ReleaseStalls();
        video->Seek(0.0);
        EXPECT_EQ(demuxer->EndOfInputResult(), 0);
    }
}

// A server that ignores byte ranges answers every request with the whole file (200), with its
// length or without (chunked). What is delivered is the file's own bytes, exactly, whether its
// index comes first or last (read only after a move back), and after a seek back; the log says
// once why reading may be slow.
TEST_F(DemuxerRemote, ServerIgnoringByteRangesGivesTheFilesExactBytes) {
    for (auto const& [fault, name] : {std::pair{Fault_t::IgnoreRanges, "h264_aac_faststart.mp4"},
                                      std::pair{Fault_t::IgnoreRanges, "h264_aac.mp4"},
                                      std::pair{Fault_t::IgnoreRanges, "mpeg2_mp2.ts"},
                                      std::pair{Fault_t::IgnoreRangesChunked, "h264_aac.mp4"},
                                      std::pair{Fault_t::IgnoreRangesChunked, "vp9_opus.mkv"}}) {
        SCOPED_TRACE(std::string(name) + (fault == Fault_t::IgnoreRangesChunked ? ", chunked" : ""));
        server_.SetFault(fault);
        auto const all = ContainerPackets(MediaPath(name));
        auto const video = OfStream(all, StreamOfKind(MediaPath(name), AVMEDIA_TYPE_VIDEO));
        auto const audio = OfStream(all, StreamOfKind(MediaPath(name), AVMEDIA_TYPE_AUDIO));
        LogCapture log;
        auto demuxer = DemuxerOn(server_.Url(name), Options());
        auto videoReader = Demuxer_t::VideoStreamReader(demuxer);
        auto audioReader = Demuxer_t::AudioStreamReader(demuxer);
        ASSERT_NE(videoReader, nullptr);
        ASSERT_NE(audioReader, nullptr);
        EXPECT_TRUE(SameSequence(ReadAll(*videoReader), video));  // payloads compared byte for byte
        audioReader->Seek(0.0);
        EXPECT_TRUE(SameSequence(ReadAll(*audioReader), audio));
        videoReader->Seek(1.0);
        std::vector<Packet_t> const after = ReadAll(*videoReader);
        ASSERT_FALSE(after.empty());
        EXPECT_TRUE(SameSequence(after, std::vector<Packet_t>(video.end() - static_cast<long>(after.size()), video.end())));
        EXPECT_EQ(log.Count("the server of \"" + server_.Url(name) + "\" ignores byte ranges",
                            base::system::LogLevel::Warning),
                  1)
            << log.Dump();
    }
}

// Without a told length no size vouches for a new request: one whose first bytes are not the
// first request's (a live stream, a file replaced meanwhile) fails the read back, naming why,
// instead of handing out the other file's bytes as this one's.
TEST(DemuxerRemoteChunked, ANewRequestForAnotherFileFailsTheMoveBack) {
    std::filesystem::path const folder = OutputDir("DemuxerRemoteChunked");
    std::filesystem::copy_file(MediaPath("mpeg2_mp2.ts"), folder / "clip.ts",
                               std::filesystem::copy_options::overwrite_existing);
    HttpServer server(folder.string());
    server.SetFault(Fault_t::IgnoreRangesChunked);
    LogCapture log;
    auto demuxer = DemuxerOn(server.Url("clip.ts"), Options());
    auto video = Demuxer_t::VideoStreamReader(demuxer);
    ASSERT_NE(video, nullptr);
    ASSERT_FALSE(ReadAll(*video).empty());
    std::filesystem::copy_file(MediaPath("video_only.ts"), folder / "clip.ts",
                               std::filesystem::copy_options::overwrite_existing);
    video->Seek(0.0);
    EXPECT_TRUE(ReadAll(*video).empty());
    EXPECT_LT(demuxer->EndOfInputResult(), 0);
    EXPECT_NE(demuxer->EndOfInputResult(), AVERROR_EOF);
    EXPECT_EQ(log.Count("other bytes than the first", base::system::LogLevel::Error), 1) << log.Dump();
}

// Over http(s) a move into an earlier link of a chained Ogg opens the input anew, as the handle
// opened it: on a server that serves byte ranges and on one that ignores them, the moves after a
// reading to the end go where a reading in order of the file has the targets.
TEST(DemuxerRemoteChained, MovesBackIntoAnEarlierLinkOnANewRequest) {
    std::string const name = "chained_vorbis.ogg";
    auto const inOrder = ReadAll(*Demuxer_t::AudioStreamReader(DemuxerOn(MediaPath("corpus/" + name))));
    for (bool ranges : {true, false}) {
        SCOPED_TRACE(ranges ? "byte ranges" : "no byte ranges");
        HttpServer server(MediaPath("corpus"));
        if (!ranges) server.SetFault(Fault_t::IgnoreRanges);
        auto reader = Demuxer_t::AudioStreamReader(DemuxerOn(server.Url(name), Options()));
        ASSERT_TRUE(SameSequence(ReadAll(*reader), inOrder));
        int const requests = server.Requests(name);
        ExpectSeeksReadOnAsInOrder(*reader, inOrder, {0.3, 2.2, 0.0, 1.2}, 120);
        EXPECT_GT(server.Requests(name), requests);
    }
}

// https: verified against the given CA; a certificate it did not sign, or no CA for a private
// one, is refused.
TEST(DemuxerHttps, VerifiesTheServerCertificate) {
    auto certificates = MakeTestCertificates(OutputDir("DemuxerHttpsCertificates"));
    HttpServer signedServer(MediaPath(""), certificates.certFile, certificates.keyFile);
    HttpServer stranger(MediaPath(""), certificates.strangerCertFile, certificates.strangerKeyFile);
    std::string const name = "h264_aac_faststart.mp4";

    auto verified = DemuxerOn(signedServer.Url(name), Options(true, certificates.caFile));
    auto reader = Demuxer_t::VideoStreamReader(verified);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(typeid(*verified->Strategy()), typeid(DemuxerStrategyRemoteFile_t));
    EXPECT_TRUE(SameSequence(ReadAll(*reader),
                             OfStream(ContainerPackets(MediaPath(name)), StreamOfKind(MediaPath(name), AVMEDIA_TYPE_VIDEO))));

    EXPECT_THROW(Demuxer_t::VideoStreamReader(DemuxerOn(stranger.Url(name), Options(true, certificates.caFile))),
                 FfmpegErrorException_t);
    EXPECT_THROW(Demuxer_t::VideoStreamReader(DemuxerOn(signedServer.Url(name), Options(true))), FfmpegErrorException_t);
}

}  // namespace
}  // namespace vff::test
