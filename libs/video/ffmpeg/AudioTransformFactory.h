// Chains the audio transforms one composition node needs, in this order, as far as each
// applies: spatial audio, the audio filter graph (target format, rate, layout and the clip's
// volume), fade-in, fade-out, re-batching into 1024-sample frames. The host calls
// CreateTransforms for each node.
//
// Fades sit on the clip's own time line, where the readers put the samples: the fade-in runs
// from 0 to its length, the fade-out ends at the clip's duration (end - start) / speed.
#pragma once

#include <memory>

#include "video/Composition.h"
#include "video/Factories.h"
#include "video/Metadata.h"
#include "video/ffmpeg/Export.h"

namespace video {
class CompositeTransform_t;
}

namespace video::ffmpeg {

class VIDEO_FFMPEG_EXPORT AudioTransformFactory_t : public TransformFactoryIntf_t {
public:
    AudioTransformFactory_t(std::unique_ptr<AudioMetadataIntf_t> target,
                            std::shared_ptr<graphics::ogl::CameraPositioningIntf_t> camera,
                            std::shared_ptr<ImageStabilizationProviderIntf_t> stabilization);
    ~AudioTransformFactory_t() override;

    // The chain for the node, or empty when nothing applies.
    std::unique_ptr<TransformIntf_t> CreateTransforms(
        std::shared_ptr<CompositionIntf_t> const& composition) const override;

private:
    bool AppendClipAudio(CompositeTransform_t& chain, EditableMediaIntf_t const& clip) const;
    bool AppendFadeIn(CompositeTransform_t& chain, CompositionIntf_t& composition) const;
    bool AppendFadeOut(CompositeTransform_t& chain, CompositionIntf_t& composition,
                       EditableMediaIntf_t const* clip) const;
    bool AppendRebatching(CompositeTransform_t& chain, CompositionIntf_t& composition) const;

    std::unique_ptr<AudioMetadataIntf_t> target_;
    std::shared_ptr<graphics::ogl::CameraPositioningIntf_t> camera_;
    std::shared_ptr<ImageStabilizationProviderIntf_t> stabilization_;
};

}  // namespace video::ffmpeg
