// The two ways vff remux copies a file, found through one interface: H.264 video through the
// library's EncodedDataStreamWriterStrategy_t (access units re-timed from their durations, the
// parameter sets taken from the stream), and a plain packet copy for every other video codec,
// whose time stamps are copied as they are (B-frames welcome).
#pragma once

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "MediaInfo.h"
#include "Commands.h"
#include "Progress.h"
#include "video/ffmpeg/FfmpegOwners.h"

namespace vff {

using video::ffmpeg::BsfPtr;
using video::ffmpeg::PacketPtr;

// What to copy: the input and the indices of its streams that go to the output, in output order.
struct RemuxJob {
    OpenedMedia& input;
    std::string inputName;  // as shown to the user (credentials masked)
    std::string output;
    std::vector<int> streams;
    // False for an output that is not a regular file (a FIFO, a device): what went there cannot
    // be read back, so only what the target's muxer vouches for is written.
    bool readBack = true;
};

class RemuxPathIntf {
public:
    virtual ~RemuxPathIntf() = default;
    // Writes the whole output and checks that every copied stream came out; throws Error with
    // the line for the user. Returns the output's duration as read back, in seconds (0 when
    // the output is not read back).
    virtual double Run(Progress& progress) = 0;
};

std::unique_ptr<RemuxPathIntf> MakeAnnexBWriterRemux(RemuxJob job);
std::unique_ptr<RemuxPathIntf> MakePacketCopyRemux(RemuxJob job);

// MP4 and Matroska store H.264 and HEVC with length prefixes and the parameter sets out of band;
// Annex B carries start codes and the parameter sets in the stream. The mp4toannexb filter of
// the stream's codec, set up for it; empty when the stream is Annex B already or another codec.
BsfPtr AnnexBFilter(AVStream const& stream);

// Throws Error("what: FFmpeg's reason") for a negative result.
void Check(int result, std::string const& what);

// Throws Error("reading INPUT: reason") for a failed read of the input other than its end; when
// the input's time bounds ended it (a stalled server), the reason is theirs, not FFmpeg's
// "Immediate exit requested".
void CheckRead(int result, RemuxJob const& job);

}  // namespace vff
