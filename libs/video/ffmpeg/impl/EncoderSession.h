// The send/receive loop of one opened encoder, shaped for the strategies' Encode, which returns
// at most one packet per call: every packet the encoder has ready after a send is collected and
// handed out one at a time, so packets a frame yields beyond its first wait for the next calls.
// Used by one thread at a time, like the strategies that own it.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "video/ffmpeg/EncodedPacket.h"
#include "video/ffmpeg/FfmpegOwners.h"

namespace video::ffmpeg {

class EncoderSession_t {
public:
    explicit EncoderSession_t(CodecContextPtr context);

    AVCodecContext& Context() const { return *context_; }

    // Gives a frame to the encoder (which takes its own reference) and collects the packets it
    // has ready. After Drain the encoder refuses frames: FfmpegErrorException_t (end of file).
    void Send(AVFrame const& frame);
    // Starts the drain once (later calls only collect nothing) and collects every packet left.
    void Drain();
    // The oldest collected packet, or empty.
    PacketPtr Next();

private:
    void Collect();

    CodecContextPtr context_;
    std::deque<PacketPtr> ready_;
    bool drained_ = false;
};

// Restores the pts and picture type that an Encode wrote into a shared frame once the encoder
// has taken its own reference, so other holders of the frame never see them change.
class FrameFieldsRestorer_t {
public:
    explicit FrameFieldsRestorer_t(AVFrame& frame) : frame_(frame), pts_(frame.pts), type_(frame.pict_type) {}
    ~FrameFieldsRestorer_t() {
        frame_.pts = pts_;
        frame_.pict_type = type_;
    }
    FrameFieldsRestorer_t(FrameFieldsRestorer_t const&) = delete;
    FrameFieldsRestorer_t& operator=(FrameFieldsRestorer_t const&) = delete;

private:
    AVFrame& frame_;
    std::int64_t pts_;
    AVPictureType type_;
};

// Wraps an encoder packet for the pipeline: its times in seconds of `timeBase`.
std::shared_ptr<EncodedPacket_t> ToEncodedPacket(PacketPtr packet, AVRational timeBase);

// Options an encoder left unconsumed after avcodec_open2, as "key=value key=value"; empty when
// it took them all.
std::string UnusedOptions(AVDictionary const* options);

}  // namespace video::ffmpeg
