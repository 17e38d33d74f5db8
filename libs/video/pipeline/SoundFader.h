// Fades audio in or out with a linear gain ramp between two times of the sample time line.
// Samples are read and written in place through LockableAudioFrameIntf_t.
#pragma once

#include <memory>

#include "video/Metadata.h"
#include "video/pipeline/AbstractTransform.h"
#include "video/pipeline/Export.h"

namespace video {

class VIDEO_PIPELINE_EXPORT SoundFader_t : public AbstractTransform_t {
public:
    enum FadeDirection_t { FadeIn = 0, FadeOut = 1 };

    SoundFader_t(std::unique_ptr<AudioMetadataIntf_t> format, double start, double end,
                 FadeDirection_t direction);
    ~SoundFader_t() override;

    void ProcessSample(std::shared_ptr<MediaSampleIntf_t> const& sample) override;

    double Start() const { return start_; }
    double End() const { return end_; }
    FadeDirection_t Direction() const { return direction_; }
    AudioMetadataIntf_t const& Format() const { return *format_; }

private:
    std::unique_ptr<AudioMetadataIntf_t> format_;
    double start_;
    double end_;
    FadeDirection_t direction_;
};

}  // namespace video
