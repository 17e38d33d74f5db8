/*
 * Divides an export's frames into jobs, stores that division as JSON and checks it when it is read
 * back. MakeSegmentPlan takes the facts of the export from CoverageOf and does the cutting;
 * PlanText and ParsePlan convert between the struct and its text, and SavePlan and LoadPlan add
 * the file. ParsePlan proves only that a plan agrees with itself, so CheckCovers is what compares
 * it with a freshly planned export, and CheckNotAPart compares its files with the join's output.
 * Nothing is shared between calls except the key-frame interval constant, and problems are
 * reported by throwing Error.
 */
#include "SegmentPlan.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Composition.h"
#include "Error.h"
#include "OutputFile.h"
#include "OutputFormat.h"
#include "PartIdentity.h"
#include "video/ffmpeg/VideoEncodingStrategy.h"

namespace vff {
namespace {

// Taken from the encoder itself, so that the cuts fall where the encoder places its key frames. A
// separate number here could drift from it and leave segments starting off the single export's
// key-frame grid.
constexpr int kInterval = video::ffmpeg::VideoEncodingStrategy_t::kKeyFrameInterval;

// Pads to at least three digits: 7 gives "007", while 1000 keeps its four. Sixteen bytes hold any
// 32-bit int with its sign and the terminator.
std::string Numbered(int index) {
    char text[16];
    std::snprintf(text, sizeof text, "%03d", index);
    return text;
}

// The containers whose segments join exactly: each keeps every packet's time closely enough to
// tell its frame (Matroska rounds to milliseconds, which the join takes to the nearest frame), and
// container metadata for the parts' identities (MPEG-TS in its service name).
bool JoinableExtension(std::string extension) {
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for bytes outside ASCII.
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
    return extension == ".mp4" || extension == ".mov" || extension == ".m4v" || extension == ".mkv" || extension == ".ts";
}

}  // namespace

// The comparison ignores case, so .MP4 passes. A path without an extension is refused here,
// although Extension below accepts one.
void CheckJoinable(std::string const& output) {
    if (!JoinableExtension(std::filesystem::path(output).extension().string()))
        throw Error("a segmented export writes MP4, QuickTime, Matroska or MPEG-TS files (.mp4, .mov, .m4v, .mkv, .ts), not " +
                    output);
}

namespace {

// An output without an extension gets .mp4 for its parts. Otherwise the extension comes back in
// the case it was written, once CheckJoinable has accepted it.
std::string Extension(std::string const& output) {
    std::string extension = std::filesystem::path(output).extension().string();
    if (extension.empty()) return ".mp4";
    CheckJoinable(output);
    return extension;
}

// Reads a required member, with one message for a missing key and another for a wrong type, so no
// JSON library exception leaves it. With T as nlohmann::json any kind of value passes, null
// included, and the caller checks the kind itself.
template <typename T>
T Field(nlohmann::json const& object, char const* key, std::string const& name) {
    if (!object.is_object() || !object.contains(key)) throw Error(name + ": " + key + " is missing");
    try {
        return object.at(key).get<T>();
    } catch (nlohmann::json::exception const&) {
        throw Error(name + ": " + key + " has the wrong type");
    }
}

// A frame number as the plan stores it: a JSON integer (a float such as 1e30 or 0.7 would be
// cut or overflow on its way to an integer).
std::int64_t FrameNumber(nlohmann::json const& value, std::string const& what) {
    // The order matters: an unsigned value above INT64_MAX must be caught before the signed read,
    // which would wrap it into another number.
    if (!value.is_number_integer() || (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) ||
        value.get<std::int64_t>() < 0)
        throw Error(what + ": not a frame number: " + value.dump());
    return value.get<std::int64_t>();
}

}  // namespace

// Rounds up, so a short last interval counts as one. With an interval of 12, 25 frames give (25 +
// 11) / 12 = 3, and no frames give 0.
std::int64_t MostSegments(std::int64_t frameCount) { return (frameCount + kInterval - 1) / kInterval; }

SegmentPlan MakeSegmentPlan(ExportPlan const& plan, std::filesystem::path const& composition,
                            std::optional<video::Quality_t> quality, int segments,
                            std::filesystem::path const& stem) {
    SegmentPlan result;
    ExportCoverage const coverage = CoverageOf(plan, composition.string());
    result.composition = std::filesystem::absolute(composition).lexically_normal().string();
    result.digest = coverage.digest;
    result.quality = quality;
    result.output = std::filesystem::absolute(plan.output.path).lexically_normal().string();
    result.frameRate = coverage.frameRate;
    result.frameCount = coverage.frameCount;
    result.duration = coverage.duration;
    result.keyFrameInterval = kInterval;
    std::int64_t const groups = MostSegments(result.frameCount);
    // An export without frames has 0 groups, so every count that passes this check is refused by
    // the next one.
    if (segments < 1) throw Error("--segments must be at least 1");
    if (segments > groups)
        throw Error("the export has " + std::to_string(result.frameCount) + " frames, at most " +
                    std::to_string(groups) + " segments of whole key-frame intervals (" + std::to_string(kInterval) +
                    " frames), not " + std::to_string(segments));
    std::string const extension = Extension(plan.output.path);
    std::string const base = std::filesystem::absolute(stem).lexically_normal().string();
    for (int i = 0; i < segments; ++i) {
        SegmentJob job;
        // Whole key-frame groups are dealt out by integer division. 10 groups in 3 segments start
        // at groups 0, 3 and 6 and end at 3, 6 and 10. The end of segment i is the same expression
        // as the start of i + 1, so there is no gap or overlap, and with no more segments than
        // groups none is empty.
        job.firstFrame = (groups * i / segments) * kInterval;
        // The last group may be shorter than the interval, so its end is held to the real frame
        // count.
        job.endFrame = std::min(result.frameCount, (groups * (i + 1) / segments) * kInterval);
        job.file = base + ".seg-" + Numbered(i) + extension;
        result.segments.push_back(job);
    }
    if (coverage.audio) result.audio = base + ".audio" + extension;
    return result;
}

// Both sides of CheckCovers can come from here: MakeSegmentPlan copies these values into the plan,
// and a later call gives the export's current ones to compare.
ExportCoverage CoverageOf(ExportPlan const& plan, std::string const& composition) {
    return ExportCoverage{composition,
                          ExportDigest(plan),
                          plan.output.frameRate,
                          plan.timeline.FrameCount(),
                          plan.timeline.Duration(),
                          OutputAudio(plan.output, plan.output.path) != nullptr};
}

namespace {

std::string RateText(video::Rational_t rate) {
    return rate.den == 1 ? std::to_string(rate.num) : std::to_string(rate.num) + "/" + std::to_string(rate.den);
}

// A stream prints 12.0 as "12", where std::to_string would give "12.000000".
std::string SecondsText(double seconds) {
    std::ostringstream text;
    text << seconds;
    return text.str();
}

}  // namespace

void CheckCovers(SegmentPlan const& plan, ExportCoverage const& coverage) {
    std::string const of = "the export of " + coverage.composition;
    // The digest goes first because a changed composition often changes the other values too, and
    // this message names the cause rather than a symptom.
    if (plan.digest != coverage.digest)
        throw Error("the plan was made for another export: the composition, its settings or an input changed since (" +
                    coverage.composition + ")");
    if (plan.frameRate.num != coverage.frameRate.num || plan.frameRate.den != coverage.frameRate.den)
        throw Error("the plan has " + RateText(plan.frameRate) + " frames per second, " + of + " " +
                    RateText(coverage.frameRate));
    if (plan.frameCount != coverage.frameCount)
        throw Error("the plan covers frames 0:" + std::to_string(plan.frameCount) + ", " + of + " has " +
                    std::to_string(coverage.frameCount));
    // Exact comparison of doubles works because the JSON library writes enough digits for a double
    // to read back as the same value.
    if (plan.duration != coverage.duration)
        throw Error("the plan lasts " + SecondsText(plan.duration) + " s, " + of + " " + SecondsText(coverage.duration) +
                    " s");
    if (plan.audio.empty() && coverage.audio) throw Error("the plan has no audio job, " + of + " has audio");
    if (!plan.audio.empty() && !coverage.audio) throw Error("the plan has an audio job, " + of + " has no audio");
}

std::string PlanText(SegmentPlan const& plan) {
    nlohmann::json segments = nlohmann::json::array();
    // The library turns a braced list of pairs that each begin with a string into an object, and
    // the two bare numbers into an array, giving {"frames": [24, 36], "file": "..."}.
    for (SegmentJob const& job : plan.segments)
        segments.push_back({{"frames", {job.firstFrame, job.endFrame}}, {"file", job.file}});
    nlohmann::json text = {
        {"composition", plan.composition},
        {"digest", plan.digest},
        {"output", plan.output},
        {"frameRate", {plan.frameRate.num, plan.frameRate.den}},
        {"frameCount", plan.frameCount},
        {"duration", plan.duration},
        {"keyFrameInterval", plan.keyFrameInterval},
        {"segments", segments},
        {"audio", plan.audio.empty() ? nlohmann::json() : nlohmann::json(plan.audio)},
    };
    // The key is left out when no quality was given, and ParsePlan reads its absence the same way.
    if (plan.quality) text["quality"] = QualityName(*plan.quality);
    return text.dump(2) + "\n";
}

SegmentPlan ParsePlan(std::string const& text, std::string const& name) {
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text);
    } catch (nlohmann::json::exception const&) {
        throw Error(name + ": not a JSON plan");
    }
    SegmentPlan plan;
    plan.composition = Field<std::string>(json, "composition", name);
    plan.digest = Field<std::string>(json, "digest", name);
    // Only lowercase hex digits pass, since CheckCovers compares digests as plain text.
    if (plan.digest.size() != 64 || plan.digest.find_first_not_of("0123456789abcdef") != std::string::npos)
        throw Error(name + ": digest is not a SHA-256 digest");
    plan.output = Field<std::string>(json, "output", name);
    auto rate = Field<std::vector<int>>(json, "frameRate", name);
    if (rate.size() != 2 || rate[0] <= 0 || rate[1] <= 0) throw Error(name + ": frameRate is not a rate");
    plan.frameRate = {rate[0], rate[1]};
    // Fetched as raw JSON so that FrameNumber sees the stored type; asking for an integer directly
    // would silently turn 0.7 into 0.
    plan.frameCount = FrameNumber(Field<nlohmann::json>(json, "frameCount", name), name + ": frameCount");
    plan.duration = Field<double>(json, "duration", name);
    plan.keyFrameInterval = Field<int>(json, "keyFrameInterval", name);
    if (json.contains("quality")) plan.quality = ParseQuality(Field<std::string>(json, "quality", name), name + ": quality");
    // A missing key and null both mean no audio job. Whether that is right for the export is left
    // to CheckCovers.
    if (json.contains("audio") && !json["audio"].is_null()) plan.audio = Field<std::string>(json, "audio", name);
    auto segments = Field<nlohmann::json>(json, "segments", name);
    if (!segments.is_array() || segments.empty()) throw Error(name + ": segments must be a non-empty list");
    // The frame the next segment must start at. After 0:24 a segment 24:36 is accepted and moves
    // it to 36, while 36:48 is refused because frame 24 comes next.
    std::int64_t next = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        std::string const what = name + ": segments[" + std::to_string(i) + "]";
        auto frames = Field<nlohmann::json>(segments[i], "frames", what);
        if (!frames.is_array() || frames.size() != 2) throw Error(what + ": frames must be [first, end]");
        SegmentJob job{FrameNumber(frames[0], what + ": frames"), FrameNumber(frames[1], what + ": frames"),
                       Field<std::string>(segments[i], "file", what)};
        if (job.firstFrame != next || job.endFrame <= job.firstFrame)
            throw Error(what + " is out of order: frames " + std::to_string(job.firstFrame) + ":" +
                        std::to_string(job.endFrame) + " where frame " + std::to_string(next) + " comes next");
        next = job.endFrame;
        plan.segments.push_back(job);
    }
    // The loop cannot notice segments missing from the end of the list; this comparison does.
    if (next != plan.frameCount)
        throw Error(name + ": the segments end at frame " + std::to_string(next) + ", the export has " +
                    std::to_string(plan.frameCount));
    return plan;
}

