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

struct Timing {
    bool known = false;  // audio the chain can place
    double time = 0.0;
    double duration = 0.0;
};

Timing TimingOf(video::MediaSampleIntf_t const* block) {
    AVFrame const* frame = block ? video::ffmpeg::FrameOf(block) : nullptr;
    if (!frame || frame->sample_rate <= 0 || frame->nb_samples <= 0 || !std::isfinite(block->TimeStamp())) return {};
    return Timing{true, block->TimeStamp(), double(frame->nb_samples) / frame->sample_rate};
}

// More than this between where the sound so far ends and a block of `duration` is a hole.
double Tolerance(double duration) { return std::max(kShortestHole, duration); }

}  // namespace

void AudioHoles::Add(std::shared_ptr<video::MediaSampleIntf_t> block) {
    Timing const timing = TimingOf(block.get());
    if (held_) {
        Timing const after = TimingOf(held_.get());
        // The hole is real when the block after the held one goes on from it (or none follows).
        bool const real = !block || (timing.known && std::abs(timing.time - (after.time + after.duration)) <=
                                                         Tolerance(timing.duration));
        if (real) ready_.push_back({held_, true, *end_, after.time});
        end_ = (real ? after.time : *end_) + after.duration;
        ready_.push_back({std::move(held_)});
        held_.reset();
    }
    if (!block) return;
    if (timing.known && end_ && timing.time - *end_ > Tolerance(timing.duration)) {
        held_ = std::move(block);
        return;
    }
    if (timing.known) end_ = std::max(end_.value_or(timing.time), timing.time) + timing.duration;
    ready_.push_back({std::move(block)});
}

std::shared_ptr<video::MediaSampleIntf_t> AudioHoles::Next() {
    while (!ready_.empty()) {
        Item& item = ready_.front();
        if (item.silence) {
            AVFrame const& like = *video::ffmpeg::FrameOf(item.block.get());
            double const rate = like.sample_rate;
            double const missing = std::round((item.silenceTo - item.silenceFrom) * rate);
            if (missing > 0) {
                int const samples = static_cast<int>(std::min(missing, rate));
                auto silence = Silence(like, samples, item.silenceFrom);
                item.silenceFrom += samples / rate;
                return silence;
            }
            ready_.pop_front();
            continue;
        }
        auto block = std::move(item.block);
        ready_.pop_front();
        return block;
    }
    return nullptr;
}

}  // namespace vff
