#include "video/ffmpeg/VideoEncodingStrategy.h"

#include <algorithm>
#include <cmath>

#include "base/system/Log.h"
#include "video/VideoException.h"
#include "video/ffmpeg/CodecThreads.h"
#include "video/ffmpeg/ColorDescription.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/Frame.h"
#include "video/ffmpeg/impl/ColorTags.h"
#include "video/ffmpeg/impl/EncoderSession.h"
#include "video/metadata/FormatTables.h"

namespace video::ffmpeg {
namespace {

using base::system::Log;
using base::system::LogLevel;

constexpr char kNvenc[] = "h264_nvenc";
constexpr char kX264[] = "libx264";
// Ticks beyond this cannot come from a real export; clamping keeps the conversion defined.
constexpr double kMaxTicks = 4.0e18;

Quality_t Normalised(Quality_t quality) {
    switch (quality) {
        case Quality_t::Low:
        case Quality_t::Medium:
        case Quality_t::High:
        case Quality_t::Best: return quality;
    }
    return Quality_t::Low;
}

// The option entries of the quality table. "bitrate" is handed to libx264 as it stands although
// the encoder does not consume it (Low and Medium then run at x264's default rate factor); the
// warning after opening names it.
void SetOptions(Dictionary& options, std::string const& encoder, Quality_t quality) {
    if (encoder == kNvenc) {
        options.Set("preset", quality == Quality_t::Low ? "llhp" : "fast");
        return;
    }
    switch (quality) {
        case Quality_t::Low: options.Set("preset", "ultrafast"); options.Set("bitrate", "60000000"); break;
        case Quality_t::Medium: options.Set("preset", "superfast"); options.Set("bitrate", "60000000"); break;
        case Quality_t::High: options.Set("preset", "faster"); options.Set("crf", "22"); break;
        case Quality_t::Best: options.Set("preset", "medium"); options.Set("crf", "14"); break;
    }
}

// The pixel aspect written in the stream: the description's, square where it says nothing (the
// letterbox delivers square pixels), so players never guess.
AVRational PixelAspect(VideoMetadataIntf_t const& video) {
    Rational_t const sar = video.SampleAspectRatio();
    return sar.num > 0 && sar.den > 0 ? ToAVRational(sar) : AVRational{1, 1};
}

void Configure(AVCodecContext& context, VideoMetadataIntf_t const& video, AVOutputFormat const& format,
               int threads) {
    context.thread_count = CodecThreadCount(threads);
    context.bit_rate = static_cast<std::int64_t>(video.BitRate());
    context.width = static_cast<int>(video.Width());
    context.height = static_cast<int>(video.Height());
    context.time_base = ToAVRational(video.TimeBase());
    context.framerate = ToAVRational(video.FrameRate());
    context.gop_size = VideoEncodingStrategy_t::kKeyFrameInterval;
    // No picture may refer across a key frame: segments encoded apart then join cleanly.
    context.flags |= AV_CODEC_FLAG_CLOSED_GOP;
    context.pix_fmt = ToFfmpegVideoFormat(video.Format());
    context.sample_aspect_ratio = PixelAspect(video);
    // The pictures reach the encoder converted into this description (VideoFilterGraph_t); the
    // encoder writes it into the bitstream and the muxer into containers that carry one.
    TagEncoder(context, OutputColorDescription(video));
    // Only containers that keep the parameter sets out of band want a global header; with it,
    // an MPEG program stream would hold no decodable H.264 at all.
    if (format.flags & AVFMT_GLOBALHEADER) context.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
}

struct Attempt {
    std::string encoder;
    int code = 0;
};

CodecContextPtr TryOpen(Attempt& attempt, VideoMetadataIntf_t const& video, AVOutputFormat const& format,
                        Quality_t quality, int threads) {
    AVCodec const* codec = avcodec_find_encoder_by_name(attempt.encoder.c_str());
    if (!codec) {
        attempt.code = AVERROR_ENCODER_NOT_FOUND;
        return nullptr;
    }
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) {
        attempt.code = AVERROR(ENOMEM);
        return nullptr;
    }
    Configure(*context, video, format, threads);
    Dictionary options;
    SetOptions(options, attempt.encoder, quality);
    attempt.code = avcodec_open2(context.get(), codec, options.Address());
    if (attempt.code < 0) return nullptr;
    std::string const unused = UnusedOptions(options.Get());
    if (!unused.empty())
        Log(LogLevel::Warning, "WARNING: " + attempt.encoder + " left these options unused: " + unused);
    return context;
}

std::string Describe(std::vector<Attempt> const& attempts) {
    std::string text;
    for (Attempt const& attempt : attempts) {
        if (!text.empty()) text += ", ";
        text += attempt.encoder + " (" + FfmpegErrorText(attempt.code) + ")";
    }
    return text;
}

CodecContextPtr OpenEncoder(VideoMetadataIntf_t const& video, AVOutputFormat const& format, Quality_t quality,
                            int threads, std::string& name) {
    std::vector<Attempt> attempts;
    for (std::string const& encoder : VideoEncodingStrategy_t::EncoderNames(quality)) {
        attempts.push_back({encoder});
        if (CodecContextPtr context = TryOpen(attempts.back(), video, format, quality, threads)) {
            name = encoder;
            return context;
        }
        Log(LogLevel::Trace, "VideoEncodingStrategy_t: " + encoder + " could not be opened: " +
                                 FfmpegErrorText(attempts.back().code));
    }
    Log(LogLevel::Error, "VideoEncodingStrategy_t: no H.264 encoder could be opened: " + Describe(attempts));
    VIDEO_THROW(VideoExportException_t, "Could not open video encoder");
}

AVStream& AddStream(AVFormatContext& container, AVCodecContext const& context) {
    AVStream* stream = avformat_new_stream(&container, nullptr);
    if (!stream) VIDEO_THROW(VideoExportException_t, "Could not allocate stream\n");
    stream->id = static_cast<int>(container.nb_streams) - 1;
    // Only a request: the muxer chooses its own time base when the header is written.
    stream->time_base = context.time_base;
    stream->r_frame_rate = context.framerate;
    stream->avg_frame_rate = context.framerate;
    CHECK_FFMPEG(avcodec_parameters_from_context(stream->codecpar, &context));
    return *stream;
}

}  // namespace

