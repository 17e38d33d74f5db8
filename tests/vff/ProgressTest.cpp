// The progress reporter's three forms, driven by a fake clock.
#include <gtest/gtest.h>

#include <sstream>

#include "Progress.h"

namespace vff {
namespace {

TEST(Progress, FormsByMode) {
    struct Case {
        Progress::Mode mode;
        char const* expected;
    } const cases[] = {
        {Progress::Mode::Quiet, ""},
        {Progress::Mode::Lines,
         "export: 25% (2.5 of 10.0 s), 1.2x real time, 00:06 left\n"
         "export: 100% (10.0 of 10.0 s), 2.5x real time, done\n"},
        {Progress::Mode::Bar, ""},  // checked below: the bar redraws more often
    };
    for (auto const& c : cases) {
        double now = 100.0;
        std::ostringstream out;
        {
            Progress progress(c.mode, "export", 10.0, out, [&] { return now; });
            now += 0.05;
            progress.Update(0.1);  // too soon after the start for any form to draw
            now += 1.95;
            progress.Update(2.5);
            now += 0.5;
            progress.Update(3.0);  // a line a second at most; the bar would redraw (not here: done below)
            now += 1.5;
            progress.Finish();
            progress.Finish();
            EXPECT_DOUBLE_EQ(progress.Speed(), 2.5);
        }
        if (c.mode == Progress::Mode::Bar) {
            // The bar redraws at 0.1 s intervals, so the 3.0 s update is drawn too.
            std::string text = out.str();
            EXPECT_EQ(text.front(), '\r');
            EXPECT_EQ(text.back(), '\n');
            EXPECT_NE(text.find("] 30%"), std::string::npos) << text;
            EXPECT_NE(text.find("\rexport [#######.......................] 25%  00:03 / 00:10  left 00:06  1.2x\033[K"),
                      std::string::npos) << text;
            // Each redraw clears what a longer earlier line left behind.
            EXPECT_NE(text.find("\rexport [##############################] 100%  00:10 / 00:10  left 00:00  2.5x\033[K\n"),
                      std::string::npos) << text;
        } else {
            EXPECT_EQ(out.str(), c.expected);
        }
    }
}

TEST(Progress, UnknownLengthCountsUp) {
    double now = 0.0;
    std::ostringstream out;
    Progress progress(Progress::Mode::Lines, "remux", 0.0, out, [&] { return now; });
    now = 1.5;
    progress.Update(3.0);
    progress.Finish();
    EXPECT_EQ(out.str(), "remux: 3.0 s, 2.0x real time\nremux: 3.0 s, 2.0x real time\n");
}

TEST(Progress, Clock) {
    EXPECT_EQ(Progress::FormatClock(0), "00:00");
    EXPECT_EQ(Progress::FormatClock(65.4), "01:05");
    EXPECT_EQ(Progress::FormatClock(3725), "1:02:05");
}

}  // namespace
}  // namespace vff
