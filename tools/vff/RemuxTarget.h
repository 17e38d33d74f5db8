// What a remux target can hold. Every stream the remux copies is put to the target's muxer
// before anything is written, and the written file is read back afterwards: a stream is either
// copied or the remux is refused with one line naming the stream and the target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace vff {

struct RemuxJob;

// "video", "audio", "subtitle", "data" or "attachment".
std::string StreamKind(AVMediaType type);

// "mp4 cannot hold the pcm_s16le audio of IN": the line of every refusal by the target.
std::string CannotHold(AVOutputFormat const& format, AVCodecParameters const& stream, std::string const& inputName);

// Throws Error(CannotHold(...)) unless the target's muxer takes `stream` as it is: its codec
// list or tag table (avformat_query_codec), what MPEG-TS can signal, and a trial header of the
// stream alone, which runs the muxer's own checks (Opus and VP9 only in MP4, not in MOV). A
// muxer that keeps no list takes any codec and leaves the verdict to the reading back; for an
// output that is not read back (job.readBack false) such a stream is refused.
void CheckTargetHolds(AVOutputFormat const& format, AVStream const& stream, RemuxJob const& job);

// The tag the copied stream keeps: the input's when the target knows it for the same codec
// (hvc1 stays hvc1), otherwise 0, which lets the muxer choose.
unsigned int OutputCodecTag(AVOutputFormat const& format, AVCodecParameters const& stream);

// " (--no-audio leaves it out)": the flag that leaves the stream's kind out, empty for video
// (which is never left out).
std::string LeaveOutHint(AVStream const& stream);

// A copied input stream and the number of its packets that went to the output.
struct CopiedStream {
    AVStream const* in = nullptr;
    std::int64_t packets = 0;
};

// Reads the written file back and throws Error(CannotHold(...)) for the first copied stream that
// is missing or came back as another kind or an unknown codec (a stream the muxer wrote as
// opaque private data); for a missing stream that had no packets the line says so (MP4 keeps no
// empty track). `copied` are the input streams in output order. Returns the written file's
// duration in seconds (0 when it tells none). The file is read only as far as its streams are
// told: measuring its frame rates would decode more frames than the copy costs.
double CheckWrittenStreams(std::string const& path, AVOutputFormat const& format,
                           std::vector<CopiedStream> const& copied, std::string const& inputName);

}  // namespace vff
