// The tool's commands. Each returns the process exit status; failures throw vff::Error (one
// line for the user). Human output goes to `out`, progress to stderr.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "SegmentExport.h"
#include "video/Writers.h"

namespace vff {

struct RunOptions {
    bool quiet = false;      // no progress on stderr
    bool overwrite = false;  // -y: an existing output file may be replaced
};

// Describes each input; an input that cannot be opened gets its line on stderr and a non-zero
// status, the others are still described.
int Probe(std::vector<std::string> const& inputs, bool json, std::ostream& out);

struct ExportRequest {
    std::string composition;  // path of the composition file
    std::string output;       // -o; empty: the composition's output.path
    std::optional<video::Quality_t> quality;
    PartRequest part;         // --frames, --video-only, --audio-only: one job of a segmented export
    std::string jobs;         // --jobs N or "auto": segmented on this machine; empty: one process
    int segments = 0;         // with --jobs: how many segments (0: one per job)
    int threads = 0;          // --threads: the processors FFmpeg may use (0: all)
    // --decoder-threads and --encoder-threads: override vff's thread budget (0: one per
    // processor).
    std::optional<int> decoderThreads;
    std::optional<int> encoderThreads;
};
int Export(ExportRequest const& request, RunOptions const& options, std::ostream& out);
// Export with --jobs: plan, segment and audio jobs as worker processes, join.
int ExportInParallel(ExportRequest const& request, RunOptions const& options, std::ostream& out);

// vff plan: the segment plan of a composition, into `plan` (empty: printed on `out`).
struct PlanRequest {
    std::string composition;
    int segments = 1;
    std::string plan;
    std::optional<video::Quality_t> quality;
};
int Plan(PlanRequest const& request, std::ostream& out);

// vff join: a plan's segments and audio into one file.
struct JoinRequest {
    std::string plan;
    std::string output;  // empty: the plan's output
};
int Join(JoinRequest const& request, RunOptions const& options, std::ostream& out);

// vff slurm: the plan and the batch scripts of a segmented export on a Slurm cluster, submitted
// on request.
struct SlurmRequest {
    std::string composition;
    int segments = 1;
    std::string partition;
    bool submit = false;
    std::string output;  // -o: the joined file (empty: the composition's output.path)
    std::string folder;  // where the plan, scripts and logs go (empty: the output's folder)
    std::string vff;     // the vff the nodes run (empty: this one)
    std::optional<video::Quality_t> quality;
};
int Slurm(SlurmRequest const& request, std::ostream& out);

// Every stream of the input is copied, or the remux is refused; the flags leave kinds out.
struct RemuxRequest {
    std::string input;
    std::string output;
    bool noAudio = false;
    bool noSubtitles = false;
    bool noData = false;  // data streams and attachments
};
int Remux(RemuxRequest const& request, RunOptions const& options, std::ostream& out);

int Demo(std::string const& output, RunOptions const& options, std::ostream& out);

}  // namespace vff
