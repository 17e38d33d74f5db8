#include "base/system/Log.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace base::system {
namespace {

LogLevel ThresholdFromEnvironment() {
    char const* value = std::getenv("VIDEO_LOG_LEVEL");
    if (!value || !*value) return LogLevel::Failure;
    char* end = nullptr;
    long level = std::strtol(value, &end, 10);
    if (end == value) return LogLevel::Failure;
    if (level < 0) level = -1;  // below every level: silence
    if (level > 4) level = 4;
    return static_cast<LogLevel>(level);
}

struct LogState {
    std::mutex lock;      // guards sink and threshold
    LogSink sink;         // empty: stderr
    LogLevel threshold = ThresholdFromEnvironment();
};

LogState& State() {
    static LogState* state = new LogState;  // never destroyed: logging works during exit
    return *state;
}

// The format of the C library wants the standard conversions; the texts are written with the
// Windows run-time's "%I64d".
char const* Conversion64(char c) {
    switch (c) {
        case 'd': return PRId64;
        case 'i': return PRIi64;
        case 'u': return PRIu64;
        case 'x': return PRIx64;
        case 'X': return PRIX64;
        default: return nullptr;
    }
}

}  // namespace

std::string TranslateFormat(char const* format) {
    std::string out;
    if (!format) return out;
    for (char const* p = format; *p; ++p) {
        if (p[0] == '%' && p[1] == 'I' && p[2] == '6' && p[3] == '4' && p[4] && Conversion64(p[4])) {
            out += '%';
            out += Conversion64(p[4]);
            p += 4;
        } else {
            out += *p;
        }
    }
    return out;
}

void Log(LogLevel level, char const* format, ...) {
    std::string translated = TranslateFormat(format);
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int length = std::vsnprintf(nullptr, 0, translated.c_str(), copy);
    va_end(copy);
    std::string text;
    if (length > 0) {
        std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), translated.c_str(), args);
        text.assign(buffer.data(), static_cast<std::size_t>(length));
    }
#pragma GCC diagnostic pop
    va_end(args);
    Log(level, text);
}

void Log(LogLevel level, std::string const& text) {
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.sink) {
        state.sink(level, text);
        return;
    }
    if (static_cast<int>(level) > static_cast<int>(state.threshold)) return;
    std::string line = "[" + std::to_string(static_cast<int>(level)) + "] " + text;
    if (line.empty() || line.back() != '\n') line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

LogSink SetLogSink(LogSink sink) {
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    LogSink previous = std::move(state.sink);
    state.sink = std::move(sink);
    return previous;
}

void SetLogThreshold(LogLevel level) {
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.threshold = level;
}

LogLevel LogThreshold() {
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.threshold;
}

}  // namespace base::system
