#include "video/metadata/RangelessServerInput.h"

#include <algorithm>
#include <cerrno>
#include <string>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "base/system/Log.h"
#include "video/ffmpeg/FfmpegError.h"

namespace video::ffmpeg {
namespace {

constexpr int kBufferBytes = 64 * 1024;
// New requests in a row that may stand in for a body that ended early before the read fails.
constexpr int kMaxRestarts = 3;
// Without a told length, how many of the file's first bytes each new request must repeat.
constexpr std::size_t kStartBytes = 4096;

}  // namespace

RangelessServerInput_t::RangelessServerInput_t(OpenBody_t open, CloseBody_t close, std::int64_t size, bool reconnect)
    : open_(std::move(open)),
      close_(std::move(close)),
      size_(size > 0 ? size : -1),
      told_(size > 0),
      reconnect_(reconnect),
      scratch_(kBufferBytes) {
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferBytes));
    if (!buffer) THROW_FFMPEG_ERROR(AVERROR(ENOMEM));
    context_.reset(avio_alloc_context(buffer, kBufferBytes, 0, this, &ReadCallback, nullptr, &SeekCallback));
    if (!context_) {
        av_free(buffer);
        THROW_FFMPEG_ERROR(AVERROR(ENOMEM));
    }
    // Moves are served (exactly, if slowly): the container reads it as it reads a local file.
    context_->seekable = AVIO_SEEKABLE_NORMAL;
}

// The body goes before the I/O context that reads it.
RangelessServerInput_t::~RangelessServerInput_t() { body_.reset(); }

int RangelessServerInput_t::ReadCallback(void* opaque, std::uint8_t* buffer, int size) {
    return static_cast<RangelessServerInput_t*>(opaque)->Read(buffer, size);
}

std::int64_t RangelessServerInput_t::SeekCallback(void* opaque, std::int64_t offset, int whence) {
    return static_cast<RangelessServerInput_t*>(opaque)->Seek(offset, whence);
}

int RangelessServerInput_t::Read(std::uint8_t* buffer, int size) {
    if (changed_) return AVERROR(EIO);
    if (size_ >= 0 && position_ >= size_) return AVERROR_EOF;
    for (int restarts = 0;; ++restarts) {
        int result = body_ ? 0 : Restart();
        // The first bytes checked of a new body are served from those kept.
        if (result >= 0 && position_ < static_cast<std::int64_t>(start_.size()) &&
            avio_tell(body_.get()) > position_) {
            int const n = static_cast<int>(std::min<std::int64_t>(size, static_cast<std::int64_t>(start_.size()) - position_));
            std::copy_n(start_.begin() + position_, n, buffer);
            position_ += n;
            return n;
        }
        if (result >= 0 && position_ > 0 && avio_tell(body_.get()) != position_) result = SkipTo(position_);
        if (result >= 0) result = avio_read_partial(body_.get(), buffer, size);
        if (result > 0) {
            position_ += result;
            return result;
        }
        // Without a told length, the body's end is the file's (also short of a move past it).
        if (!told_ && result == AVERROR_EOF && body_) {
            size_ = avio_tell(body_.get());
            return AVERROR_EOF;
        }
        // The body ended before the file's length, or the connection failed: a new request
        // continues exactly where this one stopped, when reconnecting is allowed.
        std::int64_t const reached = body_ ? avio_tell(body_.get()) : position_;
        body_.reset();
        if (result == AVERROR_EXIT || changed_) return result;
        if (!reconnect_ || restarts >= kMaxRestarts) {
            if (failure_.empty())
                failure_ = "the connection ended at byte " + std::to_string(reached) +
                           (size_ >= 0 ? " of " + std::to_string(size_) : std::string());
            return result < 0 && result != AVERROR_EOF ? result : AVERROR(EIO);
        }
    }
}

std::int64_t RangelessServerInput_t::Seek(std::int64_t offset, int whence) {
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return size_ >= 0 ? size_ : AVERROR(ENOSYS);
    if (whence == SEEK_END && size_ < 0) return AVERROR(ENOSYS);
    std::int64_t target = -1;
    if (whence == SEEK_SET) target = offset;
    if (whence == SEEK_CUR) target = position_ + offset;
    if (whence == SEEK_END) target = size_ + offset;
    if (target < 0 || (size_ >= 0 && target > size_)) return AVERROR(EINVAL);
    // Read lazily: the next read asks again from the start when the body is already past it.
    if (body_ && target < avio_tell(body_.get())) body_.reset();
    position_ = target;
    return target;
}

int RangelessServerInput_t::Restart() {
    body_.reset();
    AVIOContext* body = nullptr;
    int result = open_(&body);
    if (result < 0) return result;
    body_.reset(body);
    if (!told_) return CheckStart();
    std::int64_t const size = avio_size(body_.get());
    if (size != size_) {
        // Another file now: its bytes are not the continuation of the one being read.
        base::system::Log(base::system::LogLevel::Error, "RangelessServerInput_t: the file changed its length while read (" +
                                                             std::to_string(size_) + " to " + std::to_string(size) +
                                                             " bytes)");
        body_.reset();
        changed_ = true;
        failure_ = "a new request for the whole file gives it " + std::to_string(size) + " bytes, not the " +
                   std::to_string(size_) + " of the first";
        return AVERROR(EIO);
    }
    return 0;
}

int RangelessServerInput_t::CheckStart() {
    bool const first = start_.empty();
    std::size_t const want = first ? kStartBytes : start_.size();
    std::vector<std::uint8_t> got(want);
    int const n = avio_read(body_.get(), got.data(), static_cast<int>(want));
    if (n < 0 && n != AVERROR_EOF) return n;
    got.resize(static_cast<std::size_t>(std::max(n, 0)));
    if (first) {
        start_ = std::move(got);
        return 0;
    }
    if (got == start_) return 0;
    body_.reset();
    changed_ = true;
    base::system::Log(base::system::LogLevel::Error,
                      "RangelessServerInput_t: a new request gave other bytes than the first (not one file)");
    failure_ = "a new request for the whole file gives other bytes than the first: the location does not serve one file";
    return AVERROR(EIO);
}

int RangelessServerInput_t::SkipTo(std::int64_t target) {
    while (avio_tell(body_.get()) < target) {
        auto const want = static_cast<int>(std::min<std::int64_t>(kBufferBytes, target - avio_tell(body_.get())));
        int const got = avio_read_partial(body_.get(), scratch_.data(), want);
        if (got <= 0) return got < 0 ? got : AVERROR_EOF;
    }
    return 0;
}

}  // namespace video::ffmpeg
