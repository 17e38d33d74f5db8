/*
 * Swaps in a log sink that stores each line with its level, and puts the former sink back on
 * destruction. The sink and the readers share the stored lines under one mutex, so lines may
 * arrive from other threads while a test counts them.
 */
#include "support/LogCapture.h"

namespace vff::test {

LogCapture::LogCapture() {
    previous_ = base::system::SetLogSink([this](base::system::LogLevel level, std::string const& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({level, line});
    });
}

// Captures must end in reverse order of their making, since each restores the sink it found.
LogCapture::~LogCapture() { base::system::SetLogSink(previous_); }

std::vector<LogCapture::Line> LogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

int LogCapture::Count(std::string const& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    // The comparison adds 0 or 1, so a line holding the text twice counts once.
    for (auto const& l : lines_) n += l.text.find(text) != std::string::npos;
    return n;
}

int LogCapture::Count(std::string const& text, base::system::LogLevel level) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (auto const& l : lines_) n += l.level == level && l.text.find(text) != std::string::npos;
    return n;
}

std::string LogCapture::Dump() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (auto const& l : lines_) all += std::to_string(static_cast<int>(l.level)) + ": " + l.text + "\n";
    return all;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

}  // namespace vff::test
