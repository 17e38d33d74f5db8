#include "video/ffmpeg/DecodingStrategy.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "video/ffmpeg/CodecThreads.h"

namespace video::ffmpeg {

SoftwareVideoDecodingStrategy_t::SoftwareVideoDecodingStrategy_t(CodecContextPtr context, double timeBase,
                                                                 int threads)
    : VideoDecodingStrategy_t(std::move(context), timeBase) {
    ConfigureContext();
    context_->thread_count = CodecThreadCount(threads);
    FindDecoder();
    OpenDecoder();
}

SoftwareVideoDecodingStrategy_t::~SoftwareVideoDecodingStrategy_t() {
    if (context_) avcodec_close(context_.get());
    context_.reset();
}

}  // namespace video::ffmpeg
