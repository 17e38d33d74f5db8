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

// Whether the container chosen for `path` must move back in what it writes (MP4 and QuickTime
// write sizes and their index over what came before), which a FIFO cannot take: its muxer is
// asked for a header into an output that cannot seek, and into one that can.
bool MovesBackInItsOutput(std::string const& path);
// FFmpeg's short name of that container ("mp4").
std::string ContainerName(std::string const& path);

// Refuses (Error naming the field) what the container chosen for `path` or its audio encoder
// cannot take: H.264 video (a .wav, a .webm), the sample rate, the channel count. `pathField`
// names where the path came from ("c.json: output.path" or "-o"), `where` the settings
// ("c.json: output").
void CheckEncodable(OutputSettings const& settings, std::string const& path, std::string const& pathField,
                    std::string const& where);

}  // namespace vff
