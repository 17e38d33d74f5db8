// The process-wide log. Lines go to one sink: by default stderr, filtered by the level
// threshold from VIDEO_LOG_LEVEL (default 2: errors and recoverable failures); a host or a test
// installs its own sink, which then receives every line. Thread-safe: each call delivers one
// whole line, so lines from different threads never interleave.
#pragma once

#include <functional>
#include <string>

#include "base/Export.h"

namespace base::system {

enum class LogLevel : int {
    Error = 0,    // failed FFmpeg calls, failed allocations, decode errors, missing metadata
    Info = 1,     // unused by the media libraries
    Failure = 2,  // recoverable failure of one step
    Warning = 3,  // "WARNING: " texts and end-of-job counts
    Trace = 4,    // construction, destruction, flushing, fallback choices
};

// printf-style. "%I64d" and "%I64u" are accepted and mean 64-bit signed and unsigned.
// (No printf format attribute: the compiler would take "%I64d" for an int conversion.)
BASE_EXPORT void Log(LogLevel level, char const* format, ...);
// A text composed beforehand; never interpreted as a format ('%' in a path is data).
BASE_EXPORT void Log(LogLevel level, std::string const& text);

using LogSink = std::function<void(LogLevel level, std::string const& line)>;

// Installs a sink (an empty one restores the stderr sink) and returns the previous sink, which
// is not called again once this returns. The sink is called under the log's lock, one line at a
// time; lines it logs itself go to stderr, an exception it throws is reported there and
// swallowed. It must not call SetLogSink.
BASE_EXPORT LogSink SetLogSink(LogSink sink);

// Threshold of the stderr sink; lines above it are dropped there.
BASE_EXPORT void SetLogThreshold(LogLevel level);
BASE_EXPORT LogLevel LogThreshold();

// Maps the Windows size prefixes ("%I64d", "%-8I64u", "%I32x", "%Iu") to the C library's
// conversions of the same size; flags, width, precision and "%%" stay as written.
BASE_EXPORT std::string TranslateFormat(char const* format);

}  // namespace base::system