SegmentPlan LoadPlan(std::filesystem::path const& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error("cannot read " + file.string());
    std::ostringstream text;
    // An empty file leaves the text empty, which ParsePlan then refuses as not being JSON.
    text << in.rdbuf();
    SegmentPlan plan = ParsePlan(text.str(), file.string());
    // A path written relative (a plan edited by hand) is relative to the plan's folder, as a
    // composition's locations are to the composition's, not to where the join happens to run.
    auto place = [&](std::string& path) {
        // An empty path counts as relative, so without the first test a plan with no audio would
        // get its folder as the audio file and appear to have an audio job.
        if (!path.empty() && std::filesystem::path(path).is_relative())
            path = (file.parent_path() / path).lexically_normal().string();
    };
    place(plan.composition);
    place(plan.output);
    place(plan.audio);
    for (SegmentJob& job : plan.segments) place(job.file);
    return plan;
}

void SavePlan(SegmentPlan const& plan, std::filesystem::path const& file) {
    WriteTextFile(file.string(), PlanText(plan));
}

void CheckNotAPart(SegmentPlan const& plan, std::string const& output) {
    auto check = [&](std::string const& file, std::string const& name) {
        std::error_code error;
        // Compares the files themselves rather than their spelling, so links and differing paths
        // to one file are found. The overload with an error code returns false instead of throwing
        // when a file does not exist.
        if (std::filesystem::equivalent(file, output, error))
            throw Error("the output " + output + " is " + name + " of the plan (" + file + ")");
    };
    for (std::size_t i = 0; i < plan.segments.size(); ++i) check(plan.segments[i].file, SegmentName(plan, i));
    if (!plan.audio.empty()) check(plan.audio, "the audio");
}

// The index counts from 0, like the number in the file names MakeSegmentPlan gives, and must be
// below the number of segments because it is not checked here.
std::string SegmentName(SegmentPlan const& plan, std::size_t index) {
    SegmentJob const& job = plan.segments[index];
    return "segment " + std::to_string(index) + " (frames " + std::to_string(job.firstFrame) + ":" +
           std::to_string(job.endFrame) + ")";
}

}  // namespace vff
