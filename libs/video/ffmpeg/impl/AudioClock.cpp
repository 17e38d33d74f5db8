#include "video/ffmpeg/impl/AudioClock.h"

#include <algorithm>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace video::ffmpeg {

void AudioClock_t::Sending(std::int64_t stamp, std::int64_t duration) {
    sentStamp_ = stamp;
    sentDuration_ = duration;
    sent_ = true;
    decodedSince_ = 0;
}

double AudioClock_t::Place(std::int64_t stamp, int samples, int rate) {
    if (rate != rate_) {
        rate_ = rate;
        next_ = AV_NOPTS_VALUE;
    }
    // The gap rule looks at the packets that gave blocks, once per packet, as the CLI does.
    if (sent_) {
        sent_ = false;
        if (sentDuration_ > 0 && previousStamp_ != AV_NOPTS_VALUE && sentStamp_ != AV_NOPTS_VALUE &&
            sentStamp_ - previousStamp_ > sentDuration_)
            next_ = AV_NOPTS_VALUE;
        previousStamp_ = sentStamp_;
        // The decoder moves the stamp of a block whose first samples it drops.
        trimming_ = sentStamp_ != AV_NOPTS_VALUE && stamp > sentStamp_ && sentStamp_ != firstStamp_;
    }
    AVRational const sample{1, rate};
    // The CLI's own rescaling: it keeps the count while the stamp allows it.
    std::int64_t const at = av_rescale_delta(timeBase_, stamp, sample, samples > 0 ? samples : 0, &next_, sample);
    if (trimming_) next_ = AV_NOPTS_VALUE;
    Decoded(samples, rate);
    return static_cast<double>(at) / rate;
}

std::optional<double> AudioClock_t::PlaceUnstamped(int samples, int rate) {
    if (sentStamp_ == AV_NOPTS_VALUE || rate <= 0) return std::nullopt;
    std::int64_t const micros = av_rescale_q(sentStamp_, timeBase_, AV_TIME_BASE_Q) + decodedSince_;
    std::int64_t const at = av_rescale(micros, rate, AV_TIME_BASE);
    rate_ = rate;
    next_ = at + std::max(samples, 0);
    Decoded(samples, rate);
    return static_cast<double>(at) / rate;
}

// The CLI advances its time by each block's length in whole microseconds, rounded down.
void AudioClock_t::Decoded(int samples, int rate) {
    if (samples > 0 && rate > 0) decodedSince_ += static_cast<std::int64_t>(AV_TIME_BASE) * samples / rate;
}

void AudioClock_t::Reset() {
    next_ = AV_NOPTS_VALUE;
    sent_ = false;
    trimming_ = false;
    previousStamp_ = AV_NOPTS_VALUE;
    sentStamp_ = AV_NOPTS_VALUE;
    decodedSince_ = 0;
}

}  // namespace video::ffmpeg
