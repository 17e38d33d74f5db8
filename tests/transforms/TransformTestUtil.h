// Helpers of the transform tests: stream descriptions, synthetic audio blocks and pictures,
// decoding of generated media into the library's frames, and a small host frame pool.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include "video/Factories.h"
#include "video/Pools.h"
#include "video/ffmpeg/Frame.h"
#include "video/ffmpeg/FrameAllocationStrategy.h"
#include "video/metadata/MediaDescriptions.h"

namespace vff::test {

std::unique_ptr<video::AudioMetadata_t> AudioDescription(video::AudioFormat_t format, int rate, int channels,
                                                         int layout, video::Rational_t timeBase = {0, 0});
std::unique_ptr<video::VideoMetadata_t> VideoDescription(unsigned int width, unsigned int height,
                                                         video::VideoFormat_t format,
                                                         video::Rational_t sar = {1, 1},
                                                         video::Rational_t timeBase = {1, 25});

// A block of `samples` per channel whose sample i of channel c is value(c, i) in [-1, 1].
using SampleValue = std::function<double(int channel, int index)>;
std::shared_ptr<video::ffmpeg::AudioFrame_t> MakeAudio(AVSampleFormat format, int channels, int rate,
                                                       int samples, double timeStamp,
                                                       SampleValue const& value);
// The samples of one channel as doubles in [-1, 1].
std::vector<double> ChannelSamples(AVFrame const& frame, int channel);
double Rms(std::vector<double> const& samples, std::size_t begin = 0, std::size_t end = SIZE_MAX);

// A picture with reference-counted planes filled with (y, u, v) for YUV formats.
std::shared_ptr<video::ffmpeg::Frame_t> MakePicture(int width, int height, AVPixelFormat format, int y, int u,
                                                    int v, double timeStamp = 0.0);

// A picture of `format` filled with black where that format's black is known (zero bytes
// elsewhere, as in a palette format; `black` tells which); a format without planes in memory (a
// hardware surface) gives a frame that only names its format and size.
std::shared_ptr<video::ffmpeg::Frame_t> MakeBlackPicture(int width, int height, AVPixelFormat format,
                                                         bool* black = nullptr);

// A 48x16 picture with alpha: opaque on the left third, alpha 128 in the middle third, transparent
// on the right; the colour everywhere is Y 180 in yuva444p, RGB 200, 200, 200 in any other format
// (luma 188 in limited range).
std::shared_ptr<video::ffmpeg::Frame_t> MakeTranslucentPicture(AVPixelFormat format);

// Decodes the best stream of `type` of a generated file; times are best effort time x time base.
std::vector<std::shared_ptr<video::ffmpeg::Frame_t>> Decode(std::string const& path, AVMediaType type);

// The AVFrame of a sample the transforms produced (a Frame_t).
AVFrame const& Av(std::shared_ptr<video::MediaSampleIntf_t> const& sample);

// A sample that is not one of the library's frames.
struct NotAFrame : video::MediaSampleIntf_t {
    void TimeStamp(double) override {}
    double TimeStamp() const override { return 0.0; }
    void Duration(double) override {}
    double Duration() const override { return 0.0; }
};

// Everything a transform yields now.
std::vector<std::shared_ptr<video::MediaSampleIntf_t>> Drain(video::TransformIntf_t& transform);

// A host pool of pictures of one format: frames go back to it from any thread.
class TestPool : public video::SamplePoolIntf_t,
                 public video::SampleReturnIntf_t,
                 public std::enable_shared_from_this<TestPool> {
public:
    static std::shared_ptr<TestPool> Make(unsigned int width, unsigned int height,
                                          video::VideoFormat_t format, int count);

    std::size_t FreeSamples() const override;
    std::shared_ptr<video::MediaSampleIntf_t> AcquireSample() override;
    void ReturnSample(std::shared_ptr<video::MediaSampleIntf_t> const& sample) override;

    int Returns() const;

private:
    TestPool() = default;

    mutable std::mutex mutex_;  // guards free_ and returns_ (returns come from any thread)
    std::vector<std::shared_ptr<video::MediaSampleIntf_t>> free_;
    int returns_ = 0;
};

}  // namespace vff::test
