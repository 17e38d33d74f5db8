// The export's three threads in one process (the video track, the audio track and the writer),
// on two clips of one file, so that both tracks read one shared demuxer and the second clip
// takes over the first one's connection: the result has every frame and sample of the plan.
#include <gtest/gtest.h>

#include "ExportPlan.h"
#include "Exporter.h"
#include "ToolRunner.h"
#include "support/TestMedia.h"

namespace vff::test {
namespace {

TEST(VffExportConcurrency, TracksAndWriterOnTheirThreads) {
    std::string dir = OutputDir("VffExportConcurrency.TracksAndWriterOnTheirThreads");
    Composition composition;
    composition.output.width = 160;
    composition.output.height = 120;
    composition.output.frameRate = {25, 1};
    composition.output.path = dir + "/out.mp4";
    for (double start : {0.4, 2.0}) {
        ClipSettings clip;
        clip.location = MediaPath("h264_aac.mp4");
        clip.start = start;
        clip.end = start + 0.8;
        clip.fadeIn = 0.2;
        composition.clips.push_back(clip);
    }
    ExportPlan plan = PlanExport(composition, "", std::nullopt);
    double lastProgress = 0;
    int calls = 0;
    OutputFile output(plan.output.path, false);
    ExportResult result = RunExport(plan, output, [&](double done) {
        EXPECT_GE(done, lastProgress);
        lastProgress = done;
        ++calls;
    });
    EXPECT_DOUBLE_EQ(result.duration, 1.6);
    EXPECT_EQ(calls, 40);
    EXPECT_DOUBLE_EQ(lastProgress, 1.6);
    EXPECT_EQ(Probe(plan.output.path, "v:0", "nb_read_frames"), "40");
    EXPECT_NEAR(std::stod(Probe(plan.output.path, "a:0", "duration")), 1.6, 1024.0 / 48000);
}

}  // namespace
}  // namespace vff::test
