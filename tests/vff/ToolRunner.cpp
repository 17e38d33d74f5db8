/*
 * Runs commands for the end-to-end tests, keeps what they print and measures the media they leave.
 * RunShell and VffProcess both send stdout and stderr to files under a fresh RunBase name and read
 * them back once the process has ended. VffProcess keeps the child's pid, its raw wait status and
 * a reaped flag; Running() polls without blocking and sets the flag, which the waiting methods and
 * the destructor rely on. The decoding helpers read the tools' raw output through a pipe instead,
 * and TonePower and Rms work on the samples decoded that way.
 */
#include "ToolRunner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TestMedia.h"

namespace vff::test {
namespace {

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadAll(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Seconds on the steady clock, so a change of the system's time cannot stretch or cut a deadline.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One name per captured run in this test process's folder.
std::string RunBase() {
    // The pid keeps test processes apart, the counter the runs within one: base names end in /0,
    // /1, /2.
    static int counter = 0;
    static std::string const dir = OutputDir("vff-run-" + std::to_string(getpid()));
    return dir + "/" + std::to_string(counter++);
}

// The exit status is dropped, so a failing command shows only as empty or short output; its stderr
// is not captured.
std::string Capture(std::string const& command) {
    std::string bytes;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return bytes;
    char buffer[65536];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) bytes.append(buffer, n);
    pclose(pipe);
    return bytes;
}

}  // namespace

std::string Quote(std::string const& text) {
    std::string quoted = "'";
    // A quote cannot be escaped inside single quotes: it closes them, adds an escaped quote and
    // opens them again, so it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

RunResult RunShell(std::string const& command) {
    std::string base = RunBase();
    // The parentheses make the redirections cover the whole of a command such as "a; b", not just
    // its last part.
    std::string full = "(" + command + ") >" + Quote(base + ".out") + " 2>" + Quote(base + ".err") + " </dev/null";
    int raw = std::system(full.c_str());
    RunResult result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = ReadAll(base + ".out");
    result.err = ReadAll(base + ".err");
    return result;
}

std::string CompositionFile(std::string const& dir, std::string const& output, std::string const& clips) {
    std::string path = dir + "/c.json";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before its path is returned.
    std::ofstream(path) << R"({"output": {)" << output << R"(}, "clips": [)" << clips << "]}";
    return path;
}

RunResult RunVff(std::vector<std::string> const& args, std::string const& prefix) {
    // The prefix stays unquoted so that the shell reads NAME=value in it as an assignment.
    std::string command = prefix + " " + Quote(VFF_BINARY);
    for (auto const& arg : args) command += " " + Quote(arg);
    return RunShell(command);
}

VffProcess::VffProcess(std::vector<std::string> const& args) : base_(RunBase()) {
    std::vector<std::string> words{VFF_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `words`, which must therefore not change or go away
    // before the spawn.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, (base_ + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, (base_ + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Ignored signals and the signal mask are inherited through exec, so both are reset here,
    // whatever the test process has set.
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // posix_spawn returns its error number; both helper objects are destroyed before that is
    // turned into an exception.
    int error = posix_spawn(&pid_, VFF_BINARY, &files, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    if (error != 0) throw std::runtime_error("cannot start " + std::string(VFF_BINARY));
}

VffProcess::~VffProcess() {
    if (!Running()) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &rawStatus_, 0);
}

bool VffProcess::Running() {
    if (reaped_) return false;
    pid_t done = ::waitpid(pid_, &rawStatus_, WNOHANG);
    // waitpid gives 0 while the child runs. A negative result means there is nothing left to wait
    // for, and counts as ended so that no loop keeps polling.
    if (done == pid_ || done < 0) reaped_ = true;
    return !reaped_;
}

bool VffProcess::WaitUntil(std::function<bool()> const& ready, double seconds) {
    for (double until = Now() + seconds; Now() < until;) {
        // Asked before the process is checked, so a condition that already holds counts even if
        // the process has just ended.
        if (ready()) return true;
        if (!Running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void VffProcess::Signal(int signal) {
    // Taken before the kill, so that the time the signal needs is part of the measurement.
    signalled_ = Now();
    ::kill(pid_, signal);
}

VffProcess::Ended VffProcess::Wait(double seconds) {
    for (double until = Now() + seconds; Running() && Now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Ended ended;
    // Measured before any SIGKILL, and up to one 2 ms poll late. It has a meaning only after
    // Signal().
    ended.secondsAfterSignal = Now() - signalled_;
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &rawStatus_, 0);
        // Keeps Running() and the destructor from waiting again for a pid the system may have
        // given away.
        reaped_ = true;
    }
    ended.run.status = WIFEXITED(rawStatus_) ? WEXITSTATUS(rawStatus_) : 128 + WTERMSIG(rawStatus_);
    ended.run.out = ReadAll(base_ + ".out");
    ended.run.err = ReadAll(base_ + ".err");
    return ended;
}

bool WritingTemporaryOf(std::string const& out) {
    std::filesystem::path target(out);
    std::string prefix = target.filename().string() + ".vff-partial-";
    std::error_code error;
    for (std::filesystem::directory_iterator it(target.parent_path(), error), end; !error && it != end;
         it.increment(error))
        if (it->path().filename().string().rfind(prefix, 0) == 0) return true;
    return false;
}

std::string ToolMedia(std::string const& name, std::string const& ffmpegArgs) {
    static std::string const dir = [] {
        auto path = std::filesystem::path(MediaPath("")).parent_path().parent_path() / "test-output" / "vff-media";
        std::filesystem::create_directories(path);
        return path.string();
    }();
    std::string path = dir + "/" + name;
    // An existing file is returned whatever `ffmpegArgs` says, so other arguments need another
    // name.
    if (std::filesystem::exists(path)) return path;
    // Made under a temporary name and renamed: test processes running side by side share it.
    std::string temporary = dir + "/tmp." + std::to_string(getpid()) + "." + name;
    // The temporary name ends in `name`, which leaves ffmpeg the extension to choose the container
    // by.
    RunResult made = RunShell("ffmpeg -nostdin -v error -y " + ffmpegArgs + " " + Quote(temporary));
    if (made.status == 0) std::filesystem::rename(temporary, path);
    return path;
}

std::vector<std::string> DecodeGrayFrames(std::string const& path, int width, int height) {
    std::string bytes = Capture("ffmpeg -nostdin -v error -i " + Quote(path) + " -f rawvideo -pix_fmt gray -");
    std::vector<std::string> frames;
    std::size_t size = std::size_t(width) * height;
    // Nothing scales the pictures, so width and height must be the video's own. An incomplete last
    // frame is dropped: at 4x2, 20 bytes give 2 frames.
    for (std::size_t at = 0; at + size <= bytes.size(); at += size) frames.push_back(bytes.substr(at, size));
    return frames;
}

std::vector<float> DecodeMonoAudio(std::string const& path, int rate) {
    std::string bytes = Capture("ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0:a:0 -af 'pan=mono|c0=c0' -ar " +
                                std::to_string(rate) + " -f f32le -");
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::copy_n(bytes.data(), samples.size() * sizeof(float), reinterpret_cast<char*>(samples.data()));
    return samples;
}

std::string Probe(std::string const& path, std::string const& stream, std::string const& field) {
    // Counting reads the whole stream, so it is asked for only when the field needs it.
    std::string count = field == "nb_read_frames" || field == "nb_read_packets" ? " -count_frames -count_packets" : "";
    std::string text = Capture("ffprobe -v error" + count + " -select_streams " + stream + " -show_entries stream=" +
                               field + " -of default=nw=1:nk=1 " + Quote(path));
    return text.substr(0, text.find('\n'));  // MPEG-TS lists its streams twice (program, stream)
}

double TonePower(std::vector<float> const& samples, std::size_t begin, std::size_t length, double hz, int rate) {
    double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / rate), s1 = 0, s2 = 0;
    for (std::size_t i = begin; i < begin + length && i < samples.size(); ++i) {
        double s = samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    // Dividing by the squared length makes the result independent of it: a sine of amplitude A
    // gives about A*A/4. Samples missing past the end still count in the length and lower the
    // result.
    return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / double(length * length);
}

double Rms(std::vector<float> const& samples, std::size_t begin, std::size_t length) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = begin; i < begin + length && i < samples.size(); ++i, ++n) sum += samples[i] * samples[i];
    // Divides by the samples really read, so a window reaching past the end is not diluted; an
    // empty one gives 0.
    return n ? std::sqrt(sum / n) : 0.0;
}

}  // namespace vff::test
