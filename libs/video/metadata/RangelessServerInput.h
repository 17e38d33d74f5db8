// Reading a remote file from a server that ignores byte ranges (it answers every request with
// the whole file, 200, and announces no ranges). FFmpeg moves in such an input only by
// reconnecting with a range, and takes the whole file that comes back for the bytes it asked
// for: every packet read after a move back (a seek, an index at the file's end) would be
// silently wrong. This input gives the container exact bytes instead: it reads the body front to
// back, moves forward by reading on, and moves back by asking for the whole file again and
// reading up to the wanted byte. A connection that ends early is replaced the same way. Exact,
// at the cost of reading the file again from its start for every move back. A body that still
// ends early (reconnects not allowed, or used up), or a new request that gives the file another
// length, fails the read with a reason in Failure(), as RangedServerInput_t does.
//
// A server may also send the body without telling its length (chunked): the end of the body is
// then the end of the file, and its length is known from there. As no length can vouch for a
// new request then, its first bytes must be those of the first request: a location that does
// not serve one file (a live stream) fails the move back instead of giving other bytes.
//
// Used by one container, under whatever serialises that container's calls; no locks of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "video/ffmpeg/FfmpegOwners.h"

namespace video::ffmpeg {

class RangelessServerInput_t {
public:
    // A new request for the whole file: its body, read from byte 0, or a negative FFmpeg error.
    // The opener asks for the file without ranges and without FFmpeg's own reconnects (which
    // would ask for ranges).
    using OpenBody_t = std::function<int(AVIOContext** body)>;
    // Closes a body the opener gave.
    using CloseBody_t = std::function<void(AVIOContext* body)>;

    // `size` is the file's length (bytes, above 0; below 0 when the server does not tell it);
    // `reconnect`: a body that ends early, or whose connection fails, is replaced by a new
    // request. Throws FfmpegErrorException_t when the I/O context cannot be made.
    RangelessServerInput_t(OpenBody_t open, CloseBody_t close, std::int64_t size, bool reconnect);
    RangelessServerInput_t(RangelessServerInput_t const&) = delete;
    RangelessServerInput_t& operator=(RangelessServerInput_t const&) = delete;
    ~RangelessServerInput_t();

    // The I/O context to give the container (it stays this object's).
    AVIOContext* Context() const { return context_.get(); }
    // Why a read since the last ClearFailure() failed ("the connection ended at byte 79632 of
    // 159264"); empty when none did.
    std::string const& Failure() const { return failure_; }
    void ClearFailure() { failure_.clear(); }

private:
    static int ReadCallback(void* opaque, std::uint8_t* buffer, int size);
    static std::int64_t SeekCallback(void* opaque, std::int64_t offset, int whence);

    int Read(std::uint8_t* buffer, int size);
    std::int64_t Seek(std::int64_t offset, int whence);
    // A new request for the whole file; the body starts again at byte 0.
    int Restart();
    // Reads on to `target`, throwing the bytes away.
    int SkipTo(std::int64_t target);
    // Without a told length: reads a new body's first bytes, keeps them from the first body and
    // compares them with those from then on.
    int CheckStart();

    struct BodyCloser_t {
        RangelessServerInput_t* input;
        void operator()(AVIOContext* body) const { input->close_(body); }
    };

    OpenBody_t open_;
    CloseBody_t close_;
    std::int64_t size_;              // below 0 until known when the server does not tell it
    bool const told_;                // the server told the length
    bool reconnect_;                 // an early end of the body is repaired by a new request
    std::vector<std::uint8_t> start_;  // without a told length: the file's first bytes
    // The current request's body, closed through close_; empty until the first read.
    std::unique_ptr<AVIOContext, BodyCloser_t> body_{nullptr, BodyCloser_t{this}};
    std::int64_t position_ = 0;      // of the next byte `body_` gives
    std::vector<std::uint8_t> scratch_;
    std::string failure_;
    bool changed_ = false;           // a new request gave another file: no read succeeds again
    CustomIoContextPtr context_;
};

}  // namespace video::ffmpeg
