#include "video/ffmpeg/impl/DecodingLoop.h"

#include <algorithm>

#include "video/ffmpeg/DecodingStrategy.h"
#include "video/ffmpeg/EncodedPacket.h"
#include "video/ffmpeg/FfmpegError.h"

namespace video::ffmpeg {

namespace {
// Bounds the re-sends of one refused packet; FFmpeg accepts a packet once its waiting frames
// are out, so this only guards against a decoder that breaks that promise.
constexpr int kMaxResends = 64;
// Bounds the broken frames taken in a row from one receive round, for the same reason.
constexpr int kMaxReceiveErrors = 64;
}  // namespace

int DecodingLoop_t::Decode(AVCodecContext& context, AVPacket const* packet, TakeFrame_t const& take) {
    int error = 0;
    if (packet && drained_) Flush(context);
    if (packet && GoesBack(*packet) && stepBack_ == StepBack_t::Restart) error = DrainAndFlush(context, take);
    if (packet)
        Sending(*packet);
    else
        fallbackTime_ = fallbackEnd_;

    int sent = avcodec_send_packet(&context, packet);
    for (int resends = 0;; ++resends) {
        if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF && error == 0) error = sent;
        int const received = ReceiveAll(context, take);
        if (received < 0 && error == 0) error = received;
        if (sent != AVERROR(EAGAIN) || resends == kMaxResends) break;
        sent = avcodec_send_packet(&context, packet);
    }
    return error;
}

int DecodingLoop_t::ReceiveAll(AVCodecContext& context, TakeFrame_t const& take) {
    int error = 0;
    for (int errors = 0;;) {
        int const result = avcodec_receive_frame(&context, scratch_.get());
        if (result == AVERROR(EAGAIN)) return error;
        if (result == AVERROR_EOF) {
            drained_ = true;
            return error;
        }
        if (result < 0) {
            // One broken frame; the next receive goes on with the following one.
            if (error == 0) error = result;
            if (result == AVERROR(ENOMEM) || result == AVERROR(EINVAL) || ++errors == kMaxReceiveErrors)
                return error;
            continue;
        }
        errors = 0;
        take(*scratch_);
        av_frame_unref(scratch_.get());
    }
}

bool DecodingLoop_t::GoesBack(AVPacket const& packet) {
    // Only the decoding time rises steadily; presentation times go back at every B-frame.
    std::int64_t const time = packet.dts;
    if (time == AV_NOPTS_VALUE) return false;
    // Only a key frame can start the stream anew. Where the container stores no decoding times
    // (Matroska), the key frame a seek lands on gets its presentation time for one, and the
    // B-frames after it step back; a flush there would drop the references of everything up to
    // the next key frame.
    bool const back = lastPacketTime_ != AV_NOPTS_VALUE && time < lastPacketTime_ && (packet.flags & AV_PKT_FLAG_KEY);
    lastPacketTime_ = time;
    return back;
}

int DecodingLoop_t::DrainAndFlush(AVCodecContext& context, TakeFrame_t const& take) {
    fallbackTime_ = fallbackEnd_;
    int error = avcodec_send_packet(&context, nullptr);
    if (error == AVERROR_EOF) error = 0;
    int const received = ReceiveAll(context, take);
    if (error == 0) error = received;
    std::int64_t const time = lastPacketTime_;
    Flush(context);
    lastPacketTime_ = time;
    return error;
}

void DecodingLoop_t::Flush(AVCodecContext& context) {
    avcodec_flush_buffers(&context);
    drained_ = false;
    lastPacketTime_ = AV_NOPTS_VALUE;
    nextTime_ = 0.0;
    followsFrame_ = false;
    byDecodingTime_ = false;
    fallbackKnown_ = false;
}

void DecodingLoop_t::Sending(AVPacket const& packet) {
    std::int64_t const time = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
    if (time == AV_NOPTS_VALUE) return;
    fallbackTime_ = static_cast<double>(time) * timeBase_;
    fallbackEnd_ = static_cast<double>(time + std::max<std::int64_t>(packet.duration, 0)) * timeBase_;
    fallbackKnown_ = true;
}

int DecodingLoop_t::Decode(AVCodecContext& context, EncodedSampleIntf_t const* sample, bool foreignDrains,
                           TakeFrame_t const& take) {
    auto const* encoded = dynamic_cast<EncodedPacket_t const*>(sample);
    if (sample && !encoded && !foreignDrains) return 0;
    AVPacket const* packet = encoded ? encoded->EncodedPacket() : nullptr;
    if (!packet || (!packet->data && packet->size <= 0)) return Decode(context, nullptr, take);
    if (packet->buf) return Decode(context, packet, take);
    // av_packet_ref copies a payload it does not own into a new, padded buffer.
    PacketPtr padded(av_packet_alloc());
    if (!padded) CHECK_FFMPEG(AVERROR(ENOMEM));
    CHECK_FFMPEG(av_packet_ref(padded.get(), packet));
    return Decode(context, padded.get(), take);
}

double DecodingLoop_t::TimeStamp(AVFrame const& frame) const {
    if (frame.best_effort_timestamp != AV_NOPTS_VALUE)
        return static_cast<double>(frame.best_effort_timestamp) * timeBase_;
    return followsFrame_ || !fallbackKnown_ ? nextTime_ : fallbackTime_;
}

double DecodingLoop_t::PictureTimeStamp(AVFrame const& frame) const {
    bool const drainedByPresentation = frame.pkt_dts == AV_NOPTS_VALUE && frame.pts != AV_NOPTS_VALUE &&
                                       frame.best_effort_timestamp == frame.pts;
    return followsFrame_ && byDecodingTime_ && drainedByPresentation ? nextTime_ : TimeStamp(frame);
}

void DecodingLoop_t::Advance(double timeStamp, double duration, AVFrame const* frame) {
    nextTime_ = timeStamp + duration;
    followsFrame_ = true;
    // A drained frame has no decoding time: the ones after it go on as the ones before it went.
    if (frame && frame->pkt_dts != AV_NOPTS_VALUE)
        byDecodingTime_ = frame->pts != AV_NOPTS_VALUE && frame->pts != frame->pkt_dts &&
                          frame->best_effort_timestamp == frame->pkt_dts;
}

}  // namespace video::ffmpeg
