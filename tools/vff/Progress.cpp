/*
 * Tracks the media seconds a job has finished and draws them with speed and time left. Update
 * stores the latest position and draws only when the mode's interval has passed; Finish draws the
 * closing state once, whatever the interval. All times come from the injected clock, read first at
 * construction. A total of 0 or less means the length is unknown, and then neither percentage nor
 * time left is shown.
 */
#include "Progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vff {
namespace {
constexpr double kBarInterval = 0.1;   // redraws per second on a terminal: smooth, cheap
constexpr double kLineInterval = 1.0;  // a line a second keeps a log readable
constexpr int kBarWidth = 30;

std::string Fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}
}  // namespace

Progress::Mode Progress::ModeForStderr(bool quiet) {
    if (quiet) return Mode::Quiet;
    return isatty(STDERR_FILENO) ? Mode::Bar : Mode::Lines;
}

// start_ calls clock_, so clock_ must stay declared before it in the class: members are
// initialized in declaration order.
Progress::Progress(Mode mode, std::string label, double total, std::ostream& out, Progress::Clock clock)
    : mode_(mode), label_(std::move(label)), total_(total), out_(out), clock_(std::move(clock)), start_(clock_()), lastDraw_(start_) {}

Progress::~Progress() {
    // A job that failed leaves a half-drawn bar: end its line so the error starts on its own.
    if (mode_ == Mode::Bar && !finished_ && drawn_) out_ << '\n' << std::flush;
}

double Progress::SteadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string Progress::FormatClock(double seconds) {
    // Rounded before it is split, so 59.6 gives "01:00" and not "00:60"; 3725 gives "1:02:05".
    long total = std::lround(std::max(0.0, seconds));
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%02ld:%02ld", total / 60, total % 60);
    return text;
}

double Progress::Elapsed() const { return clock_() - start_; }

double Progress::Speed() const {
    double elapsed = Elapsed();
    // Zero elapsed time gives speed 0, which Draw shows as "--:--" left.
    return elapsed > 0 ? done_ / elapsed : 0.0;
}

void Progress::Update(double done) {
    if (!std::isfinite(done)) return;  // a packet without a time says nothing about progress
    // A job of unknown length (a raw stream without duration) counts up without a bound.
    done_ = total_ > 0 ? std::clamp(done, 0.0, total_) : std::max(done, 0.0);
    // done_ is already stored, so Speed() also holds in quiet mode.
    if (mode_ == Mode::Quiet) return;
    double now = clock_();
    if (now - lastDraw_ < (mode_ == Mode::Bar ? kBarInterval : kLineInterval)) return;
    lastDraw_ = now;
    Draw(false);
}

void Progress::Finish() {
    if (finished_) return;
    finished_ = true;
    // The last Update may have fallen short of the total; a finished job still shows 100%.
    if (total_ > 0) done_ = total_;
    if (mode_ != Mode::Quiet) Draw(true);
}

void Progress::Draw(bool final) {
    drawn_ = true;
    double fraction = total_ > 0 ? done_ / total_ : 1.0;
    double speed = Speed();
    // With 60 of 240 s done in 20 s, the speed is 3 and 180 / 3 gives "01:00".
    std::string left = speed > 0 ? FormatClock((total_ - done_) / speed) : "--:--";
    std::string percent = std::to_string(std::lround(fraction * 100)) + "%";
    if (total_ <= 0) {
        out_ << (mode_ == Mode::Bar ? "\r" : "") << label_ << ": " << Fixed(done_, 1) << " s, " << Fixed(speed, 1)
             << "x real time" << (mode_ == Mode::Bar ? "\033[K" : "") << (final || mode_ != Mode::Bar ? "\n" : "");
    } else if (mode_ == Mode::Bar) {
        // Rounds down: 0.55 fills 16 of 30 cells. Update's clamp keeps the fraction within 0 and
        // 1, without which the count of dots could go negative.
        int filled = static_cast<int>(fraction * kBarWidth);
        // The return to the line's start overwrites the old bar, and \033[K erases what a longer
        // one left behind.
        out_ << '\r' << label_ << " [" << std::string(filled, '#') << std::string(kBarWidth - filled, '.') << "] "
             << percent << "  " << FormatClock(done_) << " / " << FormatClock(total_) << "  left " << left << "  "
             << Fixed(speed, 1) << "x\033[K";
        if (final) out_ << '\n';
    } else {
        out_ << label_ << ": " << percent << " (" << Fixed(done_, 1) << " of " << Fixed(total_, 1) << " s), "
             << Fixed(speed, 1) << "x real time, " << (final ? "done" : left + " left") << '\n';
    }
    out_ << std::flush;
}

}  // namespace vff
