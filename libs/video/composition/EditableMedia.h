// One clip of one file in a composition.
//
// The four doubles are, in order, the clip's start and end time in the file (seconds), its
// playback speed (1 = as recorded) and its volume (1 = unchanged); the two optional doubles are
// the fade-out and fade-in lengths (seconds). The constructor takes them in that order, which
// is also the slot order of their accessors.
#pragma once

#include <deque>
#include <memory>

#include "video/Composition.h"
#include "video/Metadata.h"
#include "video/composition/Export.h"

namespace video {

class VIDEO_COMPOSITION_EXPORT EditableMedia_t : public EditableMediaIntf_t {
public:
    // The whole file: start 0, end its Duration() (0 when unknown), speed 1, volume 1, no fades.
    // Both constructors refuse an empty file description (VideoException_t).
    explicit EditableMedia_t(std::unique_ptr<FileMetadataIntf_t> file);
    EditableMedia_t(std::unique_ptr<FileMetadataIntf_t> file, double start, double end, double speed,
                    double volume, base::containers::optional<double> fadeOut,
                    base::containers::optional<double> fadeIn,
                    base::containers::optional<base::graphics::Size_t> frameSize);
    ~EditableMedia_t() override;

    // (end - start) / speed: the clip's length on the composition's time line; end - start when
    // the speed is not finite and positive (0 holds a frame), so the length is never infinite.
    double Duration() const override;                                                      // 1
    base::containers::optional<MixerMetadataIntf_t const&> MixingStrategy() const override;  // 2
    Transforms_t& Transforms() override;                                                   // 3
    std::deque<CompositionNode_t> const& Children() const override;                        // 4
    void AddChild(CompositionNode_t child) override;                                       // 5
    FileMetadataIntf_t const& File() const override;                                       // 6
    double StartTime() const override;                                                     // 7
    double EndTime() const override;                                                       // 8
    double PlaybackSpeedAdjustment() const override;                                       // 9
    double Volume() const override;                                                        // 10
    base::containers::optional<base::graphics::Size_t> VideoFrameSize() const override;    // 11
    base::containers::optional<double> const AudioFadeOut() const override;                // 12
    void AudioFadeOut(double seconds) override;                                            // 13
    base::containers::optional<double> const AudioFadeIn() const override;                 // 14
    void AudioFadeIn(double seconds) override;                                             // 15
    base::containers::Extensions_t const& Extensions() const override;                     // 16
    base::containers::Extensions_t& Extensions() override;                                 // 17

private:
    std::unique_ptr<FileMetadataIntf_t> file_;
    double start_;
    double end_;
    double speed_;
    double volume_;
    base::containers::optional<double> fadeOut_;
    base::containers::optional<double> fadeIn_;
    base::containers::optional<base::graphics::Size_t> frameSize_;
    Transforms_t transforms_;
    std::deque<CompositionNode_t> children_;
    base::containers::Extensions_t extensions_;
};

}  // namespace video
