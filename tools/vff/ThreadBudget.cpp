#include "ThreadBudget.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>

#include "ExportPlan.h"
#include "video/ffmpeg/CodecThreads.h"

namespace vff {
namespace {

constexpr double kTimeEpsilon = 1e-6;

// The key frame at or before `seconds` in `keyFrames` (in order); `seconds` when none is known.
double KeyFrameBefore(std::vector<double> const& keyFrames, double seconds) {
    auto after = std::upper_bound(keyFrames.begin(), keyFrames.end(), seconds + kTimeEpsilon);
    return after == keyFrames.begin() ? seconds : *std::prev(after);
}

}  // namespace

// Measured with bench/vff/compare's 1080p jobs at Medium, alternating the variants run by run
// (speeds against the ffmpeg CLI, paired run by run; load is the 1-minute load average):
// - two-clip, one picture decoded per picture encoded: on 15 processors a decoder of 4 threads
//   was as fast as one of 8 or 15 (1.12x, 1.12x, 1.15x; load 15-21) and held the least memory
//   (0.75x the CLI's peak, against 0.78x and 0.84x); on 8 processors 4 threads were as fast as 8
//   (load 31-45) with 0.81x the CLI's memory against 0.85x. The encoder is the bottleneck there.
// - ten clips of 1 s from a 60 s file with key frames 8.3 s apart, 4.2 pictures decoded per
//   picture encoded: the encoder waits while the decoder reaches each clip's start, and the
//   decoder's threads pay. On 15 processors 4, 8 and 15 threads ran at 0.84x, 1.06x and 1.23x
//   nearly idle (load 2-7, medians of 3), 1.05x, 1.11x and 1.14x at load 16-19, and 15 as fast
//   as 4 at load 42-56 (over three times the processors); on 8 processors (taskset) 8 threads
//   were 1.08x faster than 4 (load 29-43), on 4 processors 4 threads 1.07x faster than 2 (load
//   31-45).
// - forty clips of 1 s, 1.5 pictures decoded per picture encoded: 6 threads were 1.08x to 1.18x
//   faster than 4 and 15 threads 1.05x to 1.23x (15 processors, two sets, load 33-57), 6 with
//   588 MiB at the peak against 649 MiB.
// So the decoder gets the threads that keep up with the encoder at one picture decoded per
// picture encoded, times the pictures it decodes per picture encoded, up to the processors.
// Smaller outputs come from smaller pictures, which 2 decoder threads carry. Capping the encoder
// below one thread per processor cost time (12 of 15: 4 % slower; 1 of 2: 14 % slower), so it
// keeps them all. On two processors the encoder keeps both busy: a decoder of one thread ran the
// two-clip and ten-clip jobs as fast as one of two (within 1 %), with 6 to 7 % less peak memory
// (no frame-thread surfaces) and up to 7 % less CPU time.
ThreadBudget ChooseThreadBudget(int processors, OutputSettings const& output, double decodedPerEncoded) {
    if (processors <= 2) return {1, 0};
    int const cap = output.height >= 720 ? 4 : 2;
    auto const wanted = std::lround(cap * std::max(1.0, decodedPerEncoded));
    return {static_cast<int>(std::clamp<long>(wanted, 1, processors)), 0};
}

double DecodedPerEncoded(std::vector<PlannedClip> const& clips, Timeline const& timeline) {
    if (timeline.FrameCount() <= 0) return 1.0;
    std::map<OpenedMedia const*, double> reached;  // by file: the end of its latest clip
    double decoded = 0.0;
    for (PlannedClip const& clip : clips) {
        auto video = clip.media->metadata->VideoMetadata();
        if (!video || clip.media->singlePicture) continue;
        double const start = clip.settings.start;
        double from = KeyFrameBefore(clip.media->keyFrames, start);
        auto const previous = reached.find(clip.media.get());
        if (previous != reached.end() && previous->second <= start + kTimeEpsilon && from <= previous->second)
            from = previous->second;
        reached[clip.media.get()] = clip.end;
        video::Rational_t const rate = video->FrameRate();
        double const perSecond =
            rate.num > 0 && rate.den > 0 ? double(rate.num) / rate.den : 1.0 / timeline.FrameDuration();
        decoded += (clip.end - from) * perSecond;
    }
    return decoded / double(timeline.FrameCount());
}

int UsableProcessors() { return video::ffmpeg::CodecThreadCount(0); }

}  // namespace vff
