// Every kind of bad input gives one clear line on stderr and a non-zero status, never a crash
// or a stack of log lines; a failed export leaves no output file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "ToolRunner.h"
#include "support/HttpServer.h"
#include "support/TestMedia.h"

namespace vff::test {
namespace {

namespace fs = std::filesystem;

std::string WriteComposition(std::string const& dir, std::string const& name, std::string const& text) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
}

std::string OneClip(std::string const& location, std::string const& extra = "") {
    return R"({"output": {"width": 320, "height": 240, "frameRate": 25)" + extra + R"(}, "clips": [{"location": ")" +
           location + R"(", "start": 0.5, "end": 1.5}]})";
}

void ExpectOneLine(RunResult const& run, std::string const& line) {
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.err, "vff: " + line + "\n");
}

TEST(VffBadInput, CompositionAndInputs) {
    std::string dir = OutputDir("VffBadInput.CompositionAndInputs");
    std::string out = dir + "/out.mp4";
    std::string media = MediaPath("h264_aac.mp4");
    HttpServer server(MediaPath(""));
    server.SetFault(HttpServer::Fault_t::NotFound, 0, -1, "h264_nobf.mp4");
    std::string slowClips;  // 220 clips of 400 s each: longer than the longest export together
    for (int i = 0; i < 220; ++i)
        slowClips += std::string(i ? "," : "") + R"({"location": ")" + media + R"(", "speed": 0.01})";
    struct Case {
        std::string name;
        std::string text;  // the composition; empty: no such file
        std::string line;
    } const cases[] = {
        {"missing.json", "", "cannot read composition " + dir + "/missing.json"},
        {"syntax.json", "{\"clips\": [", dir + "/syntax.json: not valid JSON: parse error at line 1, column 12: "
                                           "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {"unknown.json", R"({"clips": [{"location": "a.mp4", "file": "b.mp4"}]})",
         dir + "/unknown.json: clips[0]: unknown field \"file\""},
        {"order.json", R"({"clips": [{"location": "a.mp4", "start": 3, "end": 2}]})",
         dir + "/order.json: clips[0]: end (2) must be after start (3)"},
        {"volume.json", R"({"clips": [{"location": "a.mp4", "volume": -1}]})", dir + "/volume.json: clips[0].volume: -1 must not be negative"},
        {"size.json", R"({"output": {"width": 0}, "clips": [{"location": "a.mp4"}]})", dir + "/size.json: output.width: 0 is outside 2 .. 8192"},
        {"speed.json", R"({"clips": [{"location": "a.mp4", "speed": 0}]})", dir + "/speed.json: clips[0].speed: 0 must be above 0"},
        {"noinput.json", OneClip("nothing-here.mp4"), "cannot open " + dir + "/nothing-here.mp4: No such file or directory"},
        {"unreachable.json", OneClip("http://127.0.0.1:1/a.mp4"), "cannot open http://127.0.0.1:1/a.mp4: Connection to tcp://127.0.0.1:1 failed: Connection refused"},
        {"refused.json", OneClip(server.Url("h264_nobf.mp4")), "cannot open " + server.Url("h264_nobf.mp4") + ": Server returned 404 Not Found"},
        {"past.json", R"({"clips": [{"location": ")" + media + R"(", "start": 9}]})",
         "clips[0]: start (9) is not before the end of " + media + " (4 s)"},
        {"noout.json", R"({"clips": [{"location": ")" + media + R"("}]})", "no output file: give -o OUT or output.path"},
        {"pastend.json", R"({"clips": [{"location": ")" + media + R"(", "start": 1, "end": 5}]})",
         "clips[0]: end (5) is past the end of " + media + " (4 s)"},
        {"still.json", R"({"clips": [{"location": ")" + MediaPath("cover.png") + R"("}]})",
         "clips[0]: give an end: " + MediaPath("cover.png") + " is a single picture, shown for as long as its clip lasts"},
        {"badsps.json", R"({"clips": [{"location": ")" + MediaPath("bad_sps.mp4") + R"("}]})",
         "clips[0]: " + MediaPath("bad_sps.mp4") + ": the video's pixel format is unknown (damaged or unsupported video)"},
        {"aacrate.json", OneClip(media, R"(, "sampleRate": 192000)"),
         dir + "/aacrate.json: output.sampleRate: 192000 is not a rate the aac encoder takes (96000, 88200, 64000, "
               "48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350)"},
        {"longest.json", R"({"clips": [)" + slowClips + "]}",
         "the export would last 88000 s, longer than the longest export (86400 s)"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.text.empty()) WriteComposition(dir, c.name, c.text);
        std::vector<std::string> args = {"export", dir + "/" + c.name};
        if (c.name != "noout.json") args.insert(args.end(), {"-o", out});
        ExpectOneLine(RunVff(args), c.line);
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(VffBadInput, CertificateThatDoesNotVerify) {
    std::string dir = OutputDir("VffBadInput.CertificateThatDoesNotVerify");
    TestCertificates_t certs = MakeTestCertificates(dir);
    HttpServer server(MediaPath(""), certs.strangerCertFile, certs.strangerKeyFile);
    std::string url = server.Url("h264_aac.mp4");
    RunResult run = RunVff({"probe", url}, "VFF_CA_FILE=" + Quote(certs.caFile));
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.err.rfind("vff: cannot open " + url + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("certificate"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // The same server with a certificate of the CA that VFF_CA_FILE names is fine.
    HttpServer trusted(MediaPath(""), certs.certFile, certs.keyFile);
    RunResult ok = RunVff({"probe", trusted.Url("h264_aac.mp4")}, "VFF_CA_FILE=" + Quote(certs.caFile));
    EXPECT_EQ(ok.status, 0) << ok.err;
}

// A server that does not send the range asked for, or whose connection ends inside the index,
// is named with what came back, never with the data the demuxer then missed.
TEST(VffBadInput, ServersThatDoNotSendTheRangeAskedFor) {
    HttpServer server(MediaPath(""));
    std::string const name = "h264_aac.mp4";  // its index at the end: read by a ranged request
    std::string const url = server.Url(name);
    std::size_t const size = fs::file_size(MediaPath(name));
    struct Case {
        HttpServer::Fault_t fault;
        std::size_t at;
        std::string ending;
    } const cases[] = {
        {HttpServer::Fault_t::RangeFromStart, 0, " on with a reply that does not start there"},
        {HttpServer::Fault_t::RangeAsWholeFile, 0, " on with a reply that does not start there"},
        {HttpServer::Fault_t::RangeOfLongerFile, 0,
         " on gives the file " + std::to_string(2 * size) + " bytes, not the " + std::to_string(size) + " of its first reply"},
        // Every connection, resumed ones too, ends there: the reconnects give up.
        {HttpServer::Fault_t::DropAlways, size - 1000,
         ": the connection ended at byte " + std::to_string(size - 1000) + " of " + std::to_string(size)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.ending);
        server.SetFault(c.fault, c.at);
        RunResult run = RunVff({"probe", url});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.rfind("vff: cannot open " + url + ": ", 0), 0u) << run.err;
        EXPECT_TRUE(run.err.ends_with(c.ending + "\n")) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

// Inputs and outputs that are not what their names make them seem, and redirects that lead
// nowhere, are refused in one line naming the culprit and why.
TEST(VffBadInput, NonFilesAndRedirectsThatLeadNowhere) {
    std::string dir = OutputDir("VffBadInput.NonFilesAndRedirectsThatLeadNowhere");
    std::string fifo = dir + "/pipe.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader that never reads: a writer's open does not wait, and the pipe holds what the
    // header would write.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    HttpServer server(MediaPath(""));
    std::string const toFile = server.Url("tofile.mp4");
    std::string const loop = server.Url("loop.mp4");
    server.SetRedirect("tofile.mp4", "file:///etc/passwd");
    server.SetRedirect("loop.mp4", loop);
    std::string composition = WriteComposition(dir, "c.json", OneClip(MediaPath("h264_aac.mp4")));
    std::string const seeking = fifo + " is a FIFO, and mp4 is written with moves back: give a regular file, or a container "
                                       "written front to back (.ts, .mkv)";
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } const cases[] = {
        {{"probe", fifo}, "cannot open " + fifo + ": not a regular file but a FIFO"},
        {{"probe", "/dev/zero"}, "cannot open /dev/zero: not a regular file but a device"},
        {{"-y", "remux", MediaPath("hevc_aac.mp4"), "-o", fifo}, seeking},
        {{"-y", "export", composition, "-o", fifo}, seeking},
        {{"probe", toFile}, "cannot open " + toFile + ": redirect to a non-http location refused: " + toFile +
                                " led to file:///etc/passwd"},
        {{"probe", loop}, "cannot open " + loop + ": too many redirects: more than 8 from " + loop},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.line);
        ExpectOneLine(RunVff(c.args), c.line);
    }
    ::close(reader);
    EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST(VffBadInput, OutputsThatCannotBeWritten) {
    std::string dir = OutputDir("VffBadInput.OutputsThatCannotBeWritten");
    std::string composition = WriteComposition(dir, "c.json", OneClip(MediaPath("h264_aac.mp4")));
    // A folder that does not exist.
    ExpectOneLine(RunVff({"export", composition, "-o", dir + "/no/such/out.mp4"}),
                  "export to " + dir + "/no/such/out.mp4 failed: No such file or directory");
    ExpectOneLine(RunVff({"remux", MediaPath("h264_nobf.mp4"), "-o", dir + "/no/such/out.mkv"}),
                  "remux to " + dir + "/no/such/out.mkv failed: No such file or directory");
    ExpectOneLine(RunVff({"plan", composition, "--segments", "2", "-o", dir + "/no/such/plan.json"}),
                  "cannot write " + dir + "/no/such/plan.json: No such file or directory");
    // A plan whose name is taken by a folder.
    fs::create_directories(dir + "/taken.json");
    ExpectOneLine(RunVff({"plan", composition, "--segments", "2", "-o", dir + "/taken.json"}),
                  "cannot write " + dir + "/taken.json: Is a directory");
    // The file grows past what the process may write: the export fails midway and its partial
    // output is removed.
    std::string out = dir + "/big.mp4";
    RunResult run = RunVff({"--quiet", "export", composition, "-o", out}, "trap '' XFSZ; ulimit -f 16;");
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.err.rfind("vff: export to " + out + " failed: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(fs::exists(out));
    // An input is never overwritten by its own export, not even with -y.
    std::string copy = dir + "/in.mp4";
    fs::copy_file(MediaPath("h264_aac.mp4"), copy);
    std::string self = WriteComposition(dir, "self.json", OneClip("in.mp4"));
    ExpectOneLine(RunVff({"export", self, "-o", copy}), copy + " already exists (give -y to overwrite it)");
    ExpectOneLine(RunVff({"-y", "export", self, "-o", copy}), "the output " + copy + " is also the input of clips[0]");
    // Also when the input is spelled as FFmpeg's "file:" location, wherever the command runs.
    std::string prefixed = WriteComposition(dir, "prefixed.json", OneClip("file:in.mp4"));
    ExpectOneLine(RunVff({"-y", "export", prefixed, "-o", copy}), "the output " + copy + " is also the input of clips[0]");
    ExpectOneLine(RunVff({"-y", "export", "prefixed.json", "-o", "in.mp4"}, "cd " + Quote(dir) + ";"),
                  "the output in.mp4 is also the input of clips[0]");
    EXPECT_EQ(fs::file_size(copy), fs::file_size(MediaPath("h264_aac.mp4")));
    // What the container or its audio encoder cannot take is refused before any work.
    ExpectOneLine(RunVff({"export", composition, "-o", dir + "/out.wav"}),
                  "-o: a wav file (" + dir + "/out.wav) cannot hold H.264 video");
    std::string surround = WriteComposition(dir, "surround.json", OneClip(MediaPath("h264_aac.mp4"), R"(, "channels": 6)"));
    ExpectOneLine(RunVff({"export", surround, "-o", dir + "/out.ts"}),
                  surround + ": output.channels: 6 is not a channel count the mp2 encoder takes (1, 2)");
    // Each value alone is taken, not the three together: the encoder is tried before any work.
    std::string lowRate = WriteComposition(dir, "lowrate.json", OneClip(MediaPath("h264_aac.mp4"), R"(, "sampleRate": 8000)"));
    ExpectOneLine(RunVff({"export", lowRate, "-o", dir + "/out.mkv"}),
                  lowRate + ": output: the libvorbis encoder does not take 8000 Hz, 2 channels at 160000 b/s "
                            "(sampleRate, channels, audioBitRate): Invalid argument");
    // An unknown quality on the command line.
    ExpectOneLine(RunVff({"export", composition, "-o", out, "--quality", "ultra"}),
                  "--quality: \"ultra\" is not one of low, medium, high, best");
}

TEST(VffBadInput, InterruptRemovesThePartialOutput) {
    std::string dir = OutputDir("VffBadInput.InterruptRemovesThePartialOutput");
    std::string clips;
    for (int i = 0; i < 40; ++i)  // 160 s of output: far longer than the moments before Ctrl-C
        clips += std::string(i ? "," : "") + R"({"location": ")" + MediaPath("h264_aac.mp4") + R"("})";
    std::string composition = WriteComposition(dir, "long.json", R"({"clips": [)" + clips + "]}");
    std::string out = dir + "/out.mp4";
    VffProcess vff({"--quiet", "export", composition, "-o", out});
    // Ctrl-C once the export writes its output.
    ASSERT_TRUE(vff.WaitUntil([&] { return WritingTemporaryOf(out); }));
    vff.Signal(SIGINT);
    RunResult run = vff.Wait().run;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "vff: export to " + out + " failed: interrupted\n");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(WritingTemporaryOf(out));
}

}  // namespace
}  // namespace vff::test
