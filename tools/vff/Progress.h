// Progress of a long job, reported on stderr: a bar redrawn in place on a terminal, plain lines
// (about one a second) when stderr is a file or a pipe, nothing with --quiet. Shows the media
// time done, the wall time left and the speed as a multiple of real time.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

namespace vff {

class Progress {
public:
    enum class Mode { Bar, Lines, Quiet };
    using Clock = std::function<double()>;  // seconds since any fixed point

    // Bar when stderr is a terminal, otherwise Lines; Quiet when asked.
    static Mode ModeForStderr(bool quiet);

    Progress(Mode mode, std::string label, double total, std::ostream& out, Clock clock = SteadySeconds);
    ~Progress();
    Progress(Progress const&) = delete;
    Progress& operator=(Progress const&) = delete;

    // `done`: seconds of media finished so far.
    void Update(double done);
    // Draws the final state once (the bar ends its line).
    void Finish();

    // Wall seconds since construction, and media seconds per wall second.
    double Elapsed() const;
    double Speed() const;

    static double SteadySeconds();
    static std::string FormatClock(double seconds);  // "mm:ss" or "h:mm:ss"

private:
    void Draw(bool final);

    Mode mode_;
    std::string label_;
    double total_;
    std::ostream& out_;
    Clock clock_;
    double start_;
    double done_ = 0.0;
    double lastDraw_;  // the first draw waits one interval: short jobs print no progress
    bool drawn_ = false;
    bool finished_ = false;
};

}  // namespace vff
