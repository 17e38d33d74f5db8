// Helpers of the decoding tests: files opened as demuxers and clips, whole streams decoded,
// and the expectations the ffprobe CLI gives for the same files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "video/SampleSource.h"
#include "video/StreamReader.h"
#include "video/composition/EditableMedia.h"
#include "video/ffmpeg/Demuxer.h"

struct AVFrame;

namespace vff::test {

using Samples_t = std::vector<std::shared_ptr<video::MediaSampleIntf_t>>;

// Standard output of a shell command (the test fails when it cannot run).
std::string RunCommand(std::string const& command);
// What ffprobe counts in a generated file: decoded video frames of its first video stream that
// is not a cover picture, and the decoded samples (per channel) of audio stream `stream`.
int ProbeVideoFrames(std::string const& name);
long ProbeAudioSamples(std::string const& name, int stream = 0);
// Audio samples of the first audio stream as the ffmpeg CLI decodes the file (it continues the
// time line across time stamp breaks; ffprobe does not).
long CliAudioSamples(std::string const& name);

// 48 kHz stereo 16-bit: an audio factory's output format.
std::unique_ptr<video::AudioMetadataIntf_t> StereoS16Format();

std::shared_ptr<video::ffmpeg::Demuxer_t> OpenDemuxer(std::string const& name);
std::unique_ptr<video::FileMetadataIntf_t> FileMetadataOf(std::string const& name);
std::shared_ptr<video::EditableMedia_t> Clip(std::string const& name, double start, double end,
                                             double speed = 1.0, double volume = 1.0);

// Every sample of the stream: all packets, then the drain.
Samples_t DecodeStream(video::EncodedSampleReaderIntf_t& packets, video::DecodingStrategyIntf_t& decoder);
Samples_t DecodeStream(video::StreamReaderStrategyIntf_t& strategy);
// Everything a source yields (at most `limit` samples).
Samples_t ReadAll(video::SampleSourceIntf_t& source, std::size_t limit = 100000);

AVFrame const& FrameOf(video::MediaSampleIntf_t const& sample);
// Samples per channel of an audio block.
long SampleCount(video::MediaSampleIntf_t const& sample);
long SampleCount(Samples_t const& samples);
// The ramp index of the block's first sample, first channel (16-bit interleaved or planar).
int FirstRampIndex(video::MediaSampleIntf_t const& sample);
std::vector<int> FrameIndices(Samples_t const& frames);

}  // namespace vff::test
