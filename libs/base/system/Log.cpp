#include "base/system/Log.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    // Guards sink and threshold. Held while the sink runs, so lines reach it one at a time and
    // a sink that SetLogSink replaced is never called again once SetLogSink returns.
    std::mutex lock;
    LogSink sink;  // empty: stderr
    LogLevel threshold = ThresholdFromEnvironment();
};

LogState& State() {
    static LogState* state = new LogState;  // never destroyed: logging works during exit
    return *state;
}

// True while this thread runs the sink: a sink that logs must not wait for the lock it holds.
thread_local bool runningSink = false;

// One write per line, so concurrent writers (other processes included) never split it.
void WriteToStderr(LogLevel level, std::string const& text) {
    std::string line = "[" + std::to_string(static_cast<int>(level)) + "] " + text;
    if (line.back() != '\n') line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

bool Passes(LogLevel level, LogLevel threshold) {
    return static_cast<int>(level) <= static_cast<int>(threshold);
}

// The texts are written for the Windows run-time, whose size prefixes "I64", "I32" and "I" the
// C library does not know (it would read 'I' as a flag and "64" as a field width). Returns the
// C library's prefix of the same size and advances past it; nullptr when there is none.
char const* TakeWindowsSizePrefix(char const*& p) {
    if (p[0] != 'I') return nullptr;
    if (p[1] == '6' && p[2] == '4') {
        p += 3;
        return sizeof(long) == 8 ? "l" : "ll";  // the prefix of PRId64
    }
    if (p[1] == '3' && p[2] == '2') {
        p += 3;
        return "";
    }
    p += 1;
    return "z";
}

bool IsIntegerConversion(char c) { return c != '\0' && std::strchr("diouxX", c) != nullptr; }

char const* CopyWhile(char const* p, std::string& out, char const* accepted) {
    while (*p && (std::strchr(accepted, *p) || std::isdigit(static_cast<unsigned char>(*p)))) out += *p++;
    return p;
}

// Copies one conversion directive that starts after its '%': flags, width and precision
// as written, and a Windows size prefix translated when an integer conversion follows it.
char const* TranslateConversion(char const* p, std::string& out) {
    p = CopyWhile(p, out, "-+ #0'*");
    if (*p == '.') {
        out += *p++;
        p = CopyWhile(p, out, "*");
    }
    char const* afterPrefix = p;
    char const* prefix = TakeWindowsSizePrefix(afterPrefix);
    if (prefix && IsIntegerConversion(*afterPrefix)) {
        out += prefix;
        p = afterPrefix;
    }
    return p;
}

}  // namespace

std::string TranslateFormat(char const* format) {
    std::string out;
    if (!format) return out;
    for (char const* p = format; *p;) {
        out += *p;
        if (*p++ != '%') continue;
        if (*p == '%') {  // a literal '%': what follows it is text
            out += *p++;
            continue;
        }
        p = TranslateConversion(p, out);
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
    } else if (length < 0) {
        text = translated;  // the C library refused the format: keep the line, unformatted
    }
#pragma GCC diagnostic pop
    va_end(args);
    Log(level, text);
}

void Log(LogLevel level, std::string const& text) {
    LogState& state = State();
    if (runningSink) {
        // Logged by the sink itself (this thread holds the lock): straight to stderr.
        if (Passes(level, state.threshold)) WriteToStderr(level, text);
        return;
    }
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.sink) {
        if (Passes(level, state.threshold)) WriteToStderr(level, text);
        return;
    }
    runningSink = true;
    try {
        state.sink(level, text);
    } catch (...) {
        // Log runs in destructors and error paths: a failing sink must not add a failure.
        WriteToStderr(LogLevel::Error, "log sink failed on: " + text);
    }
    runningSink = false;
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
