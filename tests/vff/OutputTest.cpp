// What an export does at its output path: a new or (with -y) replaced regular file appears only
// when the export succeeded, the file that was there survives every failure and every signal,
// devices and FIFOs are written in place and never removed, a folder is refused, and temporary
// files that a killed run left are removed by the next run. Signals end any phase within a
// second, the open of a stalled location included.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "ToolRunner.h"
#include "support/HttpServer.h"
#include "support/TestMedia.h"

namespace vff::test {
namespace {

namespace fs = std::filesystem;

std::string Composition(std::string const& dir, std::string const& clips) {
    return CompositionFile(dir, R"("width": 320, "height": 240, "frameRate": 25)", clips);
}

std::string Clip(std::string const& location, double start = 0.5, double end = 1.5) {
    std::ostringstream text;
    text << R"({"location": ")" << location << R"(", "start": )" << start << R"(, "end": )" << end << "}";
    return text.str();
}

std::string LongClips(int count) {  // 4 s each: far longer than the moments before a signal
    std::string clips;
    for (int i = 0; i < count; ++i) clips += (i ? "," : "") + Clip(MediaPath("h264_aac.mp4"), 0, 4);
    return clips;
}

std::string ReadFile(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Names in `dir` other than `keep`.
std::vector<std::string> OtherFiles(std::string const& dir, std::vector<std::string> const& keep) {
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (std::find(keep.begin(), keep.end(), name) == keep.end()) names.push_back(name);
    }
    return names;
}

void ExpectOneLine(RunResult const& run, std::string const& line) {
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "vff: " + line + "\n");
}

// Starts vff with `args`, sends `signal` once `ready` holds and waits for the end.
VffProcess::Ended StopWith(std::vector<std::string> const& args, int signal, std::function<bool()> const& ready) {
    VffProcess vff(args);
    bool reached = vff.WaitUntil(ready);
    EXPECT_TRUE(reached) << "vff ended, or never got to the phase under test";
    vff.Signal(signal);
    return vff.Wait();
}

TEST(VffOutput, ExistingFileNeedsOverwriteAndSurvivesFailures) {
    std::string dir = OutputDir("VffOutput.ExistingFileNeedsOverwriteAndSurvivesFailures");
    std::string composition = Composition(dir, Clip(MediaPath("h264_aac.mp4")));
    std::string out = dir + "/out.mp4";
    std::string before = "not a video, but the user's file\n";
    std::ofstream(out) << before;
    ::chmod(out.c_str(), 0640);

    // Refused in one line, before any work, as the ffmpeg CLI does without -y.
    ExpectOneLine(RunVff({"export", composition, "-o", out}), out + " already exists (give -y to overwrite it)");
    EXPECT_EQ(ReadFile(out), before);
    // A failure after the output is opened (the file grows past what the process may write).
    RunResult failed = RunVff({"-q", "-y", "export", composition, "-o", out}, "trap '' XFSZ; ulimit -f 16;");
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err.rfind("vff: export to " + out + " failed: ", 0), 0u) << failed.err;
    EXPECT_EQ(ReadFile(out), before);
    EXPECT_EQ(OtherFiles(dir, {"c.json", "out.mp4"}), std::vector<std::string>{});
    // -y replaces it, keeping its permissions.
    RunResult replaced = RunVff({"-q", "export", composition, "-o", out, "-y"});
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(Probe(out, "v:0", "nb_read_frames"), "25");
    struct stat info{};
    ASSERT_EQ(::stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(OtherFiles(dir, {"c.json", "out.mp4"}), std::vector<std::string>{});
}

TEST(VffOutput, WhatIsNotARegularFileIsWrittenInPlaceOrRefused) {
    std::string dir = OutputDir("VffOutput.WhatIsNotARegularFileIsWrittenInPlaceOrRefused");
    std::string composition = Composition(dir, Clip(MediaPath("h264_aac.mp4")));
    // A folder.
    fs::create_directory(dir + "/folder.mp4");
    ExpectOneLine(RunVff({"-y", "export", composition, "-o", dir + "/folder.mp4"}),
                  dir + "/folder.mp4 is a folder, not a file");
    // A FIFO with a reader gets the stream and stays a FIFO; the summary describes what was sent.
    std::string fifo = dir + "/pipe.ts";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    RunResult piped = RunShell("cat " + Quote(fifo) + " > " + Quote(dir + "/copy.ts") + " & " + Quote(VFF_BINARY) +
                               " -q export " + Quote(composition) + " -o " + Quote(fifo) + "; status=$?; wait; exit $status");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out.rfind("wrote " + fifo + ": video h264 320x240 25 fps, audio mp2 48000 Hz 2 ch; 1.00 s in ", 0), 0u)
        << piped.out;
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(Probe(dir + "/copy.ts", "v:0", "nb_read_frames"), "25");
    // A device: written in place, never removed, not even when the write fails.
    RunResult null = RunVff({"-q", "export", composition, "-o", "/dev/null"});
    EXPECT_EQ(null.status, 0) << null.err;
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    std::string full = dir + "/full";
    ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);  // what /dev/full is
    RunResult failed = RunVff({"-q", "export", composition, "-o", full});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "vff: export to " + full + " failed: No space left on device\n");
    EXPECT_TRUE(fs::is_character_file(full));
}

