#include "ThreadBudget.h"

#include <algorithm>

#include "video/ffmpeg/CodecThreads.h"

namespace vff {

// Measured with the two-clip job of bench/vff/compare and 10 clips of 1 s from one long-GOP
// 1080p file, at Medium on a loaded 15-processor machine and on two of its processors: a
// decoder of 2 or 4 threads kept up with the encoder (wall time within 3 % of one thread per
// processor, 10 % less peak memory, fewer threads to start per clip); on 15 one thread fell behind
// (up to 11 % slower). Capping the encoder below one thread per processor cost time on both
// (12 of 15: 4 % slower; 1 of 2: 14 % slower), so it keeps them all. Smaller outputs come from
// smaller pictures, which 2 decoder threads carry. On two processors the encoder keeps both
// busy: a decoder of one thread ran the two-clip and ten-clip jobs as fast as one of two
// (within 1 %), with 6 to 7 % less peak memory (no frame-thread surfaces) and up to 7 % less
// CPU time.
ThreadBudget ChooseThreadBudget(int processors, OutputSettings const& output) {
    if (processors <= 2) return {1, 0};
    int const decoderCap = output.height >= 720 ? 4 : 2;
    return {std::clamp(processors, 1, decoderCap), 0};
}

int UsableProcessors() { return video::ffmpeg::CodecThreadCount(0); }

}  // namespace vff
