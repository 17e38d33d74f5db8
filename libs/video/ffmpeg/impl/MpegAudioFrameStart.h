// A seek into a program or transport stream lands inside an MPEG audio frame (layers I-III):
// FFmpeg's parser, cutting the frames from the container's packets, then gives out the tail of
// the frame the landing cut and stretches between bytes that only look like a frame header, each
// stamped on from the one before at its own made-up duration. Their times ran ahead of the true
// frames' by as much as 0.2 s, so the time line joiner took the first true frame for a break in
// the time stamps and moved everything after it by that much; decoded, they gave noise or blocks
// at another rate. Both depended on where the landing fell, which differed with the order in
// which a clip's readers sought. After a seek the packets of such a stream are left out up to
// the first that starts a true frame, before anything else sees them.
#pragma once

#include <vector>

struct AVFormatContext;
struct AVPacket;

namespace video::ffmpeg {

// Used under the lock that guards the container, on every packet in the order it was read.
class MpegAudioFrameStart_t {
public:
    // Looks only at the MPEG audio streams of a format whose time stamps may break (the packet
    // formats whose frames the parser cuts anew after a landing); every other packet passes.
    explicit MpegAudioFrameStart_t(AVFormatContext const& context);

    // After a seek: each stream's next packets are looked at until one starts a frame.
    void Restart();
    // After a move by position to a reader's place: the readers' own marks find their place
    // there, so every packet is handed on as read.
    void Stop();
    // Whether the packet goes on. One that starts with a header of its stream's layer, rate and
    // channel count, holds whole frames (the header's size, or more with the next frame's header
    // at that size) and has its place in the file ends the looking: FFmpeg's parser gives a frame
    // the place of the container packet whose time it takes, and none to a frame whose time it
    // made up from the frames before it. Past a bound every packet passes, so that a stream whose
    // frames are not told so still sounds.
    bool Admits(AVPacket const& packet);

private:
    struct Stream_t {
        int layer = 0;  // 0: not looked at
        int sampleRate = 0;
        int channels = 0;
        bool looking = false;
        int leftOut = 0;  // since the last restart
    };

    std::vector<Stream_t> streams_;
};

}  // namespace video::ffmpeg
