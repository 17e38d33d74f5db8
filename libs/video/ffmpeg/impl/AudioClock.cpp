#include "video/ffmpeg/impl/AudioClock.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace video::ffmpeg {

void AudioClock_t::Sending(std::int64_t stamp, std::int64_t duration) {
    sentStamp_ = stamp;
    sentDuration_ = duration;
    sent_ = true;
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
    return static_cast<double>(at) / rate;
}

void AudioClock_t::Reset() {
    next_ = AV_NOPTS_VALUE;
    sent_ = false;
    trimming_ = false;
    previousStamp_ = AV_NOPTS_VALUE;
}

}  // namespace video::ffmpeg
