/*
 * Sends the library's log and FFmpeg's messages to stderr or holds them back, and stores the
 * latest FFmpeg error line in one process-wide state. FfmpegCallback fills that state, and the
 * functions at the end read or clear it under the same lock. RouteLogs must run before other
 * threads log, since the verbose flag has no lock.
 */
#include "Logging.h"

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "base/system/Log.h"

namespace vff {
namespace {

struct LogState {
    std::mutex lock;  // guards lastError; FFmpeg logs from its own threads too
    std::string lastError;
    bool verbose = false;  // set once before any work starts
};

LogState& State() {
    static LogState state;
    return state;
}

void FfmpegCallback(void* object, int level, char const* format, va_list args) {
    LogState& state = State();
    if (state.verbose) {
        va_list copy;
        // Printing uses up a va_list, and args is needed again below for the stored line.
        va_copy(copy, args);
        av_log_default_callback(object, level, format, copy);
        va_end(copy);
    }
    // FFmpeg's level numbers fall as severity rises, so errors and worse go on from here. The test
    // is needed because av_log hands a custom callback messages of every level; av_log_set_level
    // limits only the default one.
    if (level > AV_LOG_ERROR) return;
    char line[1024];
    int prefix = 1;
    av_log_format_line2(object, level, format, args, line, sizeof line, &prefix);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // Keep only the message, not FFmpeg's "[tls @ 0x...] " context.
    if (auto close = text.rfind("] "); text.rfind("[", 0) == 0 && close != std::string::npos) text = text.substr(close + 2);
    std::lock_guard<std::mutex> guard(state.lock);
    state.lastError = text;
}

}  // namespace

void RouteLogs(bool verbose) {
    State().verbose = verbose;
    av_log_set_level(verbose ? AV_LOG_INFO : AV_LOG_ERROR);
    av_log_set_callback(&FfmpegCallback);
    if (verbose) {
        base::system::SetLogThreshold(base::system::LogLevel::Trace);
        base::system::SetLogSink([](base::system::LogLevel level, std::string const& line) {
            std::cerr << "[" << static_cast<int>(level) << "] " << line << (line.ends_with('\n') ? "" : "\n");
        });
    } else {
        base::system::SetLogSink([](base::system::LogLevel, std::string const&) {});
    }
}

// Returns a copy made under the lock, so a later message cannot change the text the caller holds.
std::string LastFfmpegError() {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().lastError;
}

void ForgetFfmpegError() {
    std::lock_guard<std::mutex> guard(State().lock);
    State().lastError.clear();
}

}  // namespace vff
