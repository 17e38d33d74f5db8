// The process log: both call forms, the Windows size prefixes, '%' kept as data in the text
// form, the stderr sink with its threshold, sinks that misbehave, and lines from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/system/Log.h"
#include "support/LogCapture.h"

namespace {

using base::system::Log;
using base::system::LogLevel;

std::string LoggedBy(std::function<void()> const& log) {
    vff::test::LogCapture capture;
    log();
    auto lines = capture.Lines();
    return lines.size() == 1 ? lines[0].text : "<" + std::to_string(lines.size()) + " lines>";
}

struct FormatCase {
    char const* expected;
    std::function<void()> log;
};

TEST(LogTest, PrintfFormWithWindowsSizePrefixes) {
    std::int64_t const low = std::numeric_limits<std::int64_t>::min();
    std::uint64_t const high = std::numeric_limits<std::uint64_t>::max();
    FormatCase const cases[] = {
        {"7 frames of clip.mp4", [] { Log(LogLevel::Warning, "%d frames of %s", 7, "clip.mp4"); }},
        {"-9223372036854775808", [=] { Log(LogLevel::Error, "%I64d", low); }},
        {"18446744073709551615", [=] { Log(LogLevel::Error, "%I64u", high); }},
        {"pts 5000000000 dts -1",
         [] { Log(LogLevel::Trace, "pts %I64d dts %I64d", std::int64_t{5000000000}, std::int64_t{-1}); }},
        // Flags, width and precision stay where the Windows run-time reads them.
        {"[   42][00000000000000ff][-7  ]",
         [] {
             Log(LogLevel::Error, "[%5I64d][%016I64x][%-4I64d]", std::int64_t{42}, std::uint64_t{255},
                 std::int64_t{-7});
         }},
        {"12 345", [] { Log(LogLevel::Error, "%I32d %Iu", 12, std::size_t{345}); }},
        // "%%" is a literal '%': the text after it is not a conversion.
        {"100% %I64d", [] { Log(LogLevel::Error, "100%% %%I64d"); }},
        {"%I64 alone", [] { Log(LogLevel::Error, "%%I64 alone"); }},
    };
    for (FormatCase const& c : cases) EXPECT_EQ(LoggedBy(c.log), c.expected);
}

TEST(LogTest, TextFormKeepsPercentAsData) {
    // A file name is data: were it a format, "%s%n" would read and write through garbage.
    std::string const name = "clip %s%n%d 100%.mp4";
    EXPECT_EQ(LoggedBy([&] { Log(LogLevel::Failure, name); }), name);
    EXPECT_EQ(LoggedBy([&] { Log(LogLevel::Failure, "open failed: " + name); }), "open failed: " + name);
}

TEST(LogTest, CaptureReceivesLevelsAndRestoresPreviousSink) {
    vff::test::LogCapture outer;
    {
        vff::test::LogCapture inner;
        Log(LogLevel::Trace, std::string("to inner"));
        ASSERT_EQ(inner.Lines().size(), 1u);
        EXPECT_EQ(inner.Lines()[0].level, LogLevel::Trace);
    }
    Log(LogLevel::Warning, std::string("to outer"));
    EXPECT_EQ(outer.Count("to outer", LogLevel::Warning), 1);
    EXPECT_EQ(outer.Count("to inner"), 0);
}

// The default sink: stderr, one "[level] text" line per call, filtered by the threshold.
TEST(LogTest, StderrSinkFiltersByThreshold) {
    LogLevel const saved = base::system::LogThreshold();
    base::system::SetLogThreshold(LogLevel::Failure);
    testing::internal::CaptureStderr();
    Log(LogLevel::Error, "error %d", 1);
    Log(LogLevel::Failure, std::string("failure 2"));
    Log(LogLevel::Warning, std::string("warning 3"));
    Log(LogLevel::Trace, "trace %d", 4);
    std::string const written = testing::internal::GetCapturedStderr();
    base::system::SetLogThreshold(saved);
    EXPECT_EQ(written, "[0] error 1\n[2] failure 2\n");
}

struct ThresholdCase {
    char const* environment;  // VIDEO_LOG_LEVEL, nullptr: unset
    int threshold;
};

class LogThresholdTest : public testing::TestWithParam<ThresholdCase> {};

// The threshold is read from the environment once per process, so each case runs in a fresh
// process (a death test re-executes the program) that reports the threshold as its exit code.
TEST_P(LogThresholdTest, ReadFromEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ThresholdCase const& c = GetParam();
    char const* saved = std::getenv("VIDEO_LOG_LEVEL");
    std::string const restore = saved ? saved : "";
    if (c.environment) {
        setenv("VIDEO_LOG_LEVEL", c.environment, 1);
    } else {
        unsetenv("VIDEO_LOG_LEVEL");
    }
    EXPECT_EXIT(std::exit(static_cast<int>(base::system::LogThreshold()) & 0xff),
                testing::ExitedWithCode(c.threshold & 0xff), "");
    if (saved) {
        setenv("VIDEO_LOG_LEVEL", restore.c_str(), 1);
    } else {
        unsetenv("VIDEO_LOG_LEVEL");
    }
}

INSTANTIATE_TEST_SUITE_P(Values, LogThresholdTest,
                         testing::Values(ThresholdCase{nullptr, 2}, ThresholdCase{"4", 4},
                                         ThresholdCase{"0", 0}, ThresholdCase{"9", 4},
                                         ThresholdCase{"-3", -1}, ThresholdCase{"verbose", 2}));

// A sink that logs or throws must not hang or break its caller (Log runs in destructors).
TEST(LogTest, MisbehavingSinksNeitherDeadlockNorThrow) {
    auto reentrant = [](LogLevel, std::string const& line) { Log(LogLevel::Error, "sink saw: " + line); };
    auto throwing = [](LogLevel, std::string const&) { throw std::runtime_error("sink broke"); };
    base::system::LogSink previous = base::system::SetLogSink(reentrant);
    testing::internal::CaptureStderr();
    Log(LogLevel::Error, std::string("first"));
    base::system::SetLogSink(throwing);
    EXPECT_NO_THROW(Log(LogLevel::Error, std::string("second")));
    std::string const written = testing::internal::GetCapturedStderr();
    base::system::SetLogSink(previous);
    EXPECT_NE(written.find("[0] sink saw: first\n"), std::string::npos) << written;
    EXPECT_NE(written.find("log sink failed on: second"), std::string::npos) << written;
}

// Several threads log long lines through the stderr sink: every line arrives whole.
TEST(LogConcurrency, LinesNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    auto lineOf = [](int thread, int i) {
        return std::string(300, static_cast<char>('a' + thread)) + " " + std::to_string(i);
    };
    LogLevel const saved = base::system::LogThreshold();
    base::system::SetLogThreshold(LogLevel::Trace);
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) Log(LogLevel::Trace, "%s", lineOf(t, i).c_str());
        });
    }
    for (auto& thread : threads) thread.join();
    std::string const written = testing::internal::GetCapturedStderr();
    base::system::SetLogThreshold(saved);

    std::vector<int> next(kThreads, 0);  // each thread's lines arrive in its own order
    std::istringstream in(written);
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        ASSERT_GT(line.size(), 305u) << line;
        int const t = line[4] - 'a';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        ASSERT_EQ(line, "[4] " + lineOf(t, next[t])) << "line " << count;
        ++next[t];
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// A sink replaced while other threads log is never called after SetLogSink returns, so its
// captured state may be destroyed right away (ASan and TSan watch the accesses).
TEST(LogConcurrency, ReplacedSinkIsNeverCalledAgain) {
    vff::test::LogCapture keepStderrQuiet;
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t) {
        loggers.emplace_back([&] {
            while (!stop.load()) Log(LogLevel::Trace, std::string("tick"));
        });
    }
    for (int round = 0; round < 200; ++round) {
        auto count = std::make_unique<int>(0);
        base::system::LogSink previous =
            base::system::SetLogSink([counter = count.get()](LogLevel, std::string const&) { ++*counter; });
        std::this_thread::yield();
        base::system::SetLogSink(std::move(previous));
        count.reset();
    }
    stop.store(true);
    for (auto& thread : loggers) thread.join();
}

}  // namespace
