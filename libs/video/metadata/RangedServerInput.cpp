#include "video/metadata/RangedServerInput.h"

#include <cerrno>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "video/ffmpeg/FfmpegError.h"

namespace video::ffmpeg {
namespace {

constexpr int kBufferBytes = 32 * 1024;

std::string Bytes(std::int64_t value) { return std::to_string(value); }

}  // namespace

RangedServerInput_t::RangedServerInput_t(AVIOContext* body, CloseBody_t close)
    : close_(std::move(close)), body_(body, BodyCloser_t{&close_}), size_(avio_size(body)) {
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferBytes));
    if (buffer) context_.reset(avio_alloc_context(buffer, kBufferBytes, 0, this, &ReadCallback, nullptr, &SeekCallback));
    if (!context_) {
        av_free(buffer);
        THROW_FFMPEG_ERROR(AVERROR(ENOMEM));
    }
    context_->seekable = AVIO_SEEKABLE_NORMAL;
}

RangedServerInput_t::~RangedServerInput_t() = default;

int RangedServerInput_t::ReadCallback(void* opaque, std::uint8_t* buffer, int size) {
    return static_cast<RangedServerInput_t*>(opaque)->Read(buffer, size);
}

std::int64_t RangedServerInput_t::SeekCallback(void* opaque, std::int64_t offset, int whence) {
    return static_cast<RangedServerInput_t*>(opaque)->Seek(offset, whence);
}

int RangedServerInput_t::Read(std::uint8_t* buffer, int size) {
    if (position_ >= size_) return AVERROR_EOF;
    int const got = avio_read_partial(body_.get(), buffer, size);
    if (got > 0) {
        position_ += got;
        return got;
    }
    // An interruption (the handle's abort, its time bounds) says its own reason.
    if (got == AVERROR_EXIT) return got;
    // FFmpeg's reconnects, where allowed, have been tried: the data ends here for good. A
    // failure keeps its own code (a time-out is one to its readers); an end is a failure here.
    std::string why = "the connection ended at byte " + Bytes(position_) + " of " + Bytes(size_);
    if (got < 0 && got != AVERROR_EOF && got != AVERROR(EIO)) why += " (" + FfmpegErrorText(got) + ")";
    int const code = Fail(why);
    return got < 0 && got != AVERROR_EOF ? got : code;
}

std::int64_t RangedServerInput_t::Seek(std::int64_t offset, int whence) {
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return size_;
    std::int64_t target = -1;
    if (whence == SEEK_SET) target = offset;
    if (whence == SEEK_CUR) target = position_ + offset;
    if (whence == SEEK_END) target = size_ + offset;
    if (target < 0) return AVERROR(EINVAL);
    if (target >= size_) {
        // Nothing to ask the server for: the next read ends the data.
        position_ = target;
        return target;
    }
    std::int64_t const reached = avio_seek(body_.get(), target, SEEK_SET);
    if (reached == AVERROR_EXIT) return reached;
    // FFmpeg's http fails a move with -1 exactly when the reply does not start at the byte asked
    // for; the connection it had stays, and reading on would give the bytes after the old place.
    if (reached == AVERROR(EPERM))
        return Fail("the server answered a request for the bytes from " + Bytes(target) +
                    " on with a reply that does not start there");
    if (reached < 0)
        return Fail("a request for the bytes from " + Bytes(target) + " on failed: " + FfmpegErrorText(static_cast<int>(reached)));
    // A new reply's total length (Content-Range) replaces the file's: another file now.
    std::int64_t const size = avio_size(body_.get());
    if (size > 0 && size != size_)
        return Fail("the server's reply for the bytes from " + Bytes(target) + " on gives the file " + Bytes(size) +
                    " bytes, not the " + Bytes(size_) + " of its first reply");
    position_ = target;
    return target;
}

int RangedServerInput_t::Fail(std::string why) {
    failure_ = std::move(why);
    return AVERROR(EIO);
}

}  // namespace video::ffmpeg