// A symbolic link is followed to what it names, existing or not, and the link's own name picks
// the container (the file it names may have another name, or be a device); the link stays.
TEST(VffOutput, SymbolicLinksAreFollowedAndKept) {
    std::string dir = OutputDir("VffOutput.SymbolicLinksAreFollowedAndKept");
    std::string composition = Composition(dir, Clip(MediaPath("h264_aac.mp4")));
    std::ofstream(dir + "/blob") << "the user's file\n";
    struct Case {
        char const* link;
        std::string names;
        std::string written;  // what then holds the export ("" for a device)
    } const cases[] = {
        {"existing.mp4", "blob", dir + "/blob"},
        {"nothing-yet.mp4", dir + "/made.mp4", dir + "/made.mp4"},
        {"device.mp4", "/dev/null", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.link);
        std::string link = dir + "/" + c.link;
        ASSERT_EQ(::symlink(c.names.c_str(), link.c_str()), 0);
        RunResult run = RunVff({"-q", "-y", "export", composition, "-o", link});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link).string(), c.names);
        if (!c.written.empty()) {
            EXPECT_EQ(Probe(c.written, "v:0", "nb_read_frames"), "25");
            RunResult format = RunShell("ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 " + Quote(c.written));
            EXPECT_EQ(format.out, "mov,mp4,m4a,3gp,3g2,mj2\n");
        }
    }
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(VffOutput, TemporaryFilesOfAKilledRunAreRemovedByTheNext) {
    std::string dir = OutputDir("VffOutput.TemporaryFilesOfAKilledRunAreRemovedByTheNext");
    std::string out = dir + "/out.mp4";
    std::string composition = Composition(dir, LongClips(40));
    // SIGKILL: only a clearly named temporary file can remain, never a file under the output's name.
    VffProcess::Ended killed =
        StopWith({"-q", "export", composition, "-o", out}, SIGKILL, [&] { return WritingTemporaryOf(out); });
    EXPECT_EQ(killed.run.status, 128 + SIGKILL);
    EXPECT_FALSE(fs::exists(out));
    std::vector<std::string> left = OtherFiles(dir, {"c.json"});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("out.mp4.vff-partial-", 0), 0u) << left[0];
    // A temporary file of a run still going (it holds the lock) stays; files of another output stay.
    std::string live = dir + "/out.mp4.vff-partial-1-0.mp4";
    int fd = ::open(live.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    std::ofstream(dir + "/other.mp4.vff-partial-2-0.mp4") << "x";
    // A file of that name that another user owns (a shared folder) is not this user's to remove.
    std::string foreign = dir + "/out.mp4.vff-partial-3-0.mp4";
    bool root = ::geteuid() == 0;
    if (root) {
        std::ofstream(foreign) << "x";
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }
    // The next run for the same output removes the dead run's file, whatever the run's outcome.
    std::string shortComposition = Composition(dir, Clip(MediaPath("h264_aac.mp4")));
    RunResult next = RunVff({"-q", "export", shortComposition, "-o", out});
    ASSERT_EQ(next.status, 0) << next.err;
    std::vector<std::string> after = OtherFiles(dir, {"c.json", "out.mp4"});
    std::sort(after.begin(), after.end());
    std::vector<std::string> kept{"other.mp4.vff-partial-2-0.mp4", "out.mp4.vff-partial-1-0.mp4"};
    if (root) kept.push_back("out.mp4.vff-partial-3-0.mp4");
    EXPECT_EQ(after, kept);
    ::close(fd);
}

