// MPEG-4 Part 2 encoders tag their streams with user data (start code 00 00 01 B2: "DivX503b1393p",
// "XviD0064", "Lavc59.37.100"). FFmpeg's decoder reads it for its workarounds of that encoder's
// faults and, from a DivX tag that ends in 'p', learns that each B-frame is packed into the chunk
// of the picture before it (an N-VOP holds its place); without that it decodes each packed pair
// as one picture. The decoder reads the stream's header (extradata) before its first picture, and
// FFmpeg keeps as that header only what comes before the first GOV or VOP of the first packet: a
// tag written after the GOV stays in that packet, so a decoder that starts at a later key frame
// (after every trim and seek) never learns it, and a trim of a packed stream lost every B-frame.
// The demuxer strategy reads the stream's first packets once when it opens the container, as
// FFmpeg's probing decoders saw them (ReadFrom); every decoder's template then gets in its header
// the user data that was found there (AddTo).
#pragma once

#include <cstdint>
#include <vector>

struct AVCodecParameters;
struct AVFormatContext;
struct AVPacket;

namespace video::ffmpeg {

// Plain data once read; used by one thread at a time (the reading under the container lock).
class Mpeg4UserData_t {
public:
    // Whether a stream of these parameters may carry such tags in its packets.
    static bool Applies(AVCodecParameters const& parameters);
    // Reads the container from where it stands (its start) up to the first packet of `stream`
    // that holds a picture, within a bound; the container is left wherever that took it.
    static Mpeg4UserData_t ReadFrom(AVFormatContext& context, int stream);

    // Keeps each piece of user data in front of the packet's first VOP (a few short ones at
    // most); true once the packet held a VOP, and nothing after it is looked at.
    bool See(AVPacket const& packet);
    // Appends to the parameters' header what was kept and the header does not hold yet.
    void AddTo(AVCodecParameters& parameters) const;
    bool Empty() const { return kept_.empty(); }

private:
    std::vector<std::vector<std::uint8_t>> kept_;  // each from its start code up to the next start code
};

}  // namespace video::ffmpeg
