#include "ThreadBudget.h"

#include "video/ffmpeg/CodecThreads.h"

namespace vff {

ThreadBudget ChooseThreadBudget(int processors, OutputSettings const& output) {
    (void)processors;
    (void)output;
    return {};
}

int UsableProcessors() { return video::ffmpeg::CodecThreadCount(0); }

}  // namespace vff
