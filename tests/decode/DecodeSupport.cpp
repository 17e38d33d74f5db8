/*
 * Gives the decoding tests two independent views of the same media file. One side runs the ffprobe
 * and ffmpeg command lines through a shell and parses their text into frame and sample counts. The
 * other opens the file through the library under test, pushes packets through a decoder and
 * collects the samples, which small readers then turn into counts and picture or ramp indices. A
 * test compares the two sides. No state is kept between calls, and file names are resolved through
 * MediaPath.
 */
#include "DecodeSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <sstream>

#include "support/FrameIndex.h"
#include "support/TestMedia.h"
#include "video/ffmpeg/Frame.h"
#include "video/metadata/AVFormatContextHandle.h"
#include "video/metadata/MediaDescriptions.h"
#include "video/metadata/RawMovieMetaDataProvider.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace vff::test {

namespace {
// Widens byte by byte without decoding, so the text has to be ASCII.
std::wstring Wide(std::string const& text) { return std::wstring(text.begin(), text.end()); }
}  // namespace

std::string RunCommand(std::string const& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return output;
    }
    char buffer[4096];
    // Reads until the command closes its output; calling pclose earlier could break its remaining
    // writes. The buffer has no terminating zero, so exactly n bytes are appended.
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    pclose(pipe);
    return output;
}

// Capital V skips attached pictures, and -count_frames makes ffprobe decode the stream instead of
// relying on a count in the container. Output that doesn't start with a number makes stoi throw.
int ProbeVideoFrames(std::string const& name) {
    return std::stoi(RunCommand("ffprobe -v error -select_streams V:0 -count_frames -show_entries "
                                "stream=nb_read_frames -of csv=p=0 '" + MediaPath(name) + "'"));
}

// Adds up one line per decoded frame. For "1536," stol stops at the comma and yields 1536; lines
// that don't begin with a digit are ignored.
long ProbeAudioSamples(std::string const& name, int stream) {
    std::istringstream lines(RunCommand("ffprobe -v error -select_streams a:" + std::to_string(stream) +
                                        " -show_entries frame=nb_samples -of csv=p=0 '" + MediaPath(name) + "'"));
    long total = 0;
    // A line may carry more than the count ("1536," with side data after it).
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) total += std::stol(line);
    return total;
}

long CliAudioSamples(std::string const& name) {
    // framemd5 rows: stream, dts, pts, duration, size, hash; PCM's time base is one sample.
    std::istringstream lines(RunCommand("ffmpeg -v error -nostdin -i '" + MediaPath(name) +
                                        "' -map 0:a:0 -c:a pcm_s16le -f framemd5 -"));
    long total = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string field;
        // Leaves the fourth column in field. For "0, 2048, 2048, 1024, 4096, hash" that is "
        // 1024", whose leading space stol skips.
        for (int i = 0; i < 4 && std::getline(fields, field, ','); ++i) {
        }
        total += std::stol(field);
    }
    return total;
}

std::shared_ptr<video::ffmpeg::Demuxer_t> OpenDemuxer(std::string const& name) {
    return std::make_shared<video::ffmpeg::Demuxer_t>(Wide(MediaPath(name)), video::ffmpeg::AVFormatContextOptions_t());
}

std::unique_ptr<video::FileMetadataIntf_t> FileMetadataOf(std::string const& name) {
    auto handle = std::make_shared<video::ffmpeg::AVFormatContextHandle_t>(MediaPath(name),
                                                                          video::ffmpeg::AVFormatContextOptions_t());
    return video::ffmpeg::RawMovieMetaDataProvider_t(handle, 0.0, {}).Metadata();
}

std::unique_ptr<video::AudioMetadataIntf_t> StereoS16Format() {
    video::AudioInfo_t info;
    info.sampleRate = 48000;
    info.channels = 2;
    info.format = video::AudioFormat_t::S16;
    info.bitsPerSample = 16;
    info.channelLayout = 3;
    return std::make_unique<video::AudioMetadata_t>(info);
}

// Each call opens the file anew, so two clips of one name share no metadata object.
std::shared_ptr<video::EditableMedia_t> Clip(std::string const& name, double start, double end, double speed,
                                             double volume) {
    return std::make_shared<video::EditableMedia_t>(FileMetadataOf(name), start, end, speed, volume,
                                                    base::containers::optional<double>(),
                                                    base::containers::optional<double>(),
                                                    base::containers::optional<base::graphics::Size_t>());
}

Samples_t DecodeStream(video::EncodedSampleReaderIntf_t& packets, video::DecodingStrategyIntf_t& decoder) {
    Samples_t samples;
    auto take = [&] {
        while (auto sample = decoder.NextSample()) samples.push_back(sample);
    };
    // The decoder's queue is emptied after each packet, so samples are gathered in the order they
    // are delivered.
    while (std::shared_ptr<video::EncodedSampleIntf_t> packet = packets.NextPacket()) {
        decoder.Decode(packet);
        take();
    }
    // One null packet may not release everything held back, so draining repeats until a pass adds
    // nothing: 100, 103, 103 samples stops after the second pass. The huge starting value
    // guarantees a first pass.
    for (std::size_t before = ~std::size_t{0}; before != samples.size();) {
        before = samples.size();
        decoder.Decode(nullptr);
        take();
    }
    return samples;
}

Samples_t DecodeStream(video::StreamReaderStrategyIntf_t& strategy) {
    auto packets = strategy.StreamReader();
    auto decoder = strategy.StreamDecoder();
    return DecodeStream(*packets, *decoder);
}

Samples_t ReadAll(video::SampleSourceIntf_t& source, std::size_t limit) {
    Samples_t samples;
    // The limit is tested before pulling, so no sample beyond it is taken from the source.
    while (samples.size() < limit) {
        auto sample = source.NextSample();
        if (!sample) break;
        samples.push_back(sample);
    }
    return samples;
}

// Passes no ownership: keep the sample alive while using the frame. A sample of another kind
// throws rather than yielding a null reference.
AVFrame const& FrameOf(video::MediaSampleIntf_t const& sample) {
    AVFrame const* frame = video::ffmpeg::FrameOf(&sample);
    if (!frame) throw std::runtime_error("not a Frame_t");
    return *frame;
}

long SampleCount(video::MediaSampleIntf_t const& sample) { return FrameOf(sample).nb_samples; }

long SampleCount(Samples_t const& samples) {
    long total = 0;
    for (auto const& sample : samples) total += SampleCount(*sample);
    return total;
}

int FirstRampIndex(video::MediaSampleIntf_t const& sample) {
    AVFrame const& frame = FrameOf(sample);
    if (frame.format != AV_SAMPLE_FMT_S16 && frame.format != AV_SAMPLE_FMT_S16P) return -1;
    // Interleaved and planar data both begin with the first channel's first sample, so one read
    // serves both. A block must hold at least one sample.
    return RampIndex(reinterpret_cast<std::int16_t const*>(frame.data[0])[0]);
}

std::vector<int> FrameIndices(Samples_t const& frames) {
    std::vector<int> indices;
    for (auto const& frame : frames) indices.push_back(FrameIndex(*frame));
    return indices;
}

}  // namespace vff::test
