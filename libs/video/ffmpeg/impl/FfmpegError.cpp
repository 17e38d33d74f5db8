/*
 * Turns FFmpeg's negative result codes into exceptions that carry FFmpeg's own text for the code.
 * CheckFfmpegResult lets zero and positive results pass, so calls that return a count can be
 * checked too, and logs before it throws; constructing the exception directly gives the same text
 * without the log line.
 */
#include "video/ffmpeg/FfmpegError.h"

extern "C" {
#include <libavutil/error.h>
}

#include "base/system/Log.h"

namespace video::ffmpeg {

std::string FfmpegErrorText(std::int32_t code) {
    char buffer[64] = {};
    av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

FfmpegErrorException_t::FfmpegErrorException_t(char const* file, std::uint16_t line, std::int32_t code)
    : VideoException_t(file, line, FfmpegErrorText(code)), code_(code) {}

FfmpegErrorException_t::~FfmpegErrorException_t() = default;

void CheckFfmpegResult(std::int32_t code, char const* file, std::uint16_t line) {
    if (code >= 0) return;
    std::string description = FfmpegErrorText(code);
    // The file and the description are data: pass them as arguments, never as the format.
    base::system::Log(base::system::LogLevel::Error, "%s line %d: Code 0x%x \"%s\"", file ? file : "",
                      static_cast<int>(line), static_cast<unsigned int>(code), description.c_str());
    throw FfmpegErrorException_t(file, line, code);
}

}  // namespace video::ffmpeg
