// How long a clip's samples last on the clip's own time line, one rule for every source the
// library builds for a clip (its silence, its fade-out).
#pragma once

#include <cmath>

#include "video/Composition.h"

namespace video::ffmpeg {

// Whether a speed can stretch a clip: finite and above zero.
inline bool UsablePlaybackSpeed(double speed) { return std::isfinite(speed) && speed > 0.0; }

// (End - Start) / speed; a clip whose speed is not usable lasts End - Start, as played unchanged.
inline double ClipPlaybackLength(video::EditableMediaIntf_t const& clip) {
    double const speed = clip.PlaybackSpeedAdjustment();
    return (clip.EndTime() - clip.StartTime()) / (UsablePlaybackSpeed(speed) ? speed : 1.0);
}

}  // namespace video::ffmpeg
