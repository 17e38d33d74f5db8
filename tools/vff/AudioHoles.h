// Holes in a clip's audio. The audio reader stamps every block at its time on the clip's time
// line, and a block may start well after the one before it ends: a fragmented MP4 whose muxer
// moved the audio after its first packet (to follow video with B-frames), sound lost from a
// broadcast capture, a recorder that dropped samples. The clip's transform chain re-batches
// the samples and counts them on from its first time stamp, so a hole left there would pull
// all the sound after it ahead of its pictures. AudioHoles passes the reader's blocks on in
// order, with the silence that fills a hole (in the blocks' own format) before the block after
// it.
#pragma once

#include <deque>
#include <memory>
#include <optional>

#include "video/MediaSample.h"

namespace vff {

class AudioHoles {
public:
    // Takes the reader's next block; empty at the end of the clip's input. A hole is missing
    // sound only when it is longer than the block after it (and than 2 ms): time stamps wander
    // within a block where a demuxer estimates them from byte positions (MP3 in AVI) or rounds
    // them (Matroska's and FLV's milliseconds). And only when the block after that one goes on
    // from it: a single stamp that jumps ahead (a damaged one) leaves its block where the sound
    // before it ends, as does every block that starts before that end.
    void Add(std::shared_ptr<video::MediaSampleIntf_t> block);
    // What goes into the chain next: the blocks in order, a hole's silence (in pieces of at most
    // a second, stamped where they go) before the block after it; empty when nothing is ready (a
    // block after a hole waits for the next one).
    std::shared_ptr<video::MediaSampleIntf_t> Next();

private:
    struct Item {
        std::shared_ptr<video::MediaSampleIntf_t> block;  // the block, or the format of the silence
        bool silence = false;      // silence from silenceFrom to silenceTo, not the block itself
        double silenceFrom = 0.0;
        double silenceTo = 0.0;
    };

    std::optional<double> end_;  // where the audio passed on so far ends, seconds on the clip's time line
    std::shared_ptr<video::MediaSampleIntf_t> held_;  // starts after a hole: waits for the block after it
    std::deque<Item> ready_;  // to hand out, in order
};

}  // namespace vff
