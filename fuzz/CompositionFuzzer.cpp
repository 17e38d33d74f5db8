// Arbitrary bytes as a composition file: the parser with its checks, then the time-line
// arithmetic an export plan does with what the parser accepted (each clip's end, defaulting to
// a file of ten seconds, its fades, its length at its speed, and the placing of all clips on
// the output's frame and sample grids). Error is the expected outcome of most inputs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Composition.h"
#include "Error.h"
#include "FuzzSupport.h"
#include "Timeline.h"

namespace {

constexpr double kFileEnd = 10.0;

void Plan(vff::Composition const& composition) {
    std::vector<double> lengths;
    for (std::size_t i = 0; i < composition.clips.size(); ++i) {
        vff::ClipSettings const& clip = composition.clips[i];
        if (clip.start >= kFileEnd && !clip.end) return;
        double end = clip.end ? *clip.end : kFileEnd;
        if (end <= clip.start) return;
        vff::CheckClipLength(clip, end, "clips[" + std::to_string(i) + "]");
        lengths.push_back((end - clip.start) / clip.speed);
    }
    vff::OutputSettings const& output = composition.output;
    vff::Timeline timeline(lengths, output.frameRate, output.sampleRate);
    for (vff::ClipSlot const& slot : timeline.Slots()) {
        if (slot.frameCount < 0 || slot.sampleCount < 0) __builtin_trap();
        (void)timeline.FrameTime(slot.firstFrame + slot.frameCount);
    }
    (void)timeline.Duration();
    (void)timeline.SampleCount();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vff::fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string text(reinterpret_cast<char const*>(data), size);
    try {
        Plan(vff::ParseComposition(text, "fuzz.json", "/"));
    } catch (vff::Error const&) {
        // refused composition: the expected outcome
    }
    return 0;
}
