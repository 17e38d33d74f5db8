// Exceptions the media libraries throw for failures they detect themselves. The export path
// throws VideoExportException_t. Construct them with the VIDEO_THROW macro so they carry the
// throwing file and line.
#pragma once

#include <string>

#include "base/except/Exception.h"

namespace video {

// Their key functions live in video_base, so their type information exists once.
class BASE_EXPORT VideoException_t : public base::except::Exception_t {
public:
    VideoException_t(char const* file, std::uint16_t line, std::string const& message);
    ~VideoException_t() override;
};

class BASE_EXPORT VideoExportException_t : public VideoException_t {
public:
    VideoExportException_t(char const* file, std::uint16_t line, std::string const& message);
    ~VideoExportException_t() override;
};

}  // namespace video

#define VIDEO_THROW(ExceptionType, message) \
    throw ExceptionType(__FILE__, static_cast<std::uint16_t>(__LINE__), (message))
