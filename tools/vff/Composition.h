// The composition file: one JSON object with the output settings and the clips that play one
// after another. Parsing checks every field (unknown fields, types, impossible values) and
// reports the first problem as one vff::Error line that names the file and the field.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "video/Metadata.h"
#include "video/Writers.h"

namespace vff {

// The longest export, in seconds on the output time line (24 hours), for one clip and for the
// whole composition; and the range of a clip's speed.
constexpr double kLongestOutput = 86400.0;
constexpr double kSlowestSpeed = 0.01;
constexpr double kFastestSpeed = 100.0;

struct OutputSettings {
    int width = 1280;
    int height = 720;
    video::Rational_t frameRate{30, 1};
    int sampleRate = 48000;
    int channels = 2;
    unsigned int videoBitRate = 8000000;
    unsigned int audioBitRate = 160000;
    video::Quality_t quality = video::Quality_t::Medium;
    std::string path;  // resolved against the composition's folder; empty when not given
};

struct ClipSettings {
    std::string location;       // a local path (resolved) or an http(s) address
    double start = 0.0;         // seconds on the file's own time line
    std::optional<double> end;  // empty: the end of the file
    double speed = 1.0;
    double volume = 1.0;
    std::optional<double> fadeIn;
    std::optional<double> fadeOut;
};

struct Composition {
    OutputSettings output;
    std::vector<ClipSettings> clips;
};

// Parses a composition text; `name` prefixes every error line and relative locations resolve
// against `folder`.
Composition ParseComposition(std::string const& text, std::string const& name,
                             std::filesystem::path const& folder);
// Reads and parses a composition file.
Composition LoadComposition(std::filesystem::path const& file);

// "low", "medium", "high" or "best"; anything else is an Error naming `what`.
video::Quality_t ParseQuality(std::string const& text, std::string const& what);
char const* QualityName(video::Quality_t quality);

// A frame rate from "30", "29.97" or "30000/1001"; throws Error naming `what`.
video::Rational_t ParseFrameRate(std::string const& text, std::string const& what);

// Checks a clip once its end is known (the file's duration when the composition gave none):
// it lasts at most kLongestOutput on the output time line, and the fades fit into it. `what`
// names the clip.
void CheckClipLength(ClipSettings const& clip, double end, std::string const& what);

// True for http:// and https:// locations, whatever the case of the scheme (the library's rule).
bool IsRemote(std::string const& location);

}  // namespace vff
