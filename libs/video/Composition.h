// The host's composition tree: nodes, clips of one file (EditableMediaIntf_t) and the
// descriptions of transforms attached to a node. Virtual operations are declared in slot order.
#pragma once

#include <deque>
#include <memory>

#include "base/Export.h"
#include "base/containers/Extensions.h"
#include "base/containers/Optional.h"
#include "base/graphics/Size.h"
#include "video/Metadata.h"

namespace graphics::ogl {
class BASE_INTERFACE CameraPositioningIntf_t {
public:
    virtual ~CameraPositioningIntf_t() = default;
};
}  // namespace graphics::ogl

namespace video {

class BASE_INTERFACE ImageStabilizationProviderIntf_t {
public:
    virtual ~ImageStabilizationProviderIntf_t() = default;
};

class BASE_INTERFACE MixerMetadataIntf_t {
public:
    virtual ~MixerMetadataIntf_t() = default;
};

// A transform description; the back end tells kinds apart by dynamic_cast.
class BASE_INTERFACE TransformMetadataIntf_t {
public:
    // The virtual destructor does two jobs here: dynamic_cast needs a polymorphic type, and the
    // unique_ptr in Transforms_t deletes descriptions through this base.
    virtual ~TransformMetadataIntf_t() = default;
};

// Children are held by shared_ptr and transforms by unique_ptr: a child can outlive its parent or
// be held elsewhere too, while a transform description belongs to exactly one node.
class BASE_INTERFACE CompositionIntf_t {
public:
    using CompositionNode_t = std::shared_ptr<CompositionIntf_t>;
    using Transforms_t = std::deque<std::unique_ptr<TransformMetadataIntf_t>>;

    virtual ~CompositionIntf_t() = default;
    // The length as played, which for a clip at another speed differs from EndTime() -
    // StartTime().
    virtual double Duration() const = 0;                                                      // 1
    virtual base::containers::optional<MixerMetadataIntf_t const&> MixingStrategy() const = 0;  // 2
    // Hands out the node's own list, so adding or removing descriptions through the reference
    // changes the node; moving one out leaves a null entry behind.
    virtual Transforms_t& Transforms() = 0;                                                   // 3
    virtual std::deque<CompositionNode_t> const& Children() const = 0;                        // 4
    virtual void AddChild(CompositionNode_t child) = 0;                                       // 5
};

class BASE_INTERFACE EditableMediaIntf_t : public CompositionIntf_t {
public:
    ~EditableMediaIntf_t() override = default;
    virtual FileMetadataIntf_t const& File() const = 0;                              // 6
    // Start and end bound the range within the file, before the speed adjustment is applied.
    virtual double StartTime() const = 0;                                            // 7
    virtual double EndTime() const = 0;                                              // 8
    virtual double PlaybackSpeedAdjustment() const = 0;                              // 9
    virtual double Volume() const = 0;                                               // 10
    virtual base::containers::optional<base::graphics::Size_t> VideoFrameSize() const = 0;  // 11
    // Empty means no fade was set, which is distinct from a fade of 0 seconds. The setter takes a
    // plain double, so it can change a fade but not clear it.
    virtual base::containers::optional<double> const AudioFadeOut() const = 0;       // 12
    virtual void AudioFadeOut(double seconds) = 0;                                   // 13
    virtual base::containers::optional<double> const AudioFadeIn() const = 0;        // 14
    virtual void AudioFadeIn(double seconds) = 0;                                    // 15
    virtual base::containers::Extensions_t const& Extensions() const = 0;            // 16
    virtual base::containers::Extensions_t& Extensions() = 0;                        // 17
};

}  // namespace video
