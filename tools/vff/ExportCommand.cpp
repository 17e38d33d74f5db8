#include <iostream>

#include "Commands.h"
#include "Composition.h"
#include "ExportPlan.h"
#include "Exporter.h"

namespace vff {

int Export(ExportRequest const& request, RunOptions const& options, std::ostream& out) {
    ExportPlan plan = PlanExport(LoadComposition(request.composition), request.output, request.quality);
    ExportWithProgress(plan, options.quiet, out);
    return 0;
}

}  // namespace vff