TEST(VffOutput, OneSignalEndsTheExportAndKeepsTheOldFile) {
    std::string dir = OutputDir("VffOutput.OneSignalEndsTheExportAndKeepsTheOldFile");
    std::string out = dir + "/out.mp4";
    std::string composition = Composition(dir, LongClips(40));
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        std::ofstream(out) << "old";
        VffProcess::Ended stopped =
            StopWith({"-q", "-y", "export", composition, "-o", out}, signal, [&] { return WritingTemporaryOf(out); });
        EXPECT_EQ(stopped.run.status, 1);
        EXPECT_LT(stopped.secondsAfterSignal, 1.0);
        EXPECT_EQ(stopped.run.err, "vff: export to " + out + " failed: interrupted\n");
        EXPECT_EQ(ReadFile(out), "old");
        EXPECT_EQ(OtherFiles(dir, {"c.json", "out.mp4"}), std::vector<std::string>{});
    }
}

// The new file is read back (for the closing line) before it is renamed into place: a signal
// that comes the moment it appears finds the command done, which succeeds; it never fails with
// the old file already replaced. The rename is watched (inotify), so the signal follows it
// within microseconds, where reading the file back takes milliseconds; also the join of --jobs.
TEST(VffOutput, ASignalOnceTheNewFileIsInPlaceFindsTheCommandDone) {
    std::string dir = OutputDir("VffOutput.ASignalOnceTheNewFileIsInPlaceFindsTheCommandDone");
    std::string out = dir + "/out.mp4";
    std::string composition = Composition(dir, LongClips(2));
    for (std::vector<std::string> const& more :
         {std::vector<std::string>{}, std::vector<std::string>{"--jobs", "2"}}) {
        SCOPED_TRACE(more.empty() ? "export" : "export --jobs 2");
        std::ofstream(out) << "old";
        int const watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO), 0);
        auto inPlace = [&] {
            pollfd ready{watch, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) return false;
            alignas(inotify_event) char events[4096];
            ssize_t const got = ::read(watch, events, sizeof events);
            for (ssize_t at = 0; at < got;) {
                auto const* event = reinterpret_cast<inotify_event const*>(events + at);
                if (event->len && std::string(event->name) == "out.mp4") return true;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
            return false;
        };
        std::vector<std::string> args{"-q", "-y", "export", composition, "-o", out};
        args.insert(args.end(), more.begin(), more.end());
        VffProcess::Ended ended = StopWith(args, SIGTERM, inPlace);
        ::close(watch);
        EXPECT_EQ(ended.run.status, 0) << ended.run.err;
        EXPECT_NE(ReadFile(out), "old");
        EXPECT_EQ(OtherFiles(dir, {"c.json", "out.mp4"}), std::vector<std::string>{});
    }
}

// The demo's first phase makes its clips: a signal there ends it too, and nothing of it stays.
TEST(VffOutput, OneSignalEndsTheDemoWhileItMakesItsClips) {
    std::string dir = OutputDir("VffOutput.OneSignalEndsTheDemoWhileItMakesItsClips");
    std::string out = dir + "/demo.mp4";
    VffProcess::Ended stopped = StopWith({"-q", "demo", "-o", out}, SIGTERM,
                                         [&] { return WritingTemporaryOf(dir + "/demo-clip-a.mp4"); });
    EXPECT_EQ(stopped.run.status, 1);
    EXPECT_LT(stopped.secondsAfterSignal, 1.0);
    EXPECT_EQ(stopped.run.err, "vff: interrupted\n");
    // The first clip may be done when the signal comes, never the second one or the composition.
    EXPECT_EQ(OtherFiles(dir, {"demo-clip-a.mp4"}), std::vector<std::string>{});
}

TEST(VffOutput, OneSignalEndsAnOpenThatStalls) {
    std::string dir = OutputDir("VffOutput.OneSignalEndsAnOpenThatStalls");
    HttpServer server(MediaPath(""));
    // The header (moov first) stops after 1000 bytes: the open waits for the rest.
    server.SetFault(HttpServer::Fault_t::Stall, 1000);
    std::string url = server.Url("h264_aac_faststart.mp4");
    std::string composition = Composition(dir, Clip(url));
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        // The open has begun once the request is in; the stall lasts the read time-out (4 s).
        int requests = server.Requests();
        VffProcess::Ended stopped = StopWith({"export", composition, "-o", dir + "/out.mp4"}, signal,
                                             [&] { return server.Requests() > requests; });
        EXPECT_EQ(stopped.run.status, 1);
        EXPECT_LT(stopped.secondsAfterSignal, 1.0);
        EXPECT_EQ(stopped.run.err, "vff: cannot open " + url + ": interrupted\n");
    }
    EXPECT_EQ(OtherFiles(dir, {"c.json"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace vff::test
