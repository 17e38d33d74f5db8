/*
 * Feeds frames to an opened encoder and queues the packets it yields, in the order they come out,
 * until the caller takes them. Send and Drain both end in Collect, which empties the encoder into
 * the queue that Next pops from the front. Packets taken from it can then be turned into pipeline
 * packets with times in seconds.
 */
#include "video/ffmpeg/impl/EncoderSession.h"

#include <string>

#include "video/ffmpeg/FfmpegError.h"

namespace video::ffmpeg {
namespace {

PacketPtr AllocatePacket() {
    PacketPtr packet(av_packet_alloc());
    if (!packet) THROW_FFMPEG_ERROR(AVERROR(ENOMEM));
    return packet;
}

}  // namespace

EncoderSession_t::EncoderSession_t(CodecContextPtr context) : context_(std::move(context)) {}

void EncoderSession_t::Send(AVFrame const& frame) {
    CHECK_FFMPEG(avcodec_send_frame(context_.get(), &frame));
    Collect();
}

void EncoderSession_t::Drain() {
    if (drained_) return;
    // Set before the flush is sent, so a failed flush is not tried again: an encoder already told
    // to drain answers a second null frame with end of file, which would throw.
    drained_ = true;
    CHECK_FFMPEG(avcodec_send_frame(context_.get(), nullptr));
    Collect();
}

PacketPtr EncoderSession_t::Next() {
    if (ready_.empty()) return nullptr;
    PacketPtr packet = std::move(ready_.front());
    ready_.pop_front();
    return packet;
}

void EncoderSession_t::Collect() {
    for (;;) {
        PacketPtr packet = AllocatePacket();
        int const result = avcodec_receive_packet(context_.get(), packet.get());
        // EAGAIN: the encoder wants more frames; EOF: the drain is complete.
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
        CHECK_FFMPEG(result);
        ready_.push_back(std::move(packet));
    }
}

std::shared_ptr<EncodedPacket_t> ToEncodedPacket(PacketPtr packet, AVRational timeBase) {
    double const tick = av_q2d(timeBase);
    auto encoded = std::make_shared<EncodedPacket_t>(tick * static_cast<double>(packet->pts),
                                                     tick * static_cast<double>(packet->duration));
    // The times are read above because this call resets the source packet. The payload's reference
    // moves over without a copy. With a time base of 1/25, a pts of 50 became 2.0 seconds.
    av_packet_move_ref(encoded->EncodedPacket(), packet.get());
    return encoded;
}

std::string UnusedOptions(AVDictionary const* options) {
    std::string text;
    AVDictionaryEntry const* entry = nullptr;
    while ((entry = av_dict_get(options, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        if (!text.empty()) text += ' ';
        text += std::string(entry->key) + "=" + entry->value;
    }
    return text;
}

}  // namespace video::ffmpeg
