// Helpers of the export tests: frames to feed the encoders (decoded from the test media with a
// few lines of libavcodec, or synthetic), descriptions of outputs, and ways to read a written
// file back (ffprobe, libavformat packets, decoded pictures).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "video/Pools.h"
#include "video/ffmpeg/Frame.h"
#include "video/metadata/MediaDescriptions.h"

namespace vff::test {

using FramePtr = std::shared_ptr<video::ffmpeg::Frame_t>;

// Every video frame of a file, decoded, each lasting 1/frame rate; at most `limit` frames.
std::vector<FramePtr> DecodeVideo(std::string const& path, int limit = 1 << 30);
// Every audio frame of a file, decoded (AAC: 1024-sample fltp frames).
std::vector<FramePtr> DecodeAudio(std::string const& path);
// A 440 Hz tone in `format`, cut into frames of `chunk` samples (the last may be shorter).
std::vector<FramePtr> ToneFrames(AVSampleFormat format, int rate, int channels, int total, int chunk);
// yuv420p pictures whose content moves from frame to frame.
std::vector<FramePtr> PatternFrames(int width, int height, int count, double duration);

video::VideoInfo_t VideoInfo(int width, int height, video::Rational_t timeBase, video::Rational_t frameRate);
video::AudioInfo_t AudioInfo(video::AudioFormat_t format, int rate = 48000, int channels = 2);
std::unique_ptr<video::FileMetadata_t> Output(std::string const& path, std::optional<video::VideoInfo_t> video,
                                              std::optional<video::AudioInfo_t> audio);

// What ffprobe reports of one stream, frames counted by decoding.
struct ProbedStream {
    std::string type;
    std::string codec;
    long frames = 0;
    double start = 0.0;
    double duration = 0.0;
};
std::vector<ProbedStream> Probe(std::string const& path);
// Decoded audio samples per channel of the file's first audio stream (ffprobe).
long ProbeAudioSamples(std::string const& path);

struct ReadPacket {
    int stream = 0;
    bool video = false;
    double pts = 0.0;       // seconds
    double dts = 0.0;       // seconds
    double duration = 0.0;  // seconds
    std::int64_t durationTicks = 0;
    std::vector<std::uint8_t> data;
};
std::vector<ReadPacket> ReadPackets(std::string const& path);
// Seconds from a stream's first presentation time to the end of its last packet.
double StreamSpan(std::vector<ReadPacket> const& packets, bool video);
// The stream's extradata as the container holds it.
std::vector<std::uint8_t> Extradata(std::string const& path, bool video);

// The luma planes of every decoded picture, in output order, with each frame's pts in seconds.
struct Picture {
    std::vector<std::uint8_t> luma;
    int width = 0;
    int height = 0;
    double pts = 0.0;
};
std::vector<Picture> DecodePictures(std::string const& path);
Picture LumaOf(video::ffmpeg::Frame_t const& frame);
double Psnr(Picture const& a, Picture const& b);
// The frame number drawn into the top rows of the fixture pictures.
int DrawnFrameNumber(Picture const& picture);

// The options string x264 writes into the stream ("... - options: cabac=1 ... crf=22.0 ...").
std::string X264Options(std::string const& path);

// Open file descriptors of this process.
int OpenDescriptors();

// Records the calls a writer makes to its metadata writer.
class RecordingMetadataWriter : public video::MetadataWriterIntf_t {
public:
    void SetMetadata(std::unique_ptr<video::FileMetadataIntf_t> file) override;
    void WriteMetadata(std::wstring const& path) override;

    int setCalls = 0;
    std::wstring describedPath;
    std::vector<std::wstring> writtenPaths;
    long sizeWhenWritten = -1;
    bool readableWhenWritten = false;
};

}  // namespace vff::test
