// The tool's commands. Each returns the process exit status; failures throw vff::Error (one
// line for the user). Human output goes to `out`, progress to stderr.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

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
};
int Export(ExportRequest const& request, RunOptions const& options, std::ostream& out);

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
