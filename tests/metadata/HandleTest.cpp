// AVFormatContextHandle_t against real files and loopback servers: what opens, what is refused
// and how, and that every descriptor is given back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "support/HttpServer.h"
#include "support/LogCapture.h"
#include "support/TestMedia.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/metadata/AVFormatContextHandle.h"

namespace {

using video::ffmpeg::AVFormatContextHandle_t;
using video::ffmpeg::AVFormatContextOptions_t;
using video::ffmpeg::FfmpegErrorException_t;

int OpenDescriptors() {
    int n = 0;
    for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A loopback socket that listens but never accepts: connections complete in the backlog and
// then hear nothing.
class SilentListener {
public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 4);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { close(fd_); }
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback port nobody listens on (bound once, then released).
int RefusedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Serves the test media folder over http on 127.0.0.1 (byte ranges included), plus a
// playlist that names a local file and a redirect to `redirectTo`.
class MediaServer {
public:
    explicit MediaServer(std::string redirectTo = "") {
        server_.set_mount_point("/", VFF_TEST_MEDIA_DIR);
        server_.Get("/local.m3u8", [](httplib::Request const&, httplib::Response& res) {
            res.set_content("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nfile://" +
                                vff::test::MediaPath("video_only.ts") + "\n#EXT-X-ENDLIST\n",
                            "application/vnd.apple.mpegurl");
        });
        server_.Get("/redirect", [redirectTo](httplib::Request const&, httplib::Response& res) {
            res.set_redirect(redirectTo);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~MediaServer() {
        server_.stop();
        thread_.join();
    }
    std::string Url(std::string const& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

TEST(AVFormatContextHandle, OpensLocalFileWithStreamInfoAndKeepsLocationAndOptions) {
    AVFormatContextOptions_t options;
    options.probeSize = 1 << 20;
    std::string path = vff::test::MediaPath("h264_aac.mp4");
    int descriptors = OpenDescriptors();
    {
        AVFormatContextHandle_t handle(path, options);
        AVFormatContext& context = handle.FormatContext();
        EXPECT_TRUE(handle.IsInput());
        EXPECT_EQ(handle.Location(), path);
        EXPECT_EQ(handle.Options().probeSize.value(), 1 << 20);
        ASSERT_EQ(context.nb_streams, 2u);
        EXPECT_NE(context.start_time, AV_NOPTS_VALUE);  // set by avformat_find_stream_info
        EXPECT_EQ(context.streams[0]->codecpar->width, 320);
        EXPECT_EQ(OpenDescriptors(), descriptors + 1);
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

struct BadInput {
    char const* name;
    std::string location;
    int code;  // 0: any negative code
};

void PrintTo(BadInput const& input, std::ostream* out) { *out << input.name; }

class AVFormatContextHandleBadInput : public testing::TestWithParam<BadInput> {};

TEST_P(AVFormatContextHandleBadInput, ThrowsWithFfmpegTextLoggedOnceAndRedacted) {
    BadInput const& input = GetParam();
    int descriptors = OpenDescriptors();
    vff::test::LogCapture log;
    AVFormatContextOptions_t options;
    options.ioTimeoutMicroseconds = 1000000;
    try {
        AVFormatContextHandle_t handle(input.location, options);
        FAIL() << "opened " << input.location;
    } catch (FfmpegErrorException_t const& e) {
        EXPECT_LT(e.Code(), 0);
        if (input.code != 0) {
            EXPECT_EQ(e.Code(), input.code) << video::ffmpeg::FfmpegErrorText(e.Code());
        }
        EXPECT_EQ(e.Message(), video::ffmpeg::FfmpegErrorText(e.Code()));
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
    EXPECT_EQ(log.Count("", base::system::LogLevel::Error), 1) << log.Dump();
    EXPECT_EQ(log.Count("failed for \""), 1) << log.Dump();
    EXPECT_EQ(log.Count("secret"), 0) << log.Dump();
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AVFormatContextHandleBadInput,
    testing::Values(BadInput{"Missing", vff::test::MediaPath("no-such-file.mp4"), AVERROR(ENOENT)},
                    BadInput{"Truncated", vff::test::MediaPath("truncated.mp4"), AVERROR_INVALIDDATA},
                    BadInput{"UnknownScheme", "nosuchscheme://host/clip.mp4", AVERROR_PROTOCOL_NOT_FOUND},
                    // FFmpeg would open the file named by the part before the NUL.
                    BadInput{"NulByte", vff::test::MediaPath("h264_aac.mp4") + std::string("\0.png", 5), AVERROR(EINVAL)},
                    // A protocol FFmpeg has, but not on the allow-list of local inputs.
                    BadInput{"NotAllowed", "ftp://127.0.0.1/clip.mp4", 0},
                    BadInput{
                        "Refused",
                        "http://user:secret@127.0.0.1:" + std::to_string(RefusedPort()) + "/a.mp4?sig=secret",
                        AVERROR(ECONNREFUSED)}),
    [](testing::TestParamInfo<BadInput> const& info) { return std::string(info.param.name); });

TEST(AVFormatContextHandle, SilentServerEndsTheOpenWithinTheReadTimeOut) {
    SilentListener listener;
    AVFormatContextOptions_t options;
    options.ioTimeoutMicroseconds = 500000;
    vff::test::LogCapture log;
    auto start = std::chrono::steady_clock::now();
    try {
        AVFormatContextHandle_t handle("http://127.0.0.1:" + std::to_string(listener.Port()) + "/a.mp4",
                                       options);
        FAIL() << "opened a silent server";
    } catch (FfmpegErrorException_t const& e) {
        EXPECT_EQ(e.Code(), AVERROR(ETIMEDOUT));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500 + 1000));
}

// The host's stop flag reaches a handle that is still being opened, which nobody can Abort() yet.
TEST(AVFormatContextHandle, HostStopFlagEndsAnOpenInProgress) {
    SilentListener listener;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    AVFormatContextOptions_t options;  // the default read time-out: 4 s
    options.interrupt = stop;
    vff::test::LogCapture log;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop->store(true);
    });
    auto start = std::chrono::steady_clock::now();
    try {
        AVFormatContextHandle_t handle("http://127.0.0.1:" + std::to_string(listener.Port()) + "/a.mp4", options);
        ADD_FAILURE() << "opened a silent server";
    } catch (FfmpegErrorException_t const& e) {
        EXPECT_EQ(e.Code(), AVERROR_EXIT);
    }
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST(AVFormatContextHandle, OpensHttpLocationAndRefusesPlaylistThatNamesLocalFile) {
    MediaServer server;
    {
        AVFormatContextHandle_t handle(server.Url("h264_aac.mp4"), AVFormatContextOptions_t{});
        EXPECT_EQ(handle.FormatContext().nb_streams, 2u);
        // Schemes are case-insensitive; the handle keeps the location as given.
        std::string upper = "HTTP" + server.Url("h264_aac.mp4").substr(4);
        AVFormatContextHandle_t shouted(upper, AVFormatContextOptions_t{});
        EXPECT_EQ(shouted.FormatContext().nb_streams, 2u);
        EXPECT_EQ(shouted.Location(), upper);
    }
    // The remote allow-list has no "file": the segment is never opened.
    vff::test::LogCapture log;
    EXPECT_THROW(AVFormatContextHandle_t(server.Url("local.m3u8"), AVFormatContextOptions_t{}),
                 FfmpegErrorException_t);
}

TEST(AVFormatContextHandle, HttpsPeersAreVerifiedAgainstTheSystemOrTheGivenCa) {
    auto certificates = vff::test::MakeTestCertificates(vff::test::OutputDir("HandleHttps") + "/certs");
    vff::test::HttpServer trusted(VFF_TEST_MEDIA_DIR, certificates.certFile, certificates.keyFile);
    vff::test::HttpServer stranger(VFF_TEST_MEDIA_DIR, certificates.strangerCertFile,
                                   certificates.strangerKeyFile);
    MediaServer redirector(stranger.Url("h264_aac.mp4"));
    struct Case {
        char const* what;
        std::string location;
        bool withCa;
        bool opens;
    } const cases[] = {
        {"signed by the given CA", trusted.Url("h264_aac.mp4"), true, true},
        {"unknown to the system's CAs", trusted.Url("h264_aac.mp4"), false, false},
        {"self-signed stranger", stranger.Url("h264_aac.mp4"), true, false},
        {"http redirected to the stranger", redirector.Url("redirect"), true, false},
    };
    for (Case const& c : cases) {
        AVFormatContextOptions_t options;
        if (c.withCa) options.caFile = certificates.caFile;
        vff::test::LogCapture log;
        bool opened = false;
        try {
            AVFormatContextHandle_t handle(c.location, options);
            opened = handle.FormatContext().nb_streams == 2;
        } catch (FfmpegErrorException_t const&) {
        }
        EXPECT_EQ(opened, c.opens) << c.what;
    }
}

TEST(AVFormatContextHandle, AbortEndsReadsWithExitUntilCleared) {
    AVFormatContextHandle_t handle(vff::test::MediaPath("h264_aac.mp4"), AVFormatContextOptions_t{});
    AVFormatContext& context = handle.FormatContext();
    AVPacket* packet = av_packet_alloc();
    handle.Abort();
    int result = 0;
    while ((result = av_read_frame(&context, packet)) >= 0) av_packet_unref(packet);
    EXPECT_EQ(result, AVERROR_EXIT);
    handle.ClearAbort();
    EXPECT_EQ(avformat_seek_file(&context, -1, INT64_MIN, 0, 0, 0), 0);
    EXPECT_GE(av_read_frame(&context, packet), 0);
    av_packet_free(&packet);
}

TEST(AVFormatContextHandle, OutputHandleClosesItsFileAndFreesTheContext) {
    std::string path = vff::test::OutputDir("HandleOutput") + "/out.mp4";
    int descriptors = OpenDescriptors();
    {
        AVFormatContext* output = nullptr;
        ASSERT_GE(avformat_alloc_output_context2(&output, nullptr, nullptr, path.c_str()), 0);
        ASSERT_GE(avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
        AVFormatContextHandle_t handle(output);
        EXPECT_FALSE(handle.IsInput());
        EXPECT_EQ(&handle.FormatContext(), output);
        EXPECT_EQ(OpenDescriptors(), descriptors + 1);
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(AVFormatContextHandle, RemoteLocationsAreHttpAndHttpsOnly) {
    struct Case {
        char const* location;
        bool remote;
    } const cases[] = {{"http://h/a.mp4", true}, {"HTTPS://h/a.mp4", true}, {"Http://h", true},
                       {"/tmp/http://a", false}, {"ftp://h/a", false},      {"C:\\media\\a.mp4", false},
                       {"https:/h", false}};
    for (Case const& c : cases)
        EXPECT_EQ(video::ffmpeg::IsRemoteLocation(c.location), c.remote) << c.location;
    // Only a remote scheme is rewritten, and only the scheme.
    EXPECT_EQ(video::ffmpeg::CanonicalLocation("HTTPS://User:Pw@H/A.mp4"), "https://User:Pw@H/A.mp4");
    EXPECT_EQ(video::ffmpeg::CanonicalLocation("/Media/HTTP://A.mp4"), "/Media/HTTP://A.mp4");
}

}  // namespace
