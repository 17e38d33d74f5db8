// Captures the process log for the lifetime of the object (and restores the previous sink).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/system/Log.h"

namespace vff::test {

class LogCapture {
public:
    struct Line {
        base::system::LogLevel level;
        std::string text;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    std::vector<Line> Lines() const;
    // Number of captured lines that contain `text` (at `level`, when given).
    int Count(std::string const& text) const;
    int Count(std::string const& text, base::system::LogLevel level) const;
    // Every captured line, one per row, for failure messages.
    std::string Dump() const;
    void Clear();

private:
    mutable std::mutex mutex_;  // guards lines_ (the sink may run on any thread)
    std::vector<Line> lines_;
    base::system::LogSink previous_;
};

}  // namespace vff::test
