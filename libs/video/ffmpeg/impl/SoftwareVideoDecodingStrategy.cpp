#include "video/ffmpeg/DecodingStrategy.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "video/ffmpeg/CodecThreads.h"
#include "video/ffmpeg/FfmpegError.h"

namespace video::ffmpeg {

SoftwareVideoDecodingStrategy_t::SoftwareVideoDecodingStrategy_t(CodecContextPtr context, double timeBase,
                                                                 int threads)
    : VideoDecodingStrategy_t(std::move(context), timeBase), threads_(threads) {
    // What the stream gave, kept before opening changes it, for a decoder opened anew.
    parameters_.reset(avcodec_parameters_alloc());
    if (!parameters_) CHECK_FFMPEG(AVERROR(ENOMEM));
    CHECK_FFMPEG(avcodec_parameters_from_context(parameters_.get(), context_.get()));
    packetTimeBase_ = context_->pkt_timebase;
    frameRate_ = context_->framerate;
    Open();
}

SoftwareVideoDecodingStrategy_t::~SoftwareVideoDecodingStrategy_t() { Close(); }

void SoftwareVideoDecodingStrategy_t::Open() {
    ConfigureContext();
    context_->thread_count = CodecThreadCount(threads_);
    FindDecoder();
    OpenDecoder();
}

void SoftwareVideoDecodingStrategy_t::Close() {
    if (context_) avcodec_close(context_.get());
    context_.reset();
}

// The MPEG-4 Part 2 decoder keeps the time of the last reference picture through a flush. With
// the UMP4 workaround on (which the decoder flags ask for), the first pictures after a seek back
// seem to go back in time; the decoder then moves them a second later, and the B-frames next to
// the following key frame fall outside their references' times and are skipped: pictures are
// lost on every seek back. Opened anew, it decodes from the key frame as from the start.
void SoftwareVideoDecodingStrategy_t::Restart() {
    if (context_->codec_id != AV_CODEC_ID_MPEG4) return VideoDecodingStrategy_t::Restart();
    CodecContextPtr fresh(avcodec_alloc_context3(nullptr));
    if (!fresh) CHECK_FFMPEG(AVERROR(ENOMEM));
    CHECK_FFMPEG(avcodec_parameters_to_context(fresh.get(), parameters_.get()));
    fresh->pkt_timebase = packetTimeBase_;
    fresh->framerate = frameRate_;
    Close();
    context_ = std::move(fresh);
    Open();
    FlushLoop();
}

}  // namespace video::ffmpeg
