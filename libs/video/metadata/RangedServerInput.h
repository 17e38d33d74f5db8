// Reading a remote file from a server that serves byte ranges, holding the server to what it
// answers. FFmpeg's http protocol moves in such a file by a new request for a range: it refuses
// a reply that starts elsewhere (a 206 of another range, or the whole file as 200) by failing the
// move, takes a reply's total length as the file's new length, and ends the data where a
// connection ends for good. The demuxers read on after a failed move and then blame the data
// ("moov atom not found"). This input stands between the container and the request's body: a
// move the server did not serve, a reply that gives the file another length, and a body that
// ends before the file's length each fail the read or seek with AVERROR(EIO) (a body that failed
// keeps its own code, such as a time-out's), and Failure() says which byte was asked for and
// what came back.
//
// Used by one container, under whatever serialises that container's calls; no locks of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "video/ffmpeg/FfmpegOwners.h"

namespace video::ffmpeg {

class RangedServerInput_t {
public:
    using CloseBody_t = std::function<void(AVIOContext* body)>;

    // Takes `body`, the first request's I/O (seekable, its length known and above 0), closed
    // through `close`. Throws FfmpegErrorException_t when the I/O context cannot be made (the
    // body is closed then too).
    RangedServerInput_t(AVIOContext* body, CloseBody_t close);
    RangedServerInput_t(RangedServerInput_t const&) = delete;
    RangedServerInput_t& operator=(RangedServerInput_t const&) = delete;
    ~RangedServerInput_t();

    // The I/O context to give the container (it stays this object's).
    AVIOContext* Context() const { return context_.get(); }
    // Why a read or seek since the last ClearFailure() failed, when the server's replies were
    // the cause ("the connection ended at byte 79632 of 159264"); empty when none did. A
    // demuxer may carry on after a failed move (and an open then succeed on data that was never
    // read), so the reason stays until its owner has looked.
    std::string const& Failure() const { return failure_; }
    void ClearFailure() { failure_.clear(); }

private:
    static int ReadCallback(void* opaque, std::uint8_t* buffer, int size);
    static std::int64_t SeekCallback(void* opaque, std::int64_t offset, int whence);

    int Read(std::uint8_t* buffer, int size);
    std::int64_t Seek(std::int64_t offset, int whence);
    // Records why and returns AVERROR(EIO).
    int Fail(std::string why);

    struct BodyCloser_t {
        CloseBody_t const* close;
        void operator()(AVIOContext* body) const { (*close)(body); }
    };

    CloseBody_t close_;
    std::unique_ptr<AVIOContext, BodyCloser_t> body_;
    std::int64_t size_;          // as the first reply gave it
    std::int64_t position_ = 0;  // of the next byte the container gets
    std::string failure_;
    CustomIoContextPtr context_;
};

}  // namespace video::ffmpeg
