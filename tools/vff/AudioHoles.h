// Holes in a clip's audio. The audio reader stamps every block at its time on the clip's time
// line, and a block may start well after the one before it ends: a fragmented MP4 whose muxer
// moved the audio after its first packet (to follow video with B-frames), sound lost from a
// broadcast capture, a recorder that dropped samples. The clip's transform chain re-batches
// the samples and counts them on from its first time stamp, so a hole left there would pull
// all the sound after it ahead of its pictures. AudioHoles hands out the silence that fills
// the hole, in the block's own format, to go into the chain before the block.
#pragma once

#include <memory>
#include <optional>

#include "video/MediaSample.h"

namespace vff {

class AudioHoles {
public:
    // The next piece (at most a second) of the silence missing before `block`, stamped where it
    // goes; empty once nothing more is missing (then `block` itself is taken as read). A hole is
    // missing sound only when it is longer than the block after it (and than 2 ms): time stamps
    // wander within a block where a demuxer estimates them from byte positions (MP3 in AVI) or
    // rounds them (Matroska's and FLV's milliseconds). A block that starts before the audio read
    // so far ends follows it, as the chain places it.
    std::shared_ptr<video::MediaSampleIntf_t> SilenceBefore(video::MediaSampleIntf_t const& block);

private:
    std::optional<double> end_;  // where the audio read so far ends, seconds on the clip's time line
    bool filling_ = false;       // a hole before the current block is being filled
};

}  // namespace vff
