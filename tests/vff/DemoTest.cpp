// vff demo from nothing: two synthetic clips made by the library's encoder, a composition of
// them (which the demo exports by reading it back as vff export does), and a playable export.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "ToolRunner.h"
#include "support/TestMedia.h"

namespace vff::test {
namespace {

TEST(VffDemo, MakesAPlayableExport) {
    std::string dir = OutputDir("VffDemo.MakesAPlayableExport");
    std::string out = dir + "/demo.mp4";
    RunResult run = RunVff({"--quiet", "demo", "-o", out});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    for (std::string line : {"made " + dir + "/demo-clip-a.mp4 (640x360, 30 fps, 440 Hz tone)\n",
                             "made " + dir + "/demo-clip-b.mp4 (480x360, 25 fps, 660 Hz tone)\n",
                             "wrote " + dir + "/demo.json\n",
                             "wrote " + out + ": video h264 1280x720 30 fps, audio aac 48000 Hz 2 ch; 5.50 s in "})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\nin:\n" << run.out;
    // Playable: every frame decodes (3 s + 2.5 s at 30 fps), and the audio lasts as long.
    EXPECT_EQ(Probe(out, "v:0", "nb_read_frames"), "165");
    EXPECT_NEAR(std::stod(Probe(out, "a:0", "duration")), 5.5, 1024.0 / 48000);
    EXPECT_TRUE(RunShell("ffmpeg -nostdin -v error -xerror -i " + Quote(out) + " -f null -").err.empty());

    // Run again, the demo refuses to replace its files unless told to (-y, as scripts/demo does).
    RunResult again = RunVff({"--quiet", "demo", "-o", out});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "vff: " + dir + "/demo-clip-a.mp4 already exists (give -y to overwrite it)\n");
    RunResult replaced = RunVff({"--quiet", "demo", "-o", out, "-y"});
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(Probe(out, "v:0", "nb_read_frames"), "165");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 4);
}

}  // namespace
}  // namespace vff::test
