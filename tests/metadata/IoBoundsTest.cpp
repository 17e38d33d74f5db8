// The bounds of a container's I/O against servers that misbehave on purpose: opens, reads and
// reconnect sequences end within their multiples of the read time-out, a trickle ends at the
// floor rate, non-regular local files and downgrading redirects are refused before any read.
// Short time-outs keep every case to a few seconds.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "support/EndlessHeaderServer.h"
#include "support/HttpServer.h"
#include "support/LogCapture.h"
#include "support/TestMedia.h"
#include "video/ffmpeg/EncodedPacket.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/FfmpegOwners.h"
#include "video/metadata/AVFormatContextHandle.h"

namespace {

using video::ffmpeg::AVFormatContextHandle_t;
using video::ffmpeg::AVFormatContextOptions_t;
using video::ffmpeg::FfmpegErrorException_t;
using vff::test::HttpServer;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kTimeout = 300000;  // T, microseconds
// What a bound may overshoot by: FFmpeg asks the interrupt callback about every 100 ms, and
// sanitizer builds are slow.
constexpr auto kSlack = std::chrono::milliseconds(1500);

AVFormatContextOptions_t ShortTimeouts() {
    AVFormatContextOptions_t options;
    options.ioTimeoutMicroseconds = kTimeout;
    return options;
}

std::chrono::microseconds Times(int n) { return std::chrono::microseconds(n * kTimeout); }

// The open's error code, or 0 when it opened.
int OpenCode(std::string const& location, AVFormatContextOptions_t const& options = ShortTimeouts()) {
    try {
        AVFormatContextHandle_t handle(location, options);
        return 0;
    } catch (FfmpegErrorException_t const& error) {
        return error.Code();
    }
}

TEST(AVFormatContextHandleBounds, OpensThatNeverFinishEndWithinFiveReadTimeOuts) {
    HttpServer files(VFF_TEST_MEDIA_DIR);
    using Mode = vff::test::EndlessHeaderServer::Mode_t;
    vff::test::EndlessHeaderServer manyHeaders(Mode::ManyHeaders), endlessLine(Mode::OneEndlessLine);
    struct Case {
        char const* what;
        std::function<std::string()> location;
        char const* why;  // in the log line
    } const cases[] = {
        {"header after header", [&] { return manyHeaders.Url("a.mp4"); }, "the open took longer than 1.5 s"},
        {"one endless header line", [&] { return endlessLine.Url("a.mp4"); }, "the open took longer than 1.5 s"},
        // The index comes last: the open would read the whole file at 1 KB/s.
        {"1 KB/s from the start",
         [&] {
             files.SetFault(HttpServer::Fault_t::Trickle, 0);
             return files.Url("h264_aac.mp4");
         },
         "the open took longer than 1.5 s"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string location = c.location();
        vff::test::LogCapture log;
        auto start = Clock::now();
        EXPECT_EQ(OpenCode(location), AVERROR(ETIMEDOUT));
        EXPECT_LT(Clock::now() - start, Times(5) + kSlack);
        EXPECT_EQ(log.Count(c.why, base::system::LogLevel::Error), 2) << log.Dump();  // the bound, the open
    }
}

// Opens the location and reads packets until one fails; the time that took and the result.
struct ReadOutcome {
    int result = 0;
    Clock::duration elapsed{};
};

ReadOutcome ReadUntilFailure(std::string const& location) {
    AVFormatContextHandle_t handle(location, ShortTimeouts());
    ReadOutcome outcome;
    auto start = Clock::now();
    while (outcome.result >= 0) video::ffmpeg::EncodedPacket_t::Read(&handle.FormatContext(), outcome.result);
    outcome.elapsed = Clock::now() - start;
    return outcome;
}

TEST(AVFormatContextHandleBounds, ReadsOfStalledOrTricklingServersEndAndAHealthyOneReadsToTheEnd) {
    HttpServer server(VFF_TEST_MEDIA_DIR);
    constexpr std::size_t kMidBody = 80000;
    struct Case {
        char const* what;
        HttpServer::Fault_t fault;
        char const* file;  // the index first: the open reads little
        char const* why;   // in the log at level 0; empty: nothing logged
        int result;        // 0: any failure but the end
    } const cases[] = {
        // Each reconnect stalls again: the whole sequence ends 2 T after the last byte.
        {"stalls on every connection", HttpServer::Fault_t::StallAlways, "h264_aac_faststart.mp4", "no data for",
         AVERROR_EXIT},
        {"1 KB/s from the middle on", HttpServer::Fault_t::Trickle, "h264_aac_faststart.mp4",
         "below the floor of 4096 bytes/s", AVERROR_EXIT},
        // After the stream, zero bytes without end (MPEG-TS looks for its next sync byte in them).
        {"a body without length that never ends", HttpServer::Fault_t::EndlessBody, "mpeg2_mp2.ts", "", 0},
        {"healthy", HttpServer::Fault_t::None, "h264_aac_faststart.mp4", "", AVERROR_EOF},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        server.SetFault(c.fault, kMidBody);
        int requests = server.Requests();
        vff::test::LogCapture log;
        ReadOutcome outcome = ReadUntilFailure(server.Url(c.file));
        server.ReleaseStalls();
        if (c.result != 0) EXPECT_EQ(outcome.result, c.result) << video::ffmpeg::FfmpegErrorText(outcome.result);
        if (c.result == 0) EXPECT_NE(outcome.result, AVERROR_EOF);
        EXPECT_LT(outcome.elapsed, Times(c.result == AVERROR_EOF ? 10 : 3) + kSlack);
        if (*c.why) EXPECT_EQ(log.Count(c.why, base::system::LogLevel::Error), 1) << log.Dump();
        if (c.fault == HttpServer::Fault_t::StallAlways) EXPECT_GE(server.Requests() - requests, 2);  // reconnected
    }
}

TEST(AVFormatContextHandleBounds, LocalFilesThatAreNotRegularAreRefusedAtOnce) {
    std::string folder = vff::test::OutputDir("IoBoundsSpecialFiles");
    std::string fifo = folder + "/clip.mp4";
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string location;
        char const* kind;
    } const cases[] = {{fifo, "a FIFO"}, {"file:" + fifo, "a FIFO"}, {"/dev/zero", "a device"}, {folder, "a folder"}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.location);
        vff::test::LogCapture log;
        auto start = Clock::now();
        EXPECT_EQ(OpenCode(c.location), AVERROR(EINVAL));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(log.Count(std::string("not a regular file but ") + c.kind, base::system::LogLevel::Error), 1)
            << log.Dump();
    }
}

