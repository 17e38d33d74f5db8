// The send/receive decode loop shared by every decoder of the library, and the time stamps of
// the frames it yields.
#pragma once

#include <functional>

#include "video/MediaSample.h"
#include "video/ffmpeg/FfmpegOwners.h"

namespace video::ffmpeg {

// Feeds one packet (null: the drain request) to an opened decoder and hands every frame it
// yields to `take`, which must move the frame's reference out. A packet the decoder refuses
// with EAGAIN is sent again once the waiting frames are out, so none is lost. A decoder that
// has drained is flushed before it takes a real packet again (FFmpeg refuses every packet after
// a drain until then). A video decoder whose packets go back in decoding time (a seek through
// another reader of the shared container, a spliced file, a time stamp break) is drained first,
// so the pictures it still holds come out, and then flushed: the packets start again at a key
// frame, and fed on top of the old state they would give wrong pictures and confuse FFmpeg's time
// stamp guess. An audio decoder decodes on (StepBack_t::DecodeOn): its packets that step back are
// new ones (packets it had before are skipped ahead of it, see DecodedPackets_t), as where two
// files joined byte-wise overlap at the join, and the ffmpeg CLI decodes them on the state it
// has; a flush would change the samples of the block after it (AAC's overlap).
// Returns 0, or the first decode error (negative; EAGAIN and EOF are never errors).
//
// It also keeps the frame clock: a frame's time is best_effort_timestamp x time base; an unknown
// one (FFmpeg leaves it unset on the further frames of some packets) continues from the end of
// the previous frame. Without a previous frame since the last reset (after a seek) it is FFmpeg's
// own guess for a decoder that reorders: the decoding time of the packet whose sending brought the
// frame out, or the end of the last packet where the drain brings it out (packed MPEG-4 Part 2 in
// AVI gives its key frames no time: after a landing on the last one its picture comes out only at
// the drain, and it is the last picture of the stream).
class DecodingLoop_t {
public:
    using TakeFrame_t = std::function<void(AVFrame& frame)>;

    // What a packet that goes back in decoding time does to the decoder.
    enum class StepBack_t { Restart, DecodeOn };

    explicit DecodingLoop_t(double timeBase, StepBack_t stepBack = StepBack_t::Restart)
        : timeBase_(timeBase), stepBack_(stepBack) {}

    int Decode(AVCodecContext& context, AVPacket const* packet, TakeFrame_t const& take);
    // The same for a sample: an empty pointer or a packet without payload is the drain request,
    // and so is a sample that is not an EncodedPacket_t when `foreignDrains` (otherwise it is
    // ignored). A payload that is not reference-counted (a host buffer, without FFmpeg's
    // padding) is decoded from a padded copy. Throws FfmpegErrorException_t when that copy
    // cannot be made.
    int Decode(AVCodecContext& context, EncodedSampleIntf_t const* sample, bool foreignDrains,
               TakeFrame_t const& take);
    // Resets the decoder (after a seek, or to end a drain) and the clock.
    void Flush(AVCodecContext& context);

    double TimeStamp(AVFrame const& frame) const;
    // The same for a picture. Where FFmpeg's guess has gone by the decoding times (the
    // presentation times went back), a picture the drain brings out has none, and the guess falls
    // back on its presentation time, which need not agree: it follows on from the previous picture
    // instead, as the decoding times would have it. Two MPEG-TS files joined byte-wise, the first
    // with B-frames, the second without: the decoder keeps the first part's reordering delay, and
    // the second part's last two pictures would come two pictures back.
    double PictureTimeStamp(AVFrame const& frame) const;
    // Remembers where a queued frame ends, for the next unknown time stamp, and (given the frame)
    // whether FFmpeg's guess placed it by its decoding time.
    void Advance(double timeStamp, double duration, AVFrame const* frame = nullptr);

private:
    int ReceiveAll(AVCodecContext& context, TakeFrame_t const& take);
    // Whether the packet starts the stream anew: a key frame whose decoding time goes back from
    // the last packet's (the time is remembered either way).
    bool GoesBack(AVPacket const& packet);
    // Hands out every frame the decoder still holds, then resets it for what follows.
    int DrainAndFlush(AVCodecContext& context, TakeFrame_t const& take);
    // Remembers the packet's decoding time (its presentation time without one) and end, for a
    // frame without a time stamp and without a previous frame to follow on from.
    void Sending(AVPacket const& packet);

    FramePtr scratch_{av_frame_alloc()};
    bool drained_ = false;  // the decoder has answered the drain request with EOF
    std::int64_t lastPacketTime_ = AV_NOPTS_VALUE;  // dts of the last packet sent
    double timeBase_;
    StepBack_t stepBack_;
    double nextTime_ = 0.0;        // where the last queued frame ends
    bool followsFrame_ = false;    // a frame was queued since the last reset
    bool byDecodingTime_ = false;  // and FFmpeg's guess took its decoding time, not its own
    double fallbackTime_ = 0.0;    // the guess for a frame without time and without one before it
    double fallbackEnd_ = 0.0;     // the end of the last packet sent
    bool fallbackKnown_ = false;   // a packet with a time was sent since the last reset
};

}  // namespace video::ffmpeg
