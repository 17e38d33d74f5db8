// A segmented export: the output's frame grid cut into contiguous ranges at key-frame
// boundaries, each range encoded by its own job into its own file, the whole audio track by one
// more job (one encoder keeps its priming and frame grid continuous), and a join that copies the
// packets into the final file. The plan is a JSON file that every job reads; it names the
// composition, the ranges and the files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ExportPlan.h"
#include "video/Metadata.h"
#include "video/Writers.h"

namespace vff {

struct SegmentJob {
    std::int64_t firstFrame = 0;
    std::int64_t endFrame = 0;  // one past the last
    std::string file;
};

struct SegmentPlan {
    std::string composition;  // absolute path
    std::string digest;       // ExportDigest of the planned export: every job's file must carry it
    std::optional<video::Quality_t> quality;  // --quality given to the plan, passed on to the jobs
    std::string output;       // the composition's output path; the join's default
    video::Rational_t frameRate{30, 1};
    std::int64_t frameCount = 0;
    double duration = 0.0;    // seconds on the frame grid
    int keyFrameInterval = 0;
    std::vector<SegmentJob> segments;
    std::string audio;        // the audio job's file; empty when the output takes no audio
};

// What a plan of an export must cover, as the single export of its composition makes it.
struct ExportCoverage {
    std::string composition;  // for messages
    std::string digest;       // ExportDigest
    video::Rational_t frameRate{30, 1};
    std::int64_t frameCount = 0;
    double duration = 0.0;
    bool audio = false;  // whether the output's container takes audio
};

ExportCoverage CoverageOf(ExportPlan const& plan, std::string const& composition);

// Throws Error (one line) unless `plan` covers the export: made for it (its digest), at its rate,
// for all its frames and its duration, with an audio job exactly when it has audio. A plan
// edited by hand (a segment left out and the frame count and duration with it, the audio set
// to null) names files whose identities all match, and would join into a shorter or silent file.
void CheckCovers(SegmentPlan const& plan, ExportCoverage const& coverage);

// How many segments an export of `frameCount` frames can have: one per key-frame interval.
std::int64_t MostSegments(std::int64_t frameCount);

// Cuts the planned export into `segments` ranges of about equal length whose boundaries fall on
// multiples of the key-frame interval. The jobs' files are `stem`.seg-NNN and `stem`.audio with
// the output's extension (segments use the output's container, so the audio is encoded as the
// final file wants it). Throws Error when the export has fewer key-frame intervals than segments.
SegmentPlan MakeSegmentPlan(ExportPlan const& plan, std::filesystem::path const& composition,
                            std::optional<video::Quality_t> quality, int segments,
                            std::filesystem::path const& stem);

std::string PlanText(SegmentPlan const& plan);
// Parses and checks a plan: the ranges must cover the frames from 0 in order without gap or
// overlap. Errors name `name`.
SegmentPlan ParsePlan(std::string const& text, std::string const& name);
SegmentPlan LoadPlan(std::filesystem::path const& file);
void SavePlan(SegmentPlan const& plan, std::filesystem::path const& file);

// Throws Error unless `output` is a container whose segments join exactly (MP4, QuickTime,
// Matroska, MPEG-TS).
void CheckJoinable(std::string const& output);

// Throws Error when `output` is one of the plan's files (a segment or the audio),
// also through a link: the join would replace a part it reads.
void CheckNotAPart(SegmentPlan const& plan, std::string const& output);

// "segment 2 (frames 24:36)" for messages.
std::string SegmentName(SegmentPlan const& plan, std::size_t index);

}  // namespace vff
