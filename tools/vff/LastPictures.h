// Whether a segment's last pictures decode: a file cut short inside its last picture still
// hands out as many packets as it had (MPEG-TS stores no length for a video packet, so its
// demuxer gives what is there), and the join would copy a damaged picture. The segment's last
// group of pictures, from its last IDR picture on, is decoded with the decoder told to fail at
// the first damaged slice.
#pragma once

#include <vector>

#include "video/ffmpeg/FfmpegOwners.h"

struct AVCodecParameters;
struct AVPacket;

namespace vff {

class LastPictures {
public:
    explicit LastPictures(AVCodecParameters const& stream) : stream_(stream) {}

    // Every packet of the segment in decode order; the check keeps those since the last IDR
    // picture.
    void Add(AVPacket const& packet);
    // True when each kept packet decodes to a picture without error.
    bool Decode() const;

private:
    AVCodecParameters const& stream_;
    std::vector<video::ffmpeg::PacketPtr> sinceIdr_;
};

}  // namespace vff
