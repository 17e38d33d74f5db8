// The join of a segmented export: the segments' video packets in plan order and the audio job's
// packets, copied into the final container without re-encoding. Each segment's time stamps are
// moved to where its first frame lies on the output's frame grid, so the time line runs on
// across every join. A plan whose files are missing, incomplete, encoded otherwise than the
// first segment or out of order, or a plan that does not cover its composition's export, is
// refused, and nothing is kept: the output (OutputFile) is
// written under a temporary name and renamed only once the whole file is written.
#pragma once

#include <memory>
#include <string>

#include "OutputFile.h"
#include "Progress.h"
#include "SegmentPlan.h"
#include "video/Metadata.h"

namespace vff {

// Throws Error with one line naming the segment and what is wrong with it, or what the plan
// leaves out of `coverage`, the export of its composition. Returns what the joined file holds,
// read back before it is renamed into place (ReadBack).
std::shared_ptr<video::FileMetadataIntf_t const> JoinSegments(SegmentPlan const& plan,
                                                              ExportCoverage const& coverage,
                                                              OutputFile& output, Progress& progress);

}  // namespace vff