TEST(AVFormatContextHandleBounds, RedirectsAwayFromHttpsOrHttpAreRefusedWithOneLine) {
    auto certificates = vff::test::MakeTestCertificates(vff::test::OutputDir("IoBoundsHttps") + "/certs");
    HttpServer secure(VFF_TEST_MEDIA_DIR, certificates.certFile, certificates.keyFile);
    HttpServer plain(VFF_TEST_MEDIA_DIR);
    secure.SetRedirect("down", plain.Url("h264_aac.mp4"));
    secure.SetRedirect("across", secure.Url("h264_aac.mp4"));
    plain.SetRedirect("up", secure.Url("h264_aac.mp4"));
    // An address of another scheme at the same server (FFmpeg's http refuses it itself, with no
    // word of the redirect), and redirects in a circle.
    plain.SetRedirect("elsewhere", "ftp://127.0.0.1:" + std::to_string(plain.Port()) + "/h264_aac.mp4");
    plain.SetRedirect("local", "file:///etc/passwd");
    plain.SetRedirect("circle", plain.Url("circle"));
    secure.SetRedirect("circle", "/circle");
    AVFormatContextOptions_t options = ShortTimeouts();
    options.caFile = certificates.caFile;
    struct Case {
        std::string location;
        int code;          // 1: any failure
        std::string why;   // in the one error line
    } const cases[] = {
        {secure.Url("down"), AVERROR(EPERM), "plain http under an https location"},
        {plain.Url("elsewhere"), 1, "redirect to a non-http location refused: " + plain.Url("elsewhere") + " led to ftp://"},
        {plain.Url("local"), 1, "redirect to a non-http location refused: " + plain.Url("local") + " led to file:///etc/passwd"},
        {plain.Url("circle"), 1, "too many redirects: more than 8 from " + plain.Url("circle")},
        {secure.Url("circle"), 1, "too many redirects: more than 8 from " + secure.Url("circle")},
        {secure.Url("across"), 0, ""},
        {plain.Url("up"), 0, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.location);
        vff::test::LogCapture log;
        int plainRequests = plain.Requests("h264_aac.mp4");
        int code = OpenCode(c.location, options);
        if (c.code == 1) EXPECT_LT(code, 0);
        if (c.code != 1) EXPECT_EQ(code, c.code);
        if (c.why.empty()) continue;
        EXPECT_EQ(log.Count("", base::system::LogLevel::Error), 1) << log.Dump();
        EXPECT_EQ(log.Count(c.why, base::system::LogLevel::Error), 1) << log.Dump();
        EXPECT_LE(plain.Requests("h264_aac.mp4") - plainRequests, 1);  // never read on
    }
}

}  // namespace

