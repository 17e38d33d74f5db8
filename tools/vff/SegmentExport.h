// The parts a segmented export is made of, rendered by `vff export`: --frames A:B --video-only
// writes output frames [A, B) of the video alone (the clips' readers seek to where frame A
// falls), --audio-only the whole audio track alone. Both use the encoders of the single export,
// so the join can copy their packets.
#pragma once

#include <memory>
#include <string>

#include "AudioTally.h"
#include "ExportPlan.h"
#include "video/Metadata.h"
#include "video/Writers.h"

namespace vff {

struct PartRequest {
    std::string frames;  // "A:B", empty for all
    bool videoOnly = false;
    bool audioOnly = false;
};

// Sets plan.part from the request; throws Error for a range outside the export, --frames
// without --video-only, both kinds at once, or --audio-only for an output without audio.
void ApplyPart(ExportPlan& plan, PartRequest const& request);

// A worker's thread budget: FFmpeg's decoders and encoders use at most `threads` processors
// (0, or more than this process may use, leaves them all).
void LimitThreads(int threads);

// The writer of the part: the library's StreamWriterStrategy_t, or for audio alone a writer of
// the container's audio encoder without video (the library's writer always has video). A part's
// file carries its identity (PartIdentity.h) in the container's metadata. The audio writer
// counts what it writes in `tally` (AudioTally.h); the others leave it alone.
std::unique_ptr<video::StreamWriterStrategyIntf_t> MakePartWriter(ExportPlan const& plan, AudioTally& tally);
// The output description of the part, written at `path`: the streams it writes.
std::unique_ptr<video::FileMetadataIntf_t> PartDescription(ExportPlan const& plan, std::string const& path,
                                                           video::AudioMetadataIntf_t const* audio);

}  // namespace vff
