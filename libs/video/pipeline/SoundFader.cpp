#include "video/pipeline/SoundFader.h"

#include <algorithm>
#include <utility>

#include "video/VideoException.h"
#include "video/pipeline/impl/AudioSamples.h"

namespace video {
namespace {

// Gain of the sample at `t`: a linear ramp over [start, end]; a range of zero length (or a
// reversed one) is a step at its start, so no division by zero can happen.
double RisingGain(double t, double start, double end) {
    if (end <= start) return t < start ? 0.0 : 1.0;
    return std::clamp((t - start) / (end - start), 0.0, 1.0);
}

}  // namespace

SoundFader_t::SoundFader_t(std::unique_ptr<AudioMetadataIntf_t> format, double start, double end,
                           FadeDirection_t direction)
    : format_(std::move(format)), start_(start), end_(end), direction_(direction) {
    if (!format_) VIDEO_THROW(VideoException_t, "SoundFader_t: no sample format given");
}

SoundFader_t::~SoundFader_t() = default;

void SoundFader_t::ProcessSample(std::shared_ptr<MediaSampleIntf_t> const& sample) {
    auto* audio = dynamic_cast<LockableAudioFrameIntf_t*>(sample.get());
    if (!audio) {  // not audio (or the end-of-input marker, which holds nothing back here)
        Pipeline().Push(sample);
        return;
    }
    auto const layout = detail::SampleLayoutOf(format_->Format());
    int const rate = format_->SampleRate();
    int const channels = format_->Channels();
    if (!layout || rate <= 0 || channels <= 0)
        VIDEO_THROW(VideoException_t, "SoundFader_t::ProcessSample: unusable sample format");

    detail::LockedAudio_t block(*audio, *layout, channels);
    auto gain = [&](int index) {
        double const rising =
            RisingGain(sample->TimeStamp() + index / static_cast<double>(rate), start_, end_);
        return direction_ == FadeIn ? rising : 1.0 - rising;
    };
    int const count = block.Samples();
    // The gain is monotonic, so a block whose two ends pass unchanged passes whole (the common
    // case: every block outside the fade's range).
    bool const untouched = count == 0 || (gain(0) == 1.0 && gain(count - 1) == 1.0);
    for (int index = 0; !untouched && index < count; ++index) {
        double const g = gain(index);
        if (g == 1.0) continue;
        for (int channel = 0; channel < channels; ++channel)
            if (unsigned char* at = block.At(channel, index)) detail::ScaleSample(layout->kind, at, g);
    }
    Pipeline().Push(sample);
}

}  // namespace video
