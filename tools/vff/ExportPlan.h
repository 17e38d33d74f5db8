// An export made concrete: every clip's location opened once (clips of one location share the
// open container), ends defaulted to the file's end and checked against it, the output path
// and quality settled, and the clips placed on the output's frame and sample grids.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Composition.h"
#include "MediaInfo.h"
#include "ThreadBudget.h"
#include "Timeline.h"

namespace vff {

struct PlannedClip {
    ClipSettings settings;
    double end = 0.0;     // resolved: the composition's end or the file's
    double length = 0.0;  // on the output time line: (end - start) / speed
    std::shared_ptr<OpenedMedia> media;  // shared by the clips of one location
    std::string name;                    // "clips[i]" for messages
    // How far short of the end it needs a clip's input may stop without failing the export:
    // one frame, of the output or of the source's video, whichever is longer.
    double tolerance = 0.0;
};

// What one run writes: the whole export, or for a segmented export the video frames
// [firstFrame, endFrame) alone or the whole audio alone (SegmentExport.h).
struct ExportPart {
    bool video = true;
    bool audio = true;
    std::int64_t firstFrame = 0;
    std::optional<std::int64_t> endFrame;  // empty: the last frame
};

struct ExportPlan {
    OutputSettings output;  // output.path is final
    std::vector<PlannedClip> clips;
    Timeline timeline;
    ExportPart part;
    ThreadBudget threads;  // chosen for this machine and output
};

// The output file: `outputOverride` (-o) or else the composition's output.path; Error when
// neither is given.
std::string OutputPathOf(Composition const& composition, std::string const& outputOverride);
// OutputPathOf, with the output's settings checked against what the container chosen by its name
// and its audio encoder take (CheckEncodable), before any input is opened. `compositionPath`
// names the file in messages.
std::string CheckedOutputPath(Composition const& composition, std::string const& compositionPath,
                              std::string const& outputOverride);

// `outputOverride` (-o) and `quality` (--quality) win over the composition's settings.
ExportPlan PlanExport(Composition composition, std::string const& outputOverride,
                      std::optional<video::Quality_t> quality);

}  // namespace vff
