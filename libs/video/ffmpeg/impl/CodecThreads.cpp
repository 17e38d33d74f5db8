/*
 * Uses a positive request as it stands; otherwise asks FFmpeg for the CPU count.
 */
#include "video/ffmpeg/CodecThreads.h"

extern "C" {
#include <libavutil/cpu.h>
}

namespace video::ffmpeg {

int CodecThreadCount(int requested) { return requested > 0 ? requested : av_cpu_count(); }

}  // namespace video::ffmpeg
