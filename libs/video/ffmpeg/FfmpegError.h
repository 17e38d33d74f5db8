// FFmpeg failures as exceptions: CheckFfmpegResult logs a negative result and throws
// FfmpegErrorException_t holding the code. EAGAIN and EOF are control flow for the callers
// that handle them themselves; everything else goes through here.
#pragma once

#include <cstdint>
#include <string>

#include "video/VideoException.h"
#include "video/ffmpeg/Export.h"

namespace video::ffmpeg {

class VIDEO_FFMPEG_ERRORS_EXPORT FfmpegErrorException_t : public video::VideoException_t {
public:
    // The message is FFmpeg's description of the code (av_strerror).
    FfmpegErrorException_t(char const* file, std::uint16_t line, std::int32_t code);
    ~FfmpegErrorException_t() override;

    std::int32_t Code() const noexcept { return code_; }

private:
    std::int32_t code_;
};

// FFmpeg's description of an error code.
VIDEO_FFMPEG_ERRORS_EXPORT std::string FfmpegErrorText(std::int32_t code);

// Returns at once for code >= 0; otherwise logs "%s line %d: Code 0x%x \"%s\"" at level 0 and
// throws FfmpegErrorException_t.
VIDEO_FFMPEG_ERRORS_EXPORT void CheckFfmpegResult(std::int32_t code, char const* file, std::uint16_t line);

}  // namespace video::ffmpeg

#define CHECK_FFMPEG(expression) \
    ::video::ffmpeg::CheckFfmpegResult((expression), __FILE__, static_cast<std::uint16_t>(__LINE__))
#define THROW_FFMPEG_ERROR(code) \
    throw ::video::ffmpeg::FfmpegErrorException_t(__FILE__, static_cast<std::uint16_t>(__LINE__), (code))
