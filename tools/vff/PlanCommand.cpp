// vff plan and vff join: the two ends of a segmented export whose jobs run elsewhere (a batch
// system, a script).
#include <filesystem>
#include <iostream>

#include "Commands.h"
#include "Composition.h"
#include "Error.h"
#include "ExportPlan.h"
#include "Join.h"
#include "MediaInfo.h"
#include "OutputFile.h"
#include "Progress.h"
#include "SegmentPlan.h"

namespace vff {

int Plan(PlanRequest const& request, std::ostream& out) {
    // The jobs' files go beside the plan, or beside the composition when the plan is printed.
    std::filesystem::path stem = request.plan.empty() ? std::filesystem::path(request.composition)
                                                      : std::filesystem::path(request.plan);
    stem.replace_extension();
    Composition composition = LoadComposition(request.composition);
    // Without an output path the join has no default; the segments are MP4 then.
    std::string const output = composition.output.path.empty() ? stem.string() + ".mp4" : "";
    ExportPlan plan = PlanExport(std::move(composition), output, request.quality);
    SegmentPlan segments = MakeSegmentPlan(plan, request.composition, request.quality, request.segments, stem);
    if (request.plan.empty()) {
        out << PlanText(segments);
    } else {
        SavePlan(segments, request.plan);
        out << "wrote " << request.plan << ": " << segments.segments.size() << " segments of "
            << segments.frameCount << " frames" << (segments.audio.empty() ? "" : " and the audio") << "\n";
    }
    return 0;
}

int Join(JoinRequest const& request, RunOptions const& options, std::ostream& out) {
    SegmentPlan plan = LoadPlan(request.plan);
    std::string const output = request.output.empty() ? plan.output : request.output;
    if (output.empty()) throw Error("no output file: give -o OUT");
    CheckJoinable(output);
    OutputFile file(output, options.overwrite);
    Progress progress(Progress::ModeForStderr(options.quiet), "join", plan.duration, std::cerr);
    std::shared_ptr<video::FileMetadataIntf_t const> written;
    try {
        CheckNotAPart(plan, output);
        // The plan is held to its composition's export, planned as the single export plans it:
        // the inputs are opened again (they must be reachable here, as for every job), and
        // closed before the join starts. Planned for this output, which is thereby refused
        // where it is one of the inputs, as the single export refuses it.
        ExportCoverage const coverage =
            CoverageOf(PlanExport(LoadComposition(plan.composition), output, plan.quality), plan.composition);
        written = JoinSegments(plan, coverage, file, progress);
    } catch (Error const& error) {
        throw Error("cannot join " + request.plan + ": " + error.what());
    }
    progress.Finish();
    out << Summary(output, written.get(), progress.Elapsed()) << "\n";
    return 0;
}

}  // namespace vff
