// Runs a planned export: builds each clip's media object and the library's factories, starts
// the video and audio tracks on their own threads, and on the calling thread writes their
// samples in time order through StreamWriterStrategy_t. A failed export leaves no file behind.
#pragma once

#include <functional>
#include <ostream>

#include "ExportPlan.h"

namespace vff {

struct ExportResult {
    double duration = 0.0;      // seconds of media written
    double wallSeconds = 0.0;
};

// `progress` is called from the writing thread with the media seconds written so far.
ExportResult RunExport(ExportPlan const& plan, std::function<void(double)> const& progress);

// RunExport with the progress on stderr (unless quiet) and the summary line on `out`.
void ExportWithProgress(ExportPlan const& plan, bool quiet, std::ostream& out);

}  // namespace vff
