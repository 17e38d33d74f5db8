// What agreement means: the same pictures and samples in the same order, with their times.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "conformance/Conformance.h"

namespace vff::conformance {
namespace {

// Slack in seconds for comparing times held as doubles. At one microsecond it stays well under a
// sample period (about 20.8 microseconds at 48 kHz), so it absorbs rounding without hiding a
// one-sample error.
constexpr double kEpsilon = 1e-6;

std::string Seconds(double seconds) {
    std::ostringstream text;
    text.precision(4);
    text << std::fixed << seconds;
    return text.str();
}

// The first picture whose hash differs, or the shorter list's length.
std::size_t FirstHashDifference(std::vector<Picture_t> const& expected, std::vector<Picture_t> const& got) {
    // Looks only at the part both lists have, so a list that is a prefix of the other shows no
    // difference here; ComparePictures compares the sizes itself.
    std::size_t const n = std::min(expected.size(), got.size());
    for (std::size_t i = 0; i < n; ++i)
        if (expected[i].hash != got[i].hash) return i;
    return n;
}

bool Same(float a, float b, float tolerance) {
    // Without a tolerance the bit patterns decide: 0.0f and -0.0f differ, and a NaN equals a NaN
    // of the same bits. With a tolerance a NaN matches nothing.
    return tolerance > 0 ? std::abs(a - b) <= tolerance : std::memcmp(&a, &b, sizeof a) == 0;
}

// The first sample (per channel) of `got` that differs from `expected` at `from`.
long FirstSampleDifference(Audio_t const& expected, long from, Audio_t const& got, float tolerance) {
    long const n = std::min(got.Count(), expected.Count() - from);
    for (long i = 0; i < n; ++i)
        for (int c = 0; c < got.channels; ++c) {
            // `got.channels` strides through both buffers, so the channel counts must already be
            // known to be equal, and `from` must not be negative.
            auto const e = expected.samples[static_cast<std::size_t>((from + i) * got.channels + c)];
            auto const g = got.samples[static_cast<std::size_t>(i * got.channels + c)];
            if (!Same(e, g, tolerance)) return i;
        }
    return n;
}

bool SamplesEqual(Audio_t const& expected, long from, Audio_t const& got, long count, float tolerance) {
    // The range check comes first because CompareAudio also tries `from - 1`, which is -1 for a
    // clip starting at sample 0.
    if (from < 0 || from + count > expected.Count() || count > got.Count()) return false;
    return FirstSampleDifference(expected, from, got, tolerance) == count;
}

// Where the samples from `at` on are the CLI's samples from another position (samples lost or
// repeated): ", shifted by N samples"; else the largest difference in the next block.
std::string Slip(Audio_t const& expected, long expectedAt, Audio_t const& got, long at) {
    // The search reaches 65536 samples either way, about 1.4 s at 48 kHz, trying the nearest
    // shifts first. It compares bits even where the caller allows a tolerance.
    constexpr long kWindow = 256, kReach = 1 << 16;
    long const window = std::min(kWindow, got.Count() - at);
    auto const channels = static_cast<std::size_t>(got.channels);
    for (long shift = 1; shift <= kReach && window > 0; ++shift)
        for (long signed_ : {shift, -shift}) {
            long const e = expectedAt + signed_;
            // Also keeps `e` from being negative when it is multiplied by the unsigned `channels`
            // below. A positive shift means samples were skipped: if 1000 was expected and the
            // CLI's 2024 matches, 1024 are missing.
            if (e < 0 || e + window > expected.Count()) continue;
            if (std::memcmp(expected.samples.data() + e * channels, got.samples.data() + at * channels,
                            static_cast<std::size_t>(window) * channels * sizeof(float)) == 0)
                return ", and then matches the CLI's samples " + std::to_string(signed_) + " samples away";
        }
    float largest = 0.0f;
    for (long i = 0; i < window && expectedAt + i < expected.Count(); ++i)
        for (std::size_t c = 0; c < channels; ++c)
            largest = std::max(largest, std::abs(expected.samples[(expectedAt + i) * channels + c] -
                                                 got.samples[(at + i) * channels + c]));
    return " (by up to " + std::to_string(largest) + ")";
}

std::string AudioTimes(Audio_t const& expected, long from, Audio_t const& got, double shift) {
    double const tolerance = 1.0 / got.rate + kEpsilon;
    for (std::size_t b = 0; b < got.blocks.size(); ++b) {
        Audio_t::Block_t const& block = got.blocks[b];
        // Block offsets count from the start of `got`, so `from` is added to find the CLI's
        // sample, and `shift` then moves its time to the clip's time line.
        double const want = expected.TimeAt(from + block.offset) - shift;
        if (std::abs(block.time - want) > tolerance)
            return "audio block " + std::to_string(b) + " (sample " + std::to_string(block.offset) + ") at " +
                   Seconds(block.time) + " s instead of " + Seconds(want) + " s";
    }
    return {};
}

}  // namespace

double Audio_t::TimeAt(long position) const {
    if (blocks.empty() || rate <= 0) return 0.0;
    // Needs blocks in ascending offset order. With offsets 0, 1024 and 2048, position 1500 finds
    // 2048 as the next block and so counts 476 samples into the one at 1024. A position past the
    // end extrapolates from the last block, which makes TimeAt(Count()) the end of the audio.
    auto after = std::upper_bound(blocks.begin(), blocks.end(), position,
                                  [](long p, Block_t const& block) { return p < block.offset; });
    Block_t const& block = after == blocks.begin() ? blocks.front() : *(after - 1);
    return block.time + static_cast<double>(position - block.offset) / rate;
}

long Audio_t::PositionAt(double seconds) const {
    if (rate <= 0) return 0;
    double const half = 0.5 / rate;
    for (Block_t const& block : blocks) {
        if (block.count <= 0) continue;
        double const last = block.time + static_cast<double>(block.count - 1) / rate;
        if (last < seconds - half) continue;
        // Rounds to the nearest sample: at 48 kHz in a block starting at 0, a time worth 480.4
        // samples gives ceil(479.9) = 480, and 480.6 gives 481. When `seconds` falls in a gap
        // before this block the result is negative, and the clamp picks the block's first sample.
        long const into = static_cast<long>(std::ceil((seconds - half - block.time) * rate));
        return block.offset + std::clamp(into, 0L, block.count - 1);
    }
    return Count();
}

std::size_t PictureShowingAt(std::vector<Picture_t> const& all, double seconds) {
    std::size_t showing = 0;
    // Relies on ascending times, as the scan stops at the first later picture.
    for (std::size_t i = 0; i < all.size() && all[i].time <= seconds + kEpsilon; ++i) showing = i;
    // Only the last picture can run out: at 9.96 s lasting 0.04 s, it shows at 9.99 but not at
    // 10.0. With no duration it shows for ever.
    if (!all.empty() && showing + 1 == all.size() &&
        seconds + kEpsilon >= all.back().time + all.back().duration && all.back().duration > 0)
        return all.size();
    return showing;
}

std::vector<Picture_t> PicturesOfClip(std::vector<Picture_t> const& all, double start, double end) {
    std::vector<Picture_t> clip;
    // At 25 pictures per second, [0.3, 0.7) takes those from 0.28 to 0.68, eleven in all. A start
    // past the end gives an empty clip.
    for (std::size_t i = PictureShowingAt(all, start); i < all.size() && all[i].time < end - kEpsilon; ++i)
        clip.push_back(all[i]);
    return clip;
}

std::string ComparePictures(std::vector<Picture_t> const& expected, std::vector<Picture_t> const& got, double shift) {
    std::size_t const differs = FirstHashDifference(expected, got);
    std::ostringstream what;
    if (got.size() != expected.size()) what << got.size() << " pictures instead of " << expected.size() << "; ";
    // A differing hash is reported before a plain difference in count, since it shows where the
    // lists part. Times are checked only once all hashes and the count agree.
    if (differs < std::min(expected.size(), got.size())) {
        Picture_t const& e = expected[differs];
        Picture_t const& g = got[differs];
        what << "picture " << differs << " (CLI time " << Seconds(e.time) << " s) differs (" << g.width << "x"
             << g.height << ")";
        // Finding the same picture elsewhere in the clip tells a dropped or repeated picture from
        // a wrongly decoded one. Of identical pictures, the first is named.
        for (std::size_t j = 0; j < expected.size(); ++j)
            if (expected[j].hash == g.hash) {
                what << ", it is the CLI's picture " << j;
                break;
            }
        return what.str();
    }
    if (got.size() != expected.size()) {
        what << "the first " << differs << " agree";
        return what.str();
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        double const want = expected[i].time - shift;
        // One duration of leeway covers the picture already showing at the cut: for a clip from
        // 0.3 s, the one at 0.28 is wanted at -0.02, and delivery at 0 passes.
        if (std::abs(got[i].time - want) > expected[i].duration + kEpsilon)
            return "picture " + std::to_string(i) + " at " + Seconds(got[i].time) + " s instead of " + Seconds(want) +
                   " s";
    }
    return {};
}

std::string CompareAudio(Audio_t const& expected, long from, long to, Audio_t const& got, double shift,
                         float tolerance) {
    if (got.Count() == 0 && to > from) return "no audio instead of " + std::to_string(to - from) + " samples";
    // Must precede the sample comparison, which indexes both buffers with one channel count. An
    // empty `got` is let through, as it may have no format set.
    if (got.channels != expected.channels && got.Count() > 0)
        return std::to_string(got.channels) + " channels instead of " + std::to_string(expected.channels);
    if (got.rate != expected.rate && got.Count() > 0)
        return std::to_string(got.rate) + " Hz instead of " + std::to_string(expected.rate);
    // The cut may round to the neighbouring sample at either end.
    for (long start : {from, from - 1, from + 1}) {
        long const count = got.Count();
        // The length may also be off by one, as each end rounds separately: for [100, 200), 101
        // samples from 100 are accepted.
        if (std::abs((to - start) - count) > 1 || !SamplesEqual(expected, start, got, count, tolerance)) continue;
        // The first start whose samples match settles the result, and block times are checked from
        // that same start.
        return AudioTimes(expected, start, got, shift);
    }
    std::ostringstream what;
    if (got.Count() != to - from) what << got.Count() << " samples instead of " << to - from << "; ";
    // No start matched, so the report describes the difference from the unrounded `from`.
    long const differs = FirstSampleDifference(expected, from, got, tolerance);
    if (differs < std::min(got.Count(), to - from)) {
        what << "sample " << differs << " (CLI time " << Seconds(expected.TimeAt(from + differs)) << " s) differs";
        what << Slip(expected, from + differs, got, differs);
    }
    else
        what << "the first " << differs << " agree";
    return what.str();
}

}  // namespace vff::conformance
