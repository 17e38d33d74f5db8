// Runs a planned export: builds each clip's media object and the library's factories, starts
// the video and audio tracks on their own threads, and on the calling thread writes their
// samples in time order through StreamWriterStrategy_t. A failed export leaves no file behind
// (see OutputFile).
#pragma once

#include <functional>
#include <memory>
#include <ostream>

#include "ExportPlan.h"
#include "OutputFile.h"
#include "video/Metadata.h"

namespace vff {

struct ExportResult {
    double duration = 0.0;      // seconds of media written
    double wallSeconds = 0.0;
    std::shared_ptr<video::FileMetadataIntf_t const> written;  // read back (ReadBack); empty in place
};

// Writes the export into `output` (made for plan.output.path) and commits it on success; on
// failure nothing is left but what was at the path before. `progress` is called from the
// writing thread with the media seconds written so far.
ExportResult RunExport(ExportPlan const& plan, OutputFile& output, std::function<void(double)> const& progress);

// RunExport with the progress on stderr (unless quiet) and the summary line on `out`.
void ExportWithProgress(ExportPlan const& plan, OutputFile& output, bool quiet, std::ostream& out);

}  // namespace vff
