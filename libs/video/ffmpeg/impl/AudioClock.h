// The times of decoded audio blocks, placed as the ffmpeg CLI places them, so that a clip's
// samples line up with what the CLI decodes: each block continues sample by sample from the end
// of the one before as long as its own time stamp allows it (the stamp lies within half a tick
// of the packets' time base from there), else it starts at its stamp, rounded to a whole
// sample. The count also starts afresh at a packet whose stamp lies further after the previous
// packet's than its duration (a gap). Without this, a coarse time base (Matroska keeps
// milliseconds; 1024 samples at 48 kHz last 21.33 of them) makes blocks overlap or leave gaps of
// a fraction of a millisecond, and cuts land samples away from where the CLI has them.
#pragma once

#include <cstdint>
#include <optional>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

namespace video::ffmpeg {

class AudioClock_t {
public:
    // `timeBase`: the time base of the packets' and the frames' stamps; `firstStamp`: the stamp
    // of the stream's first packet, when known.
    AudioClock_t(AVRational timeBase, std::optional<std::int64_t> firstStamp)
        : timeBase_(timeBase), firstStamp_(firstStamp) {}

    // A packet is about to be decoded (its stamp and duration in the time base); the next block
    // placed is its first.
    void Sending(std::int64_t stamp, std::int64_t duration);
    // The start, in seconds, of a block of `samples` at `rate` whose stamp is `stamp`.
    double Place(std::int64_t stamp, int samples, int rate);
    // The start of a block without a stamp (a decoder that holds a block back gives it at the
    // end without one: WMA), where the CLI puts it: at the time of the packet sent last plus the
    // blocks decoded since, in whole microseconds. Empty when that packet had no stamp either
    // (the block then continues from the one before).
    std::optional<double> PlaceUnstamped(int samples, int rate);
    // After a seek or a flush: the next block starts at its stamp.
    void Reset();

private:
    void Decoded(int samples, int rate);

    AVRational timeBase_;
    std::optional<std::int64_t> firstStamp_;
    std::int64_t next_ = AV_NOPTS_VALUE;          // where the next block continues, in samples of rate_
    int rate_ = 0;
    std::int64_t sentStamp_ = AV_NOPTS_VALUE;     // the packet sent last
    std::int64_t sentDuration_ = 0;
    bool sent_ = false;
    std::int64_t previousStamp_ = AV_NOPTS_VALUE;  // the last packet that gave a block
    std::int64_t decodedSince_ = 0;               // microseconds of the blocks placed since that packet
    // That packet's first samples were dropped by the decoder (FFmpeg's skip samples, meant for
    // a stream's first packet, or a decoder's own delay): the block after its blocks starts at
    // its own stamp, so that where the trim falls on another packet (Opus decoded from a
    // Matroska seek, the packet before 0 s dropped) the error does not carry on. Not so after the
    // stream's first packet: the CLI, which decodes from there, trims it too and counts on from
    // the trimmed block (Opus' pre-skip on a stream that starts late in Matroska, where the next
    // stamp lies within half a tick of the count).
    bool trimming_ = false;
};

}  // namespace video::ffmpeg
