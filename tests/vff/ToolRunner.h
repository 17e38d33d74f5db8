// Runs the built vff binary (or any shell command) and captures what it prints, and reads
// decoded media back through the ffmpeg CLI for the end-to-end checks.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vff::test {

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Single-quotes one shell argument.
std::string Quote(std::string const& text);
// Runs `command` with sh; `env` ("NAME=value ...") goes in front.
RunResult RunShell(std::string const& command);
// Writes DIR/c.json with the given output settings (the members of the "output" object) and
// clips (JSON objects, comma-separated); returns its path.
std::string CompositionFile(std::string const& dir, std::string const& output, std::string const& clips);
// Runs the vff binary with the given (already separated) arguments.
RunResult RunVff(std::vector<std::string> const& args, std::string const& prefix = "");

// A vff process started directly (no shell in between, whose background jobs would ignore
// SIGINT), with SIGINT, SIGTERM and SIGHUP at their default dispositions and unblocked, its
// stdout and stderr captured. Signal tests wait until it is demonstrably in the phase they
// test, then signal it.
class VffProcess {
public:
    struct Ended {
        RunResult run;                  // status: the exit code, or 128 + the ending signal
        double secondsAfterSignal = 0;  // from Signal() to the process's end
    };

    explicit VffProcess(std::vector<std::string> const& args);
    VffProcess(VffProcess const&) = delete;
    VffProcess& operator=(VffProcess const&) = delete;
    // Kills and reaps a process still running.
    ~VffProcess();

    // Polls `ready` until it holds (true), or until the process ended or `seconds` passed
    // (false).
    bool WaitUntil(std::function<bool()> const& ready, double seconds = 120);
    void Signal(int signal);
    // Waits for the end (SIGKILL after `seconds`).
    Ended Wait(double seconds = 120);

private:
    bool Running();

    pid_t pid_ = -1;
    int rawStatus_ = 0;
    bool reaped_ = false;
    std::string base_;  // its stdout and stderr go to base_ + ".out" / ".err"
    double signalled_ = 0;
};

// True once a temporary file of the output `out` exists beside it: an export is writing.
bool WritingTemporaryOf(std::string const& out);

// A media file made once (shared by the test processes) with the ffmpeg CLI: `ffmpegArgs` are
// the inputs and options, the output name is appended.
std::string ToolMedia(std::string const& name, std::string const& ffmpegArgs);

// Luma pictures (width x height bytes each) of a file's video, decoded by the ffmpeg CLI.
std::vector<std::string> DecodeGrayFrames(std::string const& path, int width, int height);
// The first channel of a file's audio as 32-bit floats at `rate`.
std::vector<float> DecodeMonoAudio(std::string const& path, int rate);
// A stream's field from ffprobe (e.g. "v:0", "nb_read_frames" with counting).
std::string Probe(std::string const& path, std::string const& stream, std::string const& field);

// Power of a tone of `hz` in samples [begin, begin + length) (Goertzel).
double TonePower(std::vector<float> const& samples, std::size_t begin, std::size_t length, double hz, int rate);
double Rms(std::vector<float> const& samples, std::size_t begin, std::size_t length);

}  // namespace vff::test
