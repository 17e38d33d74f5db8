/*
 * Decides when an open or a read has taken too long, stalled or trickled, from byte counts and
 * microsecond times that the caller passes in. Begin and End bracket an operation, and Check,
 * called in between, returns the reason once a bound is broken. The floor's window outlives single
 * operations, while the other limits start afresh with each outermost one.
 */
#include "video/metadata/IoBounds.h"

#include <cstdio>

namespace video::ffmpeg {
namespace {

// With a time-out of 8 s, an open may last 40 s, a read 24 s, and a read's silence 16 s.
constexpr std::int64_t kOpenBound = 5;   // in read time-outs
constexpr std::int64_t kReadBound = 3;
constexpr std::int64_t kSilenceBound = 2;

std::string Seconds(std::int64_t microseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(microseconds) / 1e6);
    return text;
}

}  // namespace

IoBounds_t::IoBounds_t(std::int64_t timeoutMicroseconds, std::int64_t minimumBytesPerSecond)
    : timeout_(timeoutMicroseconds), floor_(minimumBytesPerSecond) {}

void IoBounds_t::Begin(Phase_t phase, std::int64_t bytes, std::int64_t now) {
    // Nested operations only raise the depth, so they cannot restart the outer one's clock or
    // clear its failure.
    if (depth_++ > 0) return;
    phase_ = phase;
    started_ = now;
    lastBytes_ = bytes;
    lastProgress_ = now;
    busySince_ = now;
    failure_.clear();
}

void IoBounds_t::End(std::int64_t bytes, std::int64_t now) {
    if (depth_ == 0 || --depth_ > 0) return;
    Progress(bytes, now);
    if (phase_ == Phase_t::Read) AddBusy(now);
}

std::string const& IoBounds_t::Check(std::int64_t bytes, std::int64_t now) {
    // A time-out of zero or less turns off every bound, the floor included. The first failure is
    // kept until the next outermost Begin.
    if (timeout_ <= 0 || depth_ == 0 || !failure_.empty()) return failure_;
    Progress(bytes, now);
    bool open = phase_ == Phase_t::Open;
    std::int64_t bound = (open ? kOpenBound : kReadBound) * timeout_;
    if (now - started_ > bound) {
        Fail(std::string(open ? "the open" : "a read") + " took longer than " + Seconds(bound));
    } else if (!open && now - lastProgress_ > kSilenceBound * timeout_) {
        Fail("no data for " + Seconds(now - lastProgress_));
    } else if (!open) {
        CheckFloor(bytes, now);
    }
    return failure_;
}

void IoBounds_t::Progress(std::int64_t bytes, std::int64_t now) {
    if (bytes == lastBytes_) return;
    lastBytes_ = bytes;
    lastProgress_ = now;
}

void IoBounds_t::AddBusy(std::int64_t now) {
    windowBusy_ += now - busySince_;
    busySince_ = now;
}

// The floor is measured over time spent inside operations only, in windows of one time-out
// that may span many short reads.
void IoBounds_t::CheckFloor(std::int64_t bytes, std::int64_t now) {
    if (floor_ <= 0) return;
    AddBusy(now);
    // Shorter spans are not judged, so a brief pause cannot fail a read by itself.
    if (windowBusy_ < timeout_) return;
    std::int64_t got = bytes - windowBytes_;
    // At a floor of 1000 bytes/s, 8000 bytes in 10 busy seconds fail, reported as 800 bytes/s.
    if (got * 1000000 < floor_ * windowBusy_)
        Fail("data came at " + std::to_string(got * 1000000 / windowBusy_) + " bytes/s, below the floor of " +
             std::to_string(floor_) + " bytes/s");
    windowBytes_ = bytes;
    windowBusy_ = 0;
}

}  // namespace video::ffmpeg
