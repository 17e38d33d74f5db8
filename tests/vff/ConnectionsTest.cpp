// An export of many distinct locations holds the containers of the clips it is playing and of
// the locations still to come back, not of every location it has seen: thousands of one-frame
// clips, each of its own file name, with one location coming back every tenth clip, export
// under a small limit of open descriptors.
#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>

#include "ToolRunner.h"
#include "support/TestMedia.h"

namespace vff::test {
namespace {

constexpr int kLocations = 2000;
constexpr int kComingBack = 10;  // every tenth clip is of one more location

// One processor of this process's set: the decoders then start one thread each rather than one
// per core, which keeps thousands of clips to seconds (descriptors are what is tested here).
int OneProcessor() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set)) return cpu;
    return 0;
}

// One second of 64x48 key frames at 10 fps with an 8 kHz tone.
std::string TinyClip() {
    return ToolMedia("tiny_64x48_10.mp4",
                     "-f lavfi -i testsrc2=size=64x48:rate=10:duration=1 "
                     "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 "
                     "-c:v libx264 -g 1 -pix_fmt yuv420p -c:a aac -ac 1 -shortest -f mp4");
}

// `count` links to `target` in `folder` (kept between runs), and a composition of one frame of
// each, one after another, with a frame of the target itself after every kComingBack - 1 links;
// the number of clips.
int ManyLocations(std::string const& folder, std::string const& target, int count) {
    std::filesystem::create_directories(folder + "/links");
    std::ofstream json(folder + "/many.json");
    json << R"({"output": {"width": 64, "height": 48, "frameRate": 10, "sampleRate": 8000, "channels": 1},)"
         << "\n \"clips\": [";
    int clips = 0;
    auto add = [&](std::string const& location) {
        json << (clips++ ? ",\n  " : "\n  ") << R"({"location": ")" << location << R"(", "start": 0.2, "end": 0.3})";
    };
    for (int i = 0; i < count; ++i) {
        std::string name = "links/clip" + std::to_string(i) + ".mp4";
        std::error_code exists;
        std::filesystem::create_symlink(target, folder + "/" + name, exists);
        add(name);
        if (i % (kComingBack - 1) == kComingBack - 2) add(target);
    }
    json << "]}\n";
    return clips;
}

TEST(VffConnections, TwoThousandLocationsExportUnderALimitOf256Descriptors) {
    std::string folder = OutputDir("VffConnections");
    int clips = ManyLocations(folder, TinyClip(), kLocations);
    std::string out = folder + "/many.mp4";
    std::filesystem::remove(out);
    RunResult run = RunShell("ulimit -n 256 && taskset -c " + std::to_string(OneProcessor()) + " " +
                             Quote(VFF_BINARY) + " export " + Quote(folder + "/many.json") + " -o " + Quote(out) +
                             " --quality low");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Probe(out, "v:0", "nb_read_frames"), std::to_string(clips));
}

}  // namespace
}  // namespace vff::test
