// The fixture of the segmented-export tests (SegmentedExportTest, SlurmTest): a composition of
// two clips whose pictures carry their frame number and whose audio is a tone of their own,
// with a clip boundary and a fade where segments join, and the checks that a
// segmented export equals the single export of the same composition.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vff::test {

constexpr int kSegWidth = 320, kSegHeight = 240;
constexpr std::int64_t kSegFrames = 108;  // 3.6 s at 30 fps; clip 2 starts at frame 36

// Writes the composition into `dir` (its clips are copied there, so a test may remove one)
// and returns its path.
std::string WriteSegmentComposition(std::string const& dir);

// The single export of the composition into DIR/single`extension` (made once per test process).
std::string SingleExport(std::string const& dir, std::string const& composition, std::string const& extension = ".mp4");

// Frame count, times, durations, per-index pictures (the drawn number and a PSNR bound), the
// audio samples, A/V agreement; and key frames at every one of `joins` (output frame indices).
// The audio tracks' declared lengths agree within `audioLengthTolerance` seconds.
void ExpectSameExport(std::string const& single, std::string const& segmented, std::vector<std::int64_t> const& joins,
                      double audioLengthTolerance = 1e-6);

// The frames where the segments of a plan file begin (all but the first).
std::vector<std::int64_t> PlanJoins(std::string const& planFile);

std::string ReadText(std::string const& path);

}  // namespace vff::test
