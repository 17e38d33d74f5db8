// The output description the writer is opened with: the composition's picture size and rate,
// and audio in the sample format of the container's own default audio encoder (AAC for MP4,
// Vorbis for Matroska, MP2 for MPEG), which the writer's encoder requires.
#pragma once

#include <memory>
#include <string>

#include "Composition.h"
#include "video/Metadata.h"

namespace vff {

std::unique_ptr<video::VideoMetadataIntf_t> OutputVideo(OutputSettings const& settings);
// Empty when the container takes no audio.
std::unique_ptr<video::AudioMetadataIntf_t> OutputAudio(OutputSettings const& settings, std::string const& path);
std::unique_ptr<video::FileMetadataIntf_t> OutputDescription(OutputSettings const& settings, std::string const& path);

}  // namespace vff
