// The time bounds of one input container's I/O, all derived from its read time-out T
// (AVFormatContextOptions_t::ioTimeoutMicroseconds):
//
//   the open (avformat_open_input and avformat_find_stream_info together,   5 T
//     connections, headers and probing included)
//   one read or seek, reconnects included                                   3 T
//   no byte at all within a read or seek: after the last byte (or its       2 T
//     start), however many reconnects are tried meanwhile
//   a trickle: over every T spent inside reads and seeks, fewer bytes than
//     the floor rate (AVFormatContextOptions_t::minimumBytesPerSecond) end the
//     read
// Bytes are counted for reads and seeks only: during the open (and while FFmpeg closes what a
// failed open had opened) its I/O contexts may already be gone.
//
// A single connection's wait for data is also bounded by T itself (FFmpeg's rw_timeout); the
// bounds above hold across connections, so endless headers, an endless header line, an endless
// body during the open, a stalled server and a reconnect loop all end. Time between operations
// (a reader that waits for its consumer) counts nowhere. The handle's interrupt callback asks
// Check(); a T of 0 or less switches every bound off.
#pragma once

#include <cstdint>
#include <string>

namespace video::ffmpeg {

class IoBounds_t {
public:
    enum class Phase_t { Open, Read };

    IoBounds_t(std::int64_t timeoutMicroseconds, std::int64_t minimumBytesPerSecond);

    // An operation starts or ends; `bytes` is the count of bytes read so far, `now` in
    // microseconds of a monotonic clock. Nested operations count as their outermost one.
    void Begin(Phase_t phase, std::int64_t bytes, std::int64_t now);
    void End(std::int64_t bytes, std::int64_t now);
    // Empty while every bound holds, else why the operation must end (sticky until the next
    // Begin of an outermost operation).
    std::string const& Check(std::int64_t bytes, std::int64_t now);
    bool Struck() const { return !failure_.empty(); }
    // Whether Check can find a bound broken: inside an operation, with the bounds switched on.
    bool Watching() const { return timeout_ > 0 && depth_ > 0; }
    // Whether Check wants the byte count: only inside a read or seek.
    bool CountsBytes() const { return depth_ > 0 && phase_ == Phase_t::Read; }
    std::string const& Failure() const { return failure_; }

private:
    void Progress(std::int64_t bytes, std::int64_t now);
    void AddBusy(std::int64_t now);
    void CheckFloor(std::int64_t bytes, std::int64_t now);
    void Fail(std::string reason) { failure_ = std::move(reason); }

    std::int64_t timeout_;
    std::int64_t floor_;
    int depth_ = 0;
    Phase_t phase_ = Phase_t::Read;
    std::int64_t started_ = 0;        // start of the outermost operation
    std::int64_t lastBytes_ = 0;      // byte count at the last progress seen
    std::int64_t lastProgress_ = 0;   // when the byte count last grew (or the operation began)
    std::int64_t windowBytes_ = 0;    // bytes at the start of the floor window
    std::int64_t windowBusy_ = 0;     // time spent inside operations in the floor window
    std::int64_t busySince_ = 0;      // when the current operation's share was last added
    std::string failure_;
};

}  // namespace video::ffmpeg
