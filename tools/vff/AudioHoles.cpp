#include "AudioHoles.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/Frame.h"

namespace vff {
namespace {

// No hole is shorter than this: less between one block's end and the next block's start is
// rounding, whatever the blocks' length.
constexpr double kShortestHole = 2e-3;

// `samples` of silence in the format of `like`, stamped at `time`.
std::shared_ptr<video::MediaSampleIntf_t> Silence(AVFrame const& like, int samples, double time) {
    auto block = std::make_shared<video::ffmpeg::AudioFrame_t>();
    AVFrame& frame = *block->Frame();
    frame.format = like.format;
    frame.sample_rate = like.sample_rate;
    frame.nb_samples = samples;
    CHECK_FFMPEG(av_channel_layout_copy(&frame.ch_layout, &like.ch_layout));
    CHECK_FFMPEG(av_frame_get_buffer(&frame, 0));
    auto const format = static_cast<AVSampleFormat>(frame.format);
    av_samples_set_silence(frame.extended_data, 0, samples, frame.ch_layout.nb_channels, format);
    block->TimeStamp(time);
    block->Duration(double(samples) / frame.sample_rate);
    block->DataSize(samples * av_get_bytes_per_sample(format) *
                    (av_sample_fmt_is_planar(format) ? 1 : frame.ch_layout.nb_channels));
    return block;
}

}  // namespace

std::shared_ptr<video::MediaSampleIntf_t> AudioHoles::SilenceBefore(video::MediaSampleIntf_t const& block) {
    AVFrame const* frame = video::ffmpeg::FrameOf(&block);
    double const time = block.TimeStamp();
    if (!frame || frame->sample_rate <= 0 || frame->nb_samples <= 0 || !std::isfinite(time)) return nullptr;
    double const rate = frame->sample_rate;
    double const duration = frame->nb_samples / rate;
    if (end_ && time - *end_ > std::max(kShortestHole, duration)) filling_ = true;
    if (filling_) {
        double const missing = std::round((time - *end_) * rate);
        if (missing > 0) {
            int const samples = static_cast<int>(std::min(missing, rate));
            auto silence = Silence(*frame, samples, *end_);
            *end_ += samples / rate;
            return silence;
        }
        filling_ = false;
    }
    end_ = std::max(end_.value_or(time), time) + duration;
    return nullptr;
}

}  // namespace vff
