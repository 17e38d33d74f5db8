// The decoders' share of an export's work, as the plan estimates it from the clips and the key
// frames of their files, and the thread budget chosen from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "ExportPlan.h"
#include "ThreadBudget.h"
#include "ToolRunner.h"
#include "support/TestMedia.h"

namespace vff::test {
namespace {

struct Cut {
    char const* file;
    double start;
    double end;
};

ExportPlan PlanOf(std::vector<Cut> const& cuts) {
    Composition composition;
    composition.output.width = 160;
    composition.output.height = 120;
    composition.output.frameRate = {30, 1};
    composition.output.path = "unused.mp4";
    for (Cut const& cut : cuts) {
        ClipSettings clip;
        clip.location = MediaPath(cut.file);
        clip.start = cut.start;
        clip.end = cut.end;
        composition.clips.push_back(clip);
    }
    return PlanExport(composition, "", std::nullopt);
}

TEST(ThreadBudget, DecodedPicturesCountFromTheKeyFrameOrWhereTheFileWasLeft) {
    // h264_nobf.mp4: 30 fps, a key frame every second; the output is 30 fps too.
    struct Case {
        std::vector<Cut> cuts;
        double decodedPerEncoded;
    } const cases[] = {
        {{{"h264_nobf.mp4", 1.0, 1.5}}, 1.0},  // starts on a key frame
        {{{"h264_nobf.mp4", 1.5, 2.0}}, 2.0},  // from the key frame at 1
        // The second reads on from 0.4, where the first stopped: no key frame lies between.
        {{{"h264_nobf.mp4", 0.2, 0.4}, {"h264_nobf.mp4", 0.6, 0.8}}, 24.0 / 12},
        // The second is past the key frame at 1 and seeks to it.
        {{{"h264_nobf.mp4", 0.5, 0.7}, {"h264_nobf.mp4", 1.5, 1.7}}, 42.0 / 12},
        // Backwards: the second seeks to the key frame at 0.
        {{{"h264_nobf.mp4", 1.5, 1.7}, {"h264_nobf.mp4", 0.5, 0.7}}, 42.0 / 12},
        // Other files keep their own places: the third reads on from the first's end.
        {{{"h264_nobf.mp4", 0.5, 0.7}, {"mpeg2_mp2.ts", 1.0, 1.2}, {"h264_nobf.mp4", 0.8, 1.0}},
         (21.0 + 5 + 9) / 18},
        // Without a key frame index (MPEG-TS) a clip counts from its start.
        {{{"mpeg2_mp2.ts", 1.5, 2.0}}, 25.0 / 2 / 15},
        // A file without video decodes no pictures.
        {{{"audio_only.m4a", 0.5, 1.0}}, 0.0},
    };
    for (auto const& c : cases) {
        ExportPlan plan = PlanOf(c.cuts);
        EXPECT_NEAR(DecodedPerEncoded(plan.clips, plan.timeline), c.decodedPerEncoded, 1e-6)
            << c.cuts.front().file << " from " << c.cuts.front().start;
    }
}

TEST(ThreadBudget, DecodersGrowWithTheirShareAndTheEncoderKeepsEveryProcessor) {
    struct Case {
        int processors;
        int height;
        double decodedPerEncoded;
        int decoder;
    } const cases[] = {
        {2, 1080, 6.0, 1},    // two processors: the encoder keeps both busy
        {15, 1080, 1.1, 4},   // clips decoded from near their start
        {15, 480, 1.1, 2},    // smaller pictures
        {3, 1080, 1.0, 3},    // never more than the processors
        {15, 1080, 1.5, 6},   // clips that follow each other closely
        {15, 1080, 5.5, 15},  // short clips far from their key frames
        {8, 1080, 5.5, 8},
    };
    for (auto const& c : cases) {
        OutputSettings output;
        output.height = c.height;
        ThreadBudget budget = ChooseThreadBudget(c.processors, output, c.decodedPerEncoded);
        EXPECT_EQ(budget.decoder, c.decoder) << c.processors << " processors, " << c.decodedPerEncoded;
        EXPECT_EQ(budget.encoder, 0);
    }
}

// --threads caps the processors FFmpeg may use; a cap above what the process may use changes
// nothing (FFmpeg would otherwise start that many threads in every pool it sizes by the count,
// and the export crawls), and a negative one is refused like the other thread options.
TEST(ThreadBudget, ThreadsOptionOnlyLowersTheProcessorCount) {
    std::string const dir = OutputDir("ThreadBudget.ThreadsOption");
    std::string const composition = CompositionFile(
        dir, R"("width": 160, "height": 120, "frameRate": 25)",
        R"({"location": ")" + MediaPath("h264_aac.mp4") + R"(", "start": 0.5, "end": 1.0})");
    auto encoderThreads = [&](std::string const& threads) {
        RunResult const run =
            RunVff({"--verbose", "export", composition, "-o", dir + "/out.mp4", "-y", "--threads", threads});
        EXPECT_EQ(run.status, 0) << run.err;
        std::smatch found;
        EXPECT_TRUE(std::regex_search(run.err, found, std::regex(" threads=([0-9]+) "))) << run.err;
        return found.empty() ? -1 : std::stoi(found[1]);
    };
    EXPECT_EQ(encoderThreads("100000"), std::min(UsableProcessors(), 128));  // x264 takes at most 128
    EXPECT_EQ(encoderThreads("1"), 1);
    for (char const* refused : {"-2", "many"}) {
        RunResult const run = RunVff({"export", composition, "-o", dir + "/out.mp4", "-y", "--threads", refused});
        EXPECT_NE(run.status, 0) << refused;
        EXPECT_NE(run.err.find("--threads"), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace vff::test
