// In a program or transport stream a picture that starts inside a container packet comes
// without time stamps of its own: FFmpeg gives a key or forward-predicted one the presentation
// time of the last such picture it read, else the decoding time it predicts. After a landing
// the parser first hands on the tail of the picture the landing cut, with the landing packet's
// stamps, and FFmpeg takes that tail for such a picture: the next unstamped key frame then gets
// the tail's time, before the pictures read in front of it. The decoding then seems to step
// back there (which reads as the stream starting anew), and which time the key frame gets
// depends on where the reading began. Such a guess is replaced by the time that follows on from
// the picture read before it, which is what a reading from further back gives it.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

struct AVFormatContext;

namespace video::ffmpeg {

class EncodedPacket_t;

// Used under the lock that guards the container, on every packet in the order it was read.
class UnstampedFrames_t {
public:
    // Looks only at the video streams of a packet format whose time stamps may break (not Ogg).
    explicit UnstampedFrames_t(AVFormatContext const& context);

    // After a move: the packets read next follow none read before.
    void Restart();
    // A packet without a presentation time or a place of its own whose decoding time lies at or
    // before that of the packet of its stream read before it gets the time that follows on
    // from that packet (its decoding time plus its duration), and its time stamp with it.
    void Mend(EncodedPacket_t& packet);

private:
    struct Stream_t {
        bool video = false;
        AVRational timeBase{0, 1};
        std::int64_t next = INT64_MIN;  // decoding time that follows the last packet read; unknown
        std::int64_t last = INT64_MIN;  // decoding time of the last packet read; unknown
    };

    std::vector<Stream_t> streams_;
};

}  // namespace video::ffmpeg
