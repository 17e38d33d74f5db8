/*
 * Holds the packets of a segment from its latest IDR picture on and later sends them through a
 * decoder opened for that purpose, counting the pictures that come out. Add has to see the packets
 * first; Decode leaves what is kept unchanged.
 */
#include "LastPictures.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "H264Units.h"

namespace vff {

void LastPictures::Add(AVPacket const& packet) {
    if (packet.flags & AV_PKT_FLAG_KEY &&
        BeginsWithIdrPicture(packet.data, static_cast<std::size_t>(packet.size), stream_))
        sinceIdr_.clear();
    // Cloning gives the list its own packet reference, which stays valid after the caller unrefs
    // or reuses its packet.
    video::ffmpeg::PacketPtr copy(av_packet_clone(&packet));
    if (!copy) throw std::bad_alloc();
    sinceIdr_.push_back(std::move(copy));
}

bool LastPictures::Decode() const {
    AVCodec const* codec = avcodec_find_decoder(stream_.codec_id);
    if (!codec) return false;
    video::ffmpeg::CodecContextPtr decoder(avcodec_alloc_context3(codec));
    video::ffmpeg::FramePtr frame(av_frame_alloc());
    if (!decoder || !frame) throw std::bad_alloc();
    if (avcodec_parameters_to_context(decoder.get(), &stream_) < 0) return false;
    // One thread: a frame-threaded decoder reports a damaged slice late or not at all.
    decoder->thread_count = 1;
    decoder->err_recognition = AV_EF_EXPLODE;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return false;
    std::size_t pictures = 0;
    auto receive = [&] {
        for (;;) {
            int const result = avcodec_receive_frame(decoder.get(), frame.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
            if (result < 0 || frame->decode_error_flags != 0 || frame->flags & AV_FRAME_FLAG_CORRUPT)
                return false;
            ++pictures;
            av_frame_unref(frame.get());
        }
    };
    for (video::ffmpeg::PacketPtr const& packet : sinceIdr_)
        if (avcodec_send_packet(decoder.get(), packet.get()) < 0 || !receive()) return false;
    // A null packet drains the decoder, which may still hold pictures back for reordering; without
    // it the count below could fall short.
    if (avcodec_send_packet(decoder.get(), nullptr) < 0 || !receive()) return false;
    // Catches a picture that is missing without an error: 12 packets but 11 pictures fail.
    return pictures == sinceIdr_.size();
}

}  // namespace vff