VideoEncodingStrategy_t::VideoEncodingStrategy_t(std::shared_ptr<AVFormatContextHandle_t> const& output,
                                                 VideoMetadataIntf_t const& video, Quality_t quality,
                                                 int threads)
    : output_(output) {
    if (!output_) VIDEO_THROW(VideoExportException_t, "VideoEncodingStrategy_t: no output container");
    // Nothing here makes HDR pictures: an HDR tag would misdescribe the SDR pictures given.
    if (IsHdr(OutputColorDescription(video)))
        VIDEO_THROW(VideoExportException_t, "VideoEncodingStrategy_t: HDR output (PQ or HLG transfer) is not supported");
    AVFormatContext& container = output_->FormatContext();
    CodecContextPtr context = OpenEncoder(video, *container.oformat, Normalised(quality), threads, encoderName_);
    streamIndex_ = AddStream(container, *context).index;
    AVRational const rate = context->framerate;
    outputFrameSeconds_ = rate.num > 0 && rate.den > 0 ? av_q2d(av_inv_q(rate)) : av_q2d(context->time_base);
    session_ = std::make_unique<EncoderSession_t>(std::move(context));
}

VideoEncodingStrategy_t::~VideoEncodingStrategy_t() = default;

std::vector<std::string> VideoEncodingStrategy_t::EncoderNames(Quality_t quality) {
    switch (Normalised(quality)) {
        case Quality_t::High:
        case Quality_t::Best: return {kX264};
        default: return {kNvenc, kX264};
    }
}

Rational_t VideoEncodingStrategy_t::TimeBase() const { return FromAVRational(session_->Context().time_base); }

std::shared_ptr<EncodedSampleIntf_t> VideoEncodingStrategy_t::Encode(std::shared_ptr<MediaSampleIntf_t> const& sample) {
    AVFrame* frame = FrameOf(sample.get());
    if (frame)
        EncodeFrame(*frame, sample->Duration());
    else
        session_->Drain();
    return NextPacket();
}

void VideoEncodingStrategy_t::EncodeFrame(AVFrame& frame, double seconds) {
    CheckFrame(frame);
    double const duration = FrameSeconds(seconds);
    std::int64_t const pts = ToTicks(sumSeconds_);
    std::int64_t const end = ToTicks(sumSeconds_ + duration);
    if (lastPts_ && pts == *lastPts_) {
        // The frame falls on the tick of the frame before it; the time line still advances, so
        // frames finer than the time base are thinned out rather than slowing the video down.
        Log(LogLevel::Error, "ffmpeg::VideoEncodingStrategy_t: Frame's duration is shorter than allowed by the "
                             "encoder's time base.  Dropping frame.");
        sumSeconds_ += duration;
        tickTotal_ = end;
        return;
    }
    {
        FrameFieldsRestorer_t restorer(frame);
        frame.pts = pts;
        // The decoder's picture type would force the source's frame types onto the encoder.
        frame.pict_type = AV_PICTURE_TYPE_NONE;
        pendingDurations_[pts] = std::max<std::int64_t>(1, end - pts);
        session_->Send(frame);
    }
    sumSeconds_ += duration;
    tickTotal_ = end;
    lastPts_ = pts;
}

void VideoEncodingStrategy_t::CheckFrame(AVFrame const& frame) const {
    AVCodecContext const& context = session_->Context();
    if (!frame.data[0] || frame.width != context.width || frame.height != context.height ||
        frame.format != context.pix_fmt)
        VIDEO_THROW(VideoExportException_t, "VideoEncodingStrategy_t: the frame's size or format differs from the encoder's");
}

double VideoEncodingStrategy_t::FrameSeconds(double seconds) const {
    if (!std::isfinite(seconds)) VIDEO_THROW(VideoExportException_t, "VideoEncodingStrategy_t: the frame's duration is not finite");
    // Frames without a duration (scaled pictures, host frames) last one frame of the output rate.
    return seconds > 0.0 ? seconds : outputFrameSeconds_;
}

std::int64_t VideoEncodingStrategy_t::ToTicks(double seconds) const {
    double const ticks = std::clamp(seconds / av_q2d(session_->Context().time_base), -kMaxTicks, kMaxTicks);
    return std::llround(ticks);
}

std::shared_ptr<EncodedSampleIntf_t> VideoEncodingStrategy_t::NextPacket() {
    PacketPtr packet = session_->Next();
    if (!packet) return nullptr;
    if (auto found = pendingDurations_.find(packet->pts); found != pendingDurations_.end()) {
        packet->duration = found->second;
        pendingDurations_.erase(found);
    }
    return ToEncodedPacket(std::move(packet), session_->Context().time_base);
}

}  // namespace video::ffmpeg