namespace {

// A reply that is not the range asked for (another range, the whole file, a file of another
// length) and a connection that ends for good inside the index fail the open with one line
// saying what came back, not what the demuxer then missed ("moov atom not found").
TEST(AVFormatContextHandleBounds, RepliesThatAreNotTheRangeAskedForFailTheOpen) {
    HttpServer server(VFF_TEST_MEDIA_DIR);
    std::string const name = "h264_aac.mp4";  // its index at the end: read by a ranged request
    std::size_t const size = std::filesystem::file_size(std::string(VFF_TEST_MEDIA_DIR) + "/" + name);
    std::string const sizes = std::to_string(size);
    struct Case {
        HttpServer::Fault_t fault;
        std::size_t at;
        std::string why;
    } const cases[] = {
        {HttpServer::Fault_t::RangeFromStart, 0, " on with a reply that does not start there"},
        {HttpServer::Fault_t::RangeAsWholeFile, 0, " on with a reply that does not start there"},
        {HttpServer::Fault_t::RangeOfLongerFile, 0,
         " on gives the file " + std::to_string(2 * size) + " bytes, not the " + sizes + " of its first reply"},
        {HttpServer::Fault_t::DropAlways, size - 1000,
         "the connection ended at byte " + std::to_string(size - 1000) + " of " + sizes},
        // A server without ranges: each new request for the whole file ends there too.
        {HttpServer::Fault_t::IgnoreRangesDropAlways, size - 1000,
         "the connection ended at byte " + std::to_string(size - 1000) + " of " + sizes},
    };
    AVFormatContextOptions_t options = ShortTimeouts();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.why);
        options.reconnect = c.fault != HttpServer::Fault_t::DropAlways;
        server.SetFault(c.fault, c.at);
        vff::test::LogCapture log;
        EXPECT_EQ(OpenCode(server.Url(name), options), AVERROR(EIO));
        EXPECT_EQ(log.Count("", base::system::LogLevel::Error), 1) << log.Dump();
        EXPECT_EQ(log.Count(c.why + ")", base::system::LogLevel::Error), 1) << log.Dump();
    }
    server.SetFault(HttpServer::Fault_t::None);
    EXPECT_EQ(OpenCode(server.Url(name), options), 0);
}

// After the open, a move back that the server answers with other bytes fails the read; the
// handle says why.
TEST(AVFormatContextHandleBounds, AReplyThatIsNotTheRangeAskedForFailsTheRead) {
    HttpServer server(VFF_TEST_MEDIA_DIR);
    AVFormatContextHandle_t handle(server.Url("h264_aac_faststart.mp4"), ShortTimeouts());
    AVFormatContext& context = handle.FormatContext();
    video::ffmpeg::PacketPtr packet(av_packet_alloc());
    while (av_read_frame(&context, packet.get()) >= 0) av_packet_unref(packet.get());
    EXPECT_EQ(handle.IoFailure(), "");
    server.SetFault(HttpServer::Fault_t::RangeFromStart);
    ASSERT_GE(av_seek_frame(&context, -1, AV_TIME_BASE, AVSEEK_FLAG_BACKWARD), 0);
    EXPECT_LT(av_read_frame(&context, packet.get()), 0);
    EXPECT_TRUE(handle.IoFailure().ends_with(" on with a reply that does not start there")) << handle.IoFailure();
}

// A connection that ends for good in the middle of the media, from a server that serves ranges
// or one that ignores them: the demuxer takes the short read for a short packet and fails only
// on a later read, from the error its I/O kept. The reason is still there then.
TEST(AVFormatContextHandleBounds, AConnectionThatEndsForGoodInTheMediaSaysWhereAtTheFailedRead) {
    HttpServer server(VFF_TEST_MEDIA_DIR);
    std::string const name = "h264_aac_faststart.mp4";  // its index first: the cut lies in the media
    std::size_t const size = std::filesystem::file_size(std::string(VFF_TEST_MEDIA_DIR) + "/" + name);
    for (auto fault : {HttpServer::Fault_t::DropAlways, HttpServer::Fault_t::IgnoreRangesDropAlways}) {
        SCOPED_TRACE(static_cast<int>(fault));
        server.SetFault(fault, size / 2);
        AVFormatContextOptions_t options = ShortTimeouts();
        options.reconnect = false;
        AVFormatContextHandle_t handle(server.Url(name), options);
        AVFormatContext& context = handle.FormatContext();
        video::ffmpeg::PacketPtr packet(av_packet_alloc());
        int result = 0;
        for (;;) {
            AVFormatContextHandle_t::IoOperation_t bounded(context);
            result = av_read_frame(&context, packet.get());
            if (result < 0) break;
            av_packet_unref(packet.get());
        }
        EXPECT_NE(result, AVERROR_EOF);
        EXPECT_EQ(handle.IoFailure(),
                  "the connection ended at byte " + std::to_string(size / 2) + " of " + std::to_string(size));
    }
}

}  // namespace
