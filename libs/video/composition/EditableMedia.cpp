/*
 * Holds one clip of a composition: a file description it owns, the range of that file to play, and
 * the speed, volume, fades and frame size to play it with. Both constructors pass the description
 * through the same null check, so File() can dereference it without testing again. The played
 * length is worked out from range and speed on each call, not stored.
 */
#include "video/composition/EditableMedia.h"

#include <cmath>
#include <utility>

#include "video/VideoException.h"

namespace video {
namespace {

std::unique_ptr<FileMetadataIntf_t> Required(std::unique_ptr<FileMetadataIntf_t> file) {
    // Every clip is read through File(): a clip without one could only fail later, far away.
    if (!file) VIDEO_THROW(VideoException_t, "EditableMedia_t needs a file description");
    // Returning the by-value parameter moves it, so ownership passes on to file_.
    return file;
}

}  // namespace

// The whole file at normal speed. end_ reads file_, not the moved-from parameter, so file_ must
// stay declared before end_ in the class; an unknown duration of 0 gives an empty range.
EditableMedia_t::EditableMedia_t(std::unique_ptr<FileMetadataIntf_t> file)
    : file_(Required(std::move(file))), start_(0.0), end_(file_->Duration()), speed_(1.0), volume_(1.0) {}

EditableMedia_t::EditableMedia_t(std::unique_ptr<FileMetadataIntf_t> file, double start, double end,
                                 double speed, double volume, base::containers::optional<double> fadeOut,
                                 base::containers::optional<double> fadeIn,
                                 base::containers::optional<base::graphics::Size_t> frameSize)
    : file_(Required(std::move(file))),
      start_(start),
      end_(end),
      speed_(speed),
      volume_(volume),
      fadeOut_(fadeOut),
      fadeIn_(fadeIn),
      frameSize_(frameSize) {}

EditableMedia_t::~EditableMedia_t() = default;

// An infinite speed takes the fallback as well; dividing by it would give a length of 0.
double EditableMedia_t::Duration() const {
    // A speed of 0 (a held frame), below 0 or NaN has no length of its own: the clip then
    // lasts as long as its range, never for ever.
    if (!std::isfinite(speed_) || speed_ <= 0.0) return end_ - start_;
    // For the range 2 to 10, speed 2 gives 4 seconds and speed 0.5 gives 16.
    return (end_ - start_) / speed_;
}

base::containers::optional<MixerMetadataIntf_t const&> EditableMedia_t::MixingStrategy() const { return {}; }

EditableMedia_t::Transforms_t& EditableMedia_t::Transforms() { return transforms_; }

std::deque<CompositionIntf_t::CompositionNode_t> const& EditableMedia_t::Children() const {
    return children_;
}

void EditableMedia_t::AddChild(CompositionNode_t child) { children_.push_back(std::move(child)); }

FileMetadataIntf_t const& EditableMedia_t::File() const { return *file_; }

double EditableMedia_t::StartTime() const { return start_; }

double EditableMedia_t::EndTime() const { return end_; }

double EditableMedia_t::PlaybackSpeedAdjustment() const { return speed_; }

double EditableMedia_t::Volume() const { return volume_; }

base::containers::optional<base::graphics::Size_t> EditableMedia_t::VideoFrameSize() const {
    return frameSize_;
}

base::containers::optional<double> const EditableMedia_t::AudioFadeOut() const { return fadeOut_; }

void EditableMedia_t::AudioFadeOut(double seconds) { fadeOut_ = seconds; }

base::containers::optional<double> const EditableMedia_t::AudioFadeIn() const { return fadeIn_; }

void EditableMedia_t::AudioFadeIn(double seconds) { fadeIn_ = seconds; }

base::containers::Extensions_t const& EditableMedia_t::Extensions() const { return extensions_; }

base::containers::Extensions_t& EditableMedia_t::Extensions() { return extensions_; }

}  // namespace video
