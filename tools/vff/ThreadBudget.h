// How vff splits the processors between the clips' video decoders and the H.264 encoder. Both
// run at once during an export; left at one thread per processor each, they oversubscribe the
// machine and the encoder, which does most of the work, loses time to the decoders' threads.
// An export whose clips decode far more pictures than it encodes (short clips far from the key
// frames before them) is the opposite case: there the encoder waits for the decoder.
#pragma once

#include <vector>

#include "Composition.h"

namespace vff {

struct PlannedClip;
class Timeline;

struct ThreadBudget {
    int decoder = 0;  // worker threads of each clip's video decoder; 0: one per processor
    int encoder = 0;  // worker threads of the H.264 encoder; 0: one per processor
};

// The budget for an export to `output` on `processors` processors (the ones this process may
// run on) whose decoders decode `decodedPerEncoded` pictures for each picture encoded.
ThreadBudget ChooseThreadBudget(int processors, OutputSettings const& output, double decodedPerEncoded);

// The pictures the clips' video decoders decode for each picture of `timeline` encoded: a clip
// decodes from the key frame before its start, or reads on from where the previous clip of its
// file stopped when no key frame lies between (as the readers go on from one clip to the next).
// Without a key frame index a clip counts from its start.
double DecodedPerEncoded(std::vector<PlannedClip> const& clips, Timeline const& timeline);

// The processors this process may run on (its affinity, as FFmpeg counts them).
int UsableProcessors();

}  // namespace vff
