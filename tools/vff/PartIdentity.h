// Which export a segment or audio file of a segmented export was rendered for. Each job writes
// an identity into its file's container metadata: what the file holds (a frame range, or the
// audio) and a digest of everything that shapes the export's pictures and sound. The join
// compares every file's identity with its plan before it writes anything, so a file left from
// an earlier composition, from other settings or from another plan is refused, not joined.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ExportPlan.h"
#include "video/ffmpeg/OutputFileConfiguration.h"

struct AVFormatContext;

namespace vff {

struct PartIdentity {
    std::string digest;  // ExportDigest of the export the part belongs to
    // [first, end) of the output's frames; empty for the audio job.
    std::optional<std::pair<std::int64_t, std::int64_t>> frames;
    // The audio job's first packet time as its encoder gave it (ticks, ticks per second), before
    // a muxer moved it: Matroska and MPEG-TS shift a file that begins before 0 (an encoder's
    // priming) to 0, and the join must hand the output's muxer the encoder's own times, as
    // the single export's writer does, for the same shift to follow.
    std::optional<std::pair<std::int64_t, std::int64_t>> audioStart;
};

// SHA-256 (hex) of the output settings but the path, the frame count and every clip as
// resolved (its end included), with the size and modification time of local inputs: two runs
// of one composition agree wherever they run, and an edit to the composition, to --quality or
// to an input file changes it.
std::string ExportDigest(ExportPlan const& plan);

// The identity of what `plan` writes (its part); empty for a whole export.
std::optional<PartIdentity> IdentityOfPart(ExportPlan const& plan);

// The stored text of an identity, and the identity a text holds (empty for one that is not an
// identity's text).
std::string IdentityText(PartIdentity const& identity);
std::optional<PartIdentity> ParseIdentity(std::string const& text);

// The output options that store `identity` in the part's file; StoreIdentity sets them on a
// container whose header is still to be written.
video::ffmpeg::OutputOptions_t IdentityOptions(PartIdentity const& identity);
void StoreIdentity(AVFormatContext& container, PartIdentity const& identity);
// The identity stored in an opened file; empty when it has none (or one that is not readable).
std::optional<PartIdentity> StoredIdentity(AVFormatContext const& container);

}  // namespace vff
