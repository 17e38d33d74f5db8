// How many worker threads FFmpeg starts inside a codec. The host may choose the count of the
// software video decoders (VideoSampleReaderFactory_t) and of the H.264 encoder
// (StreamWriterStrategy_t); 0, the default, means one per processor (av_cpu_count()). A decoder
// per clip and the encoder each starting one thread per processor oversubscribe the machine,
// so a host that runs them side by side can split the processors between them.
#pragma once

#include "video/ffmpeg/Export.h"

namespace video::ffmpeg {

// `requested` when positive, av_cpu_count() otherwise.
VIDEO_FFMPEG_EXPORT int CodecThreadCount(int requested);

}  // namespace video::ffmpeg
