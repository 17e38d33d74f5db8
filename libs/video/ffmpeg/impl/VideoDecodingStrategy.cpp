#include "base/system/Log.h"
#include "video/ffmpeg/DecodingStrategy.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/Frame.h"
#include "video/ffmpeg/impl/DecodingLoop.h"

namespace video::ffmpeg {

namespace {
// The bug workarounds both video decoders ask for: FF_BUG_AUTODETECT, OLD_MSMPEG4 (gone from
// FFmpeg; its bit is ignored), XVID_ILACE, UMP4, STD_QPEL, HPEL_CHROMA, MS, TRUNCATED.
constexpr int kWorkaroundBugs = 0x688F;
}  // namespace

VideoDecodingStrategy_t::VideoDecodingStrategy_t(CodecContextPtr context, double timeBase)
    : context_(std::move(context)), timeBase_(timeBase), loop_(std::make_unique<DecodingLoop_t>(timeBase)) {}

// Subclasses close the decoder their way; the context is freed here at the latest.
VideoDecodingStrategy_t::~VideoDecodingStrategy_t() = default;

void VideoDecodingStrategy_t::ConfigureContext() {
    context_->err_recognition = 0;
    context_->error_concealment = FF_EC_DEBLOCK;
    context_->workaround_bugs = kWorkaroundBugs;
}

void VideoDecodingStrategy_t::FindDecoder() {
    decoder_ = avcodec_find_decoder(context_->codec_id);
    if (!decoder_) THROW_FFMPEG_ERROR(AVERROR_DECODER_NOT_FOUND);
}

void VideoDecodingStrategy_t::OpenDecoder() { CHECK_FFMPEG(avcodec_open2(context_.get(), decoder_, nullptr)); }

std::shared_ptr<MediaSampleIntf_t> VideoDecodingStrategy_t::NextSample() { return samples_.NextSample(); }

void VideoDecodingStrategy_t::Decode(std::shared_ptr<EncodedSampleIntf_t> const& packet) {
    int const error = loop_->Decode(*context_, packet.get(), true, [this](AVFrame& frame) { Queue(frame); });
    if (error < 0)
        base::system::Log(base::system::LogLevel::Error, "SoftwareVideoDecodingStrategy_t::Decode ERROR %s",
                          FfmpegErrorText(error).c_str());
}

void VideoDecodingStrategy_t::Flush() {
    Restart();
    lastDuration_ = 0.0;
}

void VideoDecodingStrategy_t::Restart() { FlushLoop(); }

void VideoDecodingStrategy_t::FlushLoop() { loop_->Flush(*context_); }

void VideoDecodingStrategy_t::Queue(AVFrame& frame) {
    auto sample = std::make_shared<Frame_t>();
    AVFrame* target = sample->Frame();
    av_frame_move_ref(target, &frame);
    double const timeStamp = loop_->PictureTimeStamp(*target);
    double const duration = FrameDuration(*target);
    sample->TimeStamp(timeStamp);
    sample->Duration(duration);
    loop_->Advance(timeStamp, duration, target);
    lastDuration_ = duration;
    samples_.Push(sample);
}

// The packet's duration, or one frame of the stream's rate when the container gave none (an
// encoder drops a frame without duration), or else the previous frame's.
double VideoDecodingStrategy_t::FrameDuration(AVFrame const& frame) const {
    if (frame.pkt_duration > 0) return static_cast<double>(frame.pkt_duration) * timeBase_;
    AVRational const rate = context_->framerate;
    if (rate.num > 0 && rate.den > 0) return av_q2d(av_inv_q(rate));
    return lastDuration_;
}

}  // namespace video::ffmpeg
