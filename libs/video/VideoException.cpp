// Built into video_base: the key functions of the exceptions the shared headers declare.
#include "video/VideoException.h"

#include "video/Writers.h"

namespace video {

// Export exceptions pass through here too, so both kinds give the base the same empty string and
// false.
VideoException_t::VideoException_t(char const* file, std::uint16_t line, std::string const& message)
    : Exception_t(file, line, message, std::string(), false) {}
VideoException_t::~VideoException_t() = default;

// Derives from VideoException_t, so a handler for this type must come before one for the base.
VideoExportException_t::VideoExportException_t(char const* file, std::uint16_t line,
                                               std::string const& message)
    : VideoException_t(file, line, message) {}
VideoExportException_t::~VideoExportException_t() = default;

// The two FinishedWritingException_t classes are unrelated types: catching one misses the other,
// though both are Exception_t.
StreamWriterStrategyIntf_t::FinishedWritingException_t::~FinishedWritingException_t() = default;
EncodedDataStreamWriterStrategyIntf_t::FinishedWritingException_t::~FinishedWritingException_t() = default;
EncodedDataStreamWriterStrategyIntf_t::NullPacketException_t::~NullPacketException_t() = default;
EncodedDataStreamWriterStrategyIntf_t::SpsPpsNotFoundPacketException_t::~SpsPpsNotFoundPacketException_t() =
    default;

}  // namespace video
