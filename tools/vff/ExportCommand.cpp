#include <iostream>

#include "Commands.h"
#include "Composition.h"
#include "ExportPlan.h"
#include "Exporter.h"
#include "SegmentExport.h"

namespace vff {

int Export(ExportRequest const& request, RunOptions const& options, std::ostream& out) {
    if (!request.jobs.empty()) return ExportInParallel(request, options, out);
    LimitThreads(request.threads);
    Composition composition = LoadComposition(request.composition);
    // The output's settings and what is at its path are judged before any input is opened.
    OutputFile output(CheckedOutputPath(composition, request.composition, request.output), options.overwrite);
    ExportPlan plan = PlanExport(std::move(composition), request.output, request.quality);
    ApplyPart(plan, request.part);
    if (request.decoderThreads) plan.threads.decoder = *request.decoderThreads;
    if (request.encoderThreads) plan.threads.encoder = *request.encoderThreads;
    ExportWithProgress(plan, output, options.quiet, out);
    return 0;
}

}  // namespace vff
