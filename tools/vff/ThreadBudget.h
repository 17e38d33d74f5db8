// How vff splits the processors between the clips' video decoders and the H.264 encoder. Both
// run at once during an export; left at one thread per processor each, they oversubscribe the
// machine and the encoder, which does most of the work, loses time to the decoders' threads.
#pragma once

#include "Composition.h"

namespace vff {

struct ThreadBudget {
    int decoder = 0;  // worker threads of each clip's video decoder; 0: one per processor
    int encoder = 0;  // worker threads of the H.264 encoder; 0: one per processor
};

// The budget for an export to `output` on `processors` processors (the ones this process may
// run on).
ThreadBudget ChooseThreadBudget(int processors, OutputSettings const& output);

// The processors this process may run on (its affinity, as FFmpeg counts them).
int UsableProcessors();

}  // namespace vff
