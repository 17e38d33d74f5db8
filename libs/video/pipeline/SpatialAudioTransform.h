// Renders spatial (first-order ambisonic) audio into the output's channels and sample format
// with a fixed decoding matrix: each loudspeaker of the output layout gets a virtual cardioid
// pointed at its direction; LFE stays silent, a mono output gets the omni signal. Input that is
// not a sound field is mapped channel to channel. Output samples come from the allocation
// strategy, carry the input's time stamps and keep the input's sample rate (rate conversion
// is the next transform's business). The camera and stabilisation providers are only kept.
#pragma once

#include <memory>
#include <vector>

#include "video/Composition.h"
#include "video/Factories.h"
#include "video/Metadata.h"
#include "video/pipeline/AbstractTransform.h"
#include "video/pipeline/Export.h"

namespace video {

class VIDEO_PIPELINE_EXPORT SpatialAudioTransform_t : public AbstractTransform_t {
public:
    SpatialAudioTransform_t(std::unique_ptr<AudioMetadataIntf_t> input,
                            std::unique_ptr<AudioMetadataIntf_t> output,
                            std::shared_ptr<graphics::ogl::CameraPositioningIntf_t> camera,
                            std::shared_ptr<ImageStabilizationProviderIntf_t> stabilization,
                            std::shared_ptr<AudioFrameAllocationStrategyIntf_t> allocator);
    ~SpatialAudioTransform_t() override;

    void ProcessSample(std::shared_ptr<MediaSampleIntf_t> const& sample) override;

    AudioMetadataIntf_t const& Input() const { return *input_; }
    AudioMetadataIntf_t const& Output() const { return *output_; }

private:
    std::unique_ptr<AudioMetadataIntf_t> input_;
    std::unique_ptr<AudioMetadataIntf_t> output_;
    std::shared_ptr<graphics::ogl::CameraPositioningIntf_t> camera_;
    std::shared_ptr<ImageStabilizationProviderIntf_t> stabilization_;
    std::shared_ptr<AudioFrameAllocationStrategyIntf_t> allocator_;
    std::vector<std::vector<double>> matrix_;  // [output channel][input channel] gains
};

}  // namespace video
