// Segmented export on one machine: vff plan, the segment and audio jobs of vff export, vff join
// and vff export --jobs, compared with the single export of the same composition, and the join's
// refusal of a plan whose jobs did not all succeed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "SegmentTestSupport.h"
#include "ToolRunner.h"
#include "support/TestMedia.h"

namespace vff::test {
namespace {

std::vector<std::string> Lines(std::string const& text) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

// Runs every job of a plan file as its own vff export; returns the failed jobs' stderr.
std::string RunPlanJobs(std::string const& composition, std::string const& planFile) {
    nlohmann::json plan = nlohmann::json::parse(ReadText(planFile));
    std::string errors;
    for (auto const& segment : plan["segments"]) {
        std::string frames = std::to_string(int(segment["frames"][0])) + ":" + std::to_string(int(segment["frames"][1]));
        RunResult run = RunVff({"--quiet", "export", composition, "--video-only", "--frames", frames, "-o", segment["file"]});
        if (run.status != 0) errors += run.err;
    }
    RunResult audio = RunVff({"--quiet", "export", composition, "--audio-only", "-o", plan["audio"]});
    if (audio.status != 0) errors += audio.err;
    return errors;
}

// Plans the composition in 3 segments into planFile and runs every job; returns what failed.
std::string PlanAndRunThreeSegments(std::string const& composition, std::string const& planFile) {
    RunResult planned = RunVff({"plan", composition, "--segments", "3", "-o", planFile});
    if (planned.status != 0) return planned.err.empty() ? "vff plan failed" : planned.err;
    return RunPlanJobs(composition, planFile);
}

bool NoFilesLike(std::string const& dir, std::string const& part) {
    for (auto const& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().find(part) != std::string::npos) return false;
    return true;
}

TEST(VffSegmented, JobsEqualTheSingleExport) {
    std::string const dir = OutputDir("VffSegmented.JobsEqualTheSingleExport");
    std::string const composition = WriteSegmentComposition(dir);
    std::string const single = SingleExport(dir, composition);
    // 3 segments join on the clip boundary (36) and in clip 2 (72); 7 inside the fade-in (60)
    // too. Three workers take the seven segments in turn. A composition named from its folder
    // by a relative path is the same export for the workers, which are given its full path.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::int64_t> joins;
        bool relative = false;
    } const cases[] = {{{"--jobs", "3"}, {36, 72}},
                       {{"--jobs", "3", "--segments", "7"}, {12, 24, 36, 60, 72, 84}},
                       {{"--jobs", "2"}, {36}, true}};
    for (Case const& c : cases) {
        std::string const out = dir + "/jobs-" + c.args.back() + ".mp4";
        SCOPED_TRACE(out);
        std::vector<std::string> args{"--quiet", "export", c.relative ? "composition.json" : composition, "-o", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult run = RunVff(args, c.relative ? "cd " + Quote(dir) + " &&" : "");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.rfind("wrote " + out + ": video h264 320x240 30 fps, audio aac 48000 Hz 2 ch; 3.60 s", 0), 0u)
            << run.out;
        ExpectSameExport(single, out, c.joins);
        EXPECT_TRUE(NoFilesLike(dir, ".vff-segments")) << "the segment files are left behind";
    }
}

// Matroska (times in milliseconds, no decode times, Vorbis whose priming makes the muxer shift
// the file) and MPEG-TS (90 kHz, MP2, a file shifted to non-negative times) join into what
// their own single export holds, the joins inside the fade-in and on the clip boundary.
TEST(VffSegmented, MatroskaAndMpegTsJoinToTheirSingleExport) {
    std::string const dir = OutputDir("VffSegmented.MatroskaAndMpegTsJoinToTheirSingleExport");
    std::string const composition = WriteSegmentComposition(dir);
    struct Case {
        std::string extension;
        // Matroska keeps no packet durations: the joined audio's last block lasts what its
        // demuxer derives, and the DURATION tag follows it (the samples are the same).
        double audioLengthTolerance;
    } const cases[] = {{".mkv", 0.005}, {".ts", 1e-6}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.extension);
        std::string const single = SingleExport(dir, composition, c.extension);
        std::string const out = dir + "/jobs" + c.extension;
        RunResult run = RunVff({"--quiet", "export", composition, "-o", out, "--jobs", "3", "--segments", "7"});
        ASSERT_EQ(run.status, 0) << run.err;
        ExpectSameExport(single, out, {12, 24, 36, 60, 72, 84}, c.audioLengthTolerance);
    }
}

TEST(VffSegmented, PlanJobsAndJoinEqualTheSingleExport) {
    std::string const dir = OutputDir("VffSegmented.PlanJobsAndJoinEqualTheSingleExport");
    std::string const composition = WriteSegmentComposition(dir);
    std::string const single = SingleExport(dir, composition);
    std::string const planFile = dir + "/plan.json";
    RunResult planned = RunVff({"plan", composition, "--segments", "7", "-o", planFile});
    ASSERT_EQ(planned.status, 0) << planned.err;
    EXPECT_EQ(planned.out, "wrote " + planFile + ": 7 segments of 108 frames and the audio\n");
    EXPECT_EQ(PlanJoins(planFile), (std::vector<std::int64_t>{12, 24, 36, 60, 72, 84}));
    EXPECT_EQ(RunPlanJobs(composition, planFile), "");
    std::string const out = dir + "/joined.mp4";
    RunResult joined = RunVff({"--quiet", "join", planFile, "-o", out});
    ASSERT_EQ(joined.status, 0) << joined.err;
    ExpectSameExport(single, out, PlanJoins(planFile));
    // The joined audio is the audio job's packets, unchanged.
    nlohmann::json plan = nlohmann::json::parse(ReadText(planFile));
    auto audioHashes = [](std::string const& file) {
        std::string text = RunShell("ffmpeg -nostdin -v error -i " + Quote(file) + " -map 0:a -c copy -f framemd5 -").out;
        return text.substr(text.find("\n0,"));  // past the header, which names no file but may differ
    };
    EXPECT_EQ(audioHashes(out), audioHashes(plan["audio"]));
}

// A plan edited to name its files relative to itself joins wherever the join runs.
TEST(VffSegmented, PlanPathsAreRelativeToThePlansFolder) {
    std::string const dir = OutputDir("VffSegmented.PlanPathsAreRelativeToThePlansFolder");
    std::string const composition = WriteSegmentComposition(dir);
    std::filesystem::create_directory(dir + "/plans");
    std::string const planFile = dir + "/plans/plan.json";
    ASSERT_EQ(PlanAndRunThreeSegments(composition, planFile), "");
    nlohmann::json plan = nlohmann::json::parse(ReadText(planFile));
    auto relative = [](nlohmann::json& path) { path = "./" + std::filesystem::path(std::string(path)).filename().string(); };
    for (auto& segment : plan["segments"]) relative(segment["file"]);
    relative(plan["audio"]);
    plan["composition"] = "../composition.json";
    plan["output"] = "joined.mp4";
    std::ofstream(planFile) << plan.dump();
    ASSERT_NE(std::filesystem::current_path(), std::filesystem::path(dir + "/plans"));
    RunResult run = RunVff({"--quiet", "join", planFile});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::filesystem::exists(dir + "/plans/joined.mp4"));
}

TEST(VffSegmented, RefusesWhatCannotBeJoined) {
    std::string const dir = OutputDir("VffSegmented.RefusesWhatCannotBeJoined");
    std::string const composition = WriteSegmentComposition(dir);
    RunResult run = RunVff({"plan", composition, "--segments", "10"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "vff: the export has 108 frames, at most 9 segments of whole key-frame intervals (12 frames), not 10\n");
    RunResult printed = RunVff({"plan", composition, "--segments", "9"});
    ASSERT_EQ(printed.status, 0) << printed.err;
    nlohmann::json plan = nlohmann::json::parse(printed.out);
    EXPECT_EQ(plan["segments"].size(), 9u);
    EXPECT_EQ(plan["keyFrameInterval"], 12);
    // AVI stores no presentation times, which the join re-times the pictures by.
    RunResult avi = RunVff({"--quiet", "export", composition, "-o", dir + "/out.avi", "--jobs", "2"});
    EXPECT_EQ(avi.status, 1);
    EXPECT_EQ(avi.err, "vff: a segmented export writes MP4, QuickTime, Matroska or MPEG-TS files (.mp4, .mov, .m4v, .mkv, "
                       ".ts), not " + dir + "/out.avi\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/out.avi"));
}

// The first picture of an MP4 segment turned into what an open-GOP encoder writes at a recovery
// point: a non-IDR slice (nal_unit_type 1, nal_ref_idc kept) behind a recovery point SEI, which
// FFmpeg's demuxer flags as a key frame as it would an IDR picture. x264's SEI in the first
// sample becomes a recovery point SEI of the same length (payload type 6, recovery_frame_cnt
// 0, exact_match 1, the rest filler); the samples start right after the mdat header, each NAL
// unit behind a 4-byte length.
void MakeFirstPictureARecoveryPoint(std::string const& file) {
    std::string data = ReadText(file);
    auto be32 = [&](std::size_t at) {
        std::size_t value = 0;
        for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(data[at + i]);
        return value;
    };
    std::size_t box = 0;
    while (box + 8 <= data.size() && data.compare(box + 4, 4, "mdat") != 0) box += be32(box);
    ASSERT_LT(box + 8, data.size()) << "no mdat box in " << file;
    bool sei = false;
    for (std::size_t at = box + 8; at + 5 < data.size(); at += 4 + be32(at)) {
        std::size_t const length = be32(at);
        char& header = data[at + 4];
        if ((header & 0x1f) == 6 && length > 8) {
            // The header, the payload type, the size (bytes of 255 and a rest), the payload and
            // the trailing bits fill the unit's length exactly.
            auto total = [](std::size_t payload) { return 4 + payload / 255 + payload; };
            std::size_t payload = length - 4;
            while (total(payload) > length) --payload;
            ASSERT_EQ(total(payload), length) << "no recovery point SEI has the length of x264's in " << file;
            std::string unit{char(6), char(6)};
            unit += std::string(payload / 255, char(255)) + char(payload % 255) + char(0xc0);
            unit += std::string(payload - 1, char(0xff)) + char(0x80);
            data.replace(at + 4, length, unit);
            sei = true;
        } else if ((header & 0x1f) == 5) {
            ASSERT_TRUE(sei) << "no SEI before the first IDR slice of " << file;
            header = static_cast<char>((header & 0xe0) | 1);
            std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
            return;
        }
    }
    FAIL() << "no IDR slice in the first sample of " << file;
}

// A job that did not succeed, or a file that is not the one its plan names (another range, a
// stale render from before an edit, a file of another tool), leaves the join refusing with one
// line naming the file, and no output file.
TEST(VffSegmented, JoinRefusesAPlanWhoseJobsFailed) {
    std::string const dir = OutputDir("VffSegmented.JoinRefusesAPlanWhoseJobsFailed");
    std::string const composition = WriteSegmentComposition(dir);
    std::string const planFile = dir + "/plan.json";
    ASSERT_EQ(PlanAndRunThreeSegments(composition, planFile), "");
    nlohmann::json const plan = nlohmann::json::parse(ReadText(planFile));
    std::string const planText = ReadText(planFile);
    std::string const compositionText = ReadText(composition);
    std::string const seg0 = plan["segments"][0]["file"];
    std::string const seg1 = plan["segments"][1]["file"];
    std::string const seg2 = plan["segments"][2]["file"];
    std::string const audio = plan["audio"];
    std::vector<std::string> const files{seg0, seg1, seg2, audio, audio + ".tally"};
    for (std::size_t i = 0; i < files.size(); ++i)
        std::filesystem::copy_file(files[i], dir + "/saved-" + std::to_string(i), std::filesystem::copy_options::overwrite_existing);
    // Runs a job of the composition after an edit that changes the export, then restores it.
    auto renderEdited = [&](std::vector<std::string> const& job) {
        std::string const from = "\"fadeIn\": 1.0";
        std::string edited = compositionText;
        edited.replace(edited.find(from), from.size(), "\"fadeIn\": 0.5");
        std::ofstream(composition) << edited;
        std::vector<std::string> args{"--quiet", "-y", "export", composition};
        args.insert(args.end(), job.begin(), job.end());
        RunResult run = RunVff(args);
        EXPECT_EQ(run.status, 0) << run.err;
        std::ofstream(composition) << compositionText;
    };
    std::string const cannot = "vff: cannot join " + planFile + ": ";

    struct Case {
        std::string name;
        std::function<void()> fault;
        std::string line;
    } const cases[] = {
        {"the input of segment 1 removed before its job ran",
         [&] {
             std::filesystem::remove(seg1);
             std::filesystem::rename(dir + "/b.mp4", dir + "/b.away");
             RunResult failed = RunVff({"--quiet", "export", composition, "--video-only", "--frames", "36:72", "-o", seg1});
             EXPECT_EQ(failed.status, 1);
             std::filesystem::rename(dir + "/b.away", dir + "/b.mp4");
         },
         cannot + "segment 1 (frames 36:72) is missing: " + seg1 + "\n"},
        {"the worker of segment 1 killed while it wrote",
         [&] { std::filesystem::resize_file(seg1, std::filesystem::file_size(seg1) / 2); },
         cannot + "segment 1 (frames 36:72) is incomplete: "},
        {"segment 2 from another range",
         [&] {
             RunResult run = RunVff({"--quiet", "-y", "export", composition, "--video-only", "--frames", "72:96", "-o", seg2});
             EXPECT_EQ(run.status, 0) << run.err;
         },
         cannot + "segment 2 (frames 72:108) holds frames 72:96 (" + seg2 + ")\n"},
        {"segments 0 and 1 swapped (both 36 frames)",
         [&] {
             std::filesystem::rename(seg0, dir + "/swap");
             std::filesystem::rename(seg1, seg0);
             std::filesystem::rename(dir + "/swap", seg1);
         },
         cannot + "segment 0 (frames 0:36) holds frames 36:72 (" + seg0 + ")\n"},
        {"segment 1 rendered again after the composition was edited",
         [&] { renderEdited({"--video-only", "--frames", "36:72", "-o", seg1}); },
         cannot + "segment 1 (frames 36:72) was rendered for another export: the composition, its settings or an input "
                  "changed since the plan (" + seg1 + ")\n"},
        {"the audio rendered again after the composition was edited",
         [&] { renderEdited({"--audio-only", "-o", audio}); },
         cannot + "the audio was rendered for another export: the composition, its settings or an input changed since "
                  "the plan (" + audio + ")\n"},
        {"segment 1 copied by another tool, without its identity",
         [&] {
             std::string const copy = dir + "/copy.mp4";
             ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i " + Quote(seg1) + " -map_metadata -1 -c copy " + Quote(copy)).status, 0);
             std::filesystem::rename(copy, seg1);
         },
         cannot + "segment 1 (frames 36:72) carries no part identity: it was not written by a job of a segmented export (" +
             seg1 + ")\n"},
        {"segment 1 opening with a recovery point, a key picture that is not IDR", [&] { MakeFirstPictureARecoveryPoint(seg1); },
         cannot + "segment 1 (frames 36:72) does not start with an IDR picture (" + seg1 + ")\n"},
        {"the plan's frame rate edited",
         [&] {
             nlohmann::json edited = plan;
             edited["frameRate"] = {1, 1000000};
             std::ofstream(planFile) << edited.dump();
         },
         cannot + "segment 0 (frames 0:36) has 30 frames per second, the plan 1/1000000 (" + seg0 + ")\n"},
    };
    std::string const out = dir + "/joined.mp4";
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t i = 0; i < files.size(); ++i)
            std::filesystem::copy_file(dir + "/saved-" + std::to_string(i), files[i], std::filesystem::copy_options::overwrite_existing);
        std::ofstream(planFile) << planText;
        std::filesystem::remove(out);  // a case that failed must not fail the next
        c.fault();
        RunResult run = RunVff({"--quiet", "join", planFile, "-o", out});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.rfind(c.line, 0), 0u) << run.err;
        EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_TRUE(NoFilesLike(dir, ".vff-partial"));
    }
    // The files as their jobs wrote them join.
    for (std::size_t i = 0; i < files.size(); ++i)
        std::filesystem::copy_file(dir + "/saved-" + std::to_string(i), files[i], std::filesystem::copy_options::overwrite_existing);
    std::ofstream(planFile) << planText;
    RunResult run = RunVff({"--quiet", "join", planFile, "-o", out});
    EXPECT_EQ(run.status, 0) << run.err;
}

// The join never writes over a file it reads (an input of the composition, a part of the plan,
// also through a link), even with -y, and writes only into the container its parts are in: MP4's
// AAC in MPEG-TS would play its priming, Matroska's Vorbis would be a data stream there.
TEST(VffSegmented, JoinRefusesAnOutputItReadsOrOfAnotherContainer) {
    std::string const dir = OutputDir("VffSegmented.JoinRefusesAnOutputItReadsOrOfAnotherContainer");
    std::string const composition = WriteSegmentComposition(dir);
    std::string const planFile = dir + "/plan.json";
    ASSERT_EQ(PlanAndRunThreeSegments(composition, planFile), "");
    nlohmann::json const plan = nlohmann::json::parse(ReadText(planFile));
    std::string const seg1 = plan["segments"][1]["file"];
    std::string const seg0 = plan["segments"][0]["file"];
    std::filesystem::create_symlink(seg1, dir + "/link.mp4");
    std::string const cannot = "vff: cannot join " + planFile + ": ";
    struct Case {
        std::string output;
        std::string line;
    } const cases[] = {
        {dir + "/b.mp4", cannot + "the output " + dir + "/b.mp4 is also the input of clips[1]\n"},
        {seg1, cannot + "the output " + seg1 + " is segment 1 (frames 36:72) of the plan (" + seg1 + ")\n"},
        {dir + "/link.mp4", cannot + "the output " + dir + "/link.mp4 is segment 1 (frames 36:72) of the plan (" + seg1 + ")\n"},
        {plan["audio"], cannot + "the output " + std::string(plan["audio"]) + " is the audio of the plan (" +
                            std::string(plan["audio"]) + ")\n"},
        {dir + "/out.ts", cannot + "segment 0 (frames 0:36) is in MP4/QuickTime, the output " + dir +
                              "/out.ts in MPEG-TS: a segmented export is joined into the container its jobs wrote (" + seg0 + ")\n"},
        {dir + "/out.mkv", cannot + "segment 0 (frames 0:36) is in MP4/QuickTime, the output " + dir +
                               "/out.mkv in Matroska: a segmented export is joined into the container its jobs wrote (" + seg0 +
                               ")\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.output);
        bool const existed = std::filesystem::exists(c.output);
        std::string const before = existed ? ReadText(c.output) : "";
        RunResult run = RunVff({"--quiet", "-y", "join", planFile, "-o", c.output});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.line);
        EXPECT_EQ(std::filesystem::exists(c.output), existed);
        if (existed) {
            EXPECT_TRUE(ReadText(c.output) == before);
        }
    }
    // The parts as they were join into MP4's family.
    for (std::string const extension : {".mov", ".m4v"}) {
        RunResult run = RunVff({"--quiet", "join", planFile, "-o", dir + "/out" + extension});
        EXPECT_EQ(run.status, 0) << run.err;
    }
}

// A plan edited by hand so that it agrees with itself (a segment left out with the frame count
// and duration, the audio set to null) names files whose identities all match: the join holds
// the plan to the export of its composition, and refuses one that does not cover it.
TEST(VffSegmented, JoinRefusesAPlanThatLeavesOutPartOfItsExport) {
    std::string const dir = OutputDir("VffSegmented.JoinRefusesAPlanThatLeavesOutPartOfItsExport");
    std::string const composition = WriteSegmentComposition(dir);
    std::string const planFile = dir + "/plan.json";
    ASSERT_EQ(PlanAndRunThreeSegments(composition, planFile), "");
    nlohmann::json const saved = nlohmann::json::parse(ReadText(planFile));
    std::string const compositionText = ReadText(composition);
    std::string const of = "the export of " + composition;
    struct Case {
        std::string name;
        std::function<void(nlohmann::json&)> edit;
        std::string line;
    } const cases[] = {
        {"the last segment left out, and its frames and seconds",
         [](nlohmann::json& plan) {
             plan["segments"].erase(2);
             plan["frameCount"] = 72;
             plan["duration"] = 2.4;
         },
         "the plan covers frames 0:72, " + of + " has 108"},
        {"the audio left out", [](nlohmann::json& plan) { plan["audio"] = nullptr; }, "the plan has no audio job, " + of + " has audio"},
        {"the duration shortened", [](nlohmann::json& plan) { plan["duration"] = 1.5; }, "the plan lasts 1.5 s, " + of + " 3.6 s"},
        {"the composition edited after its jobs ran",
         [&](nlohmann::json&) {
             std::string edited = compositionText;
             edited.replace(edited.find("\"fadeIn\": 1.0"), 13, "\"fadeIn\": 0.5");
             std::ofstream(composition) << edited;
         },
         "the plan was made for another export: the composition, its settings or an input changed since (" + composition + ")"},
    };
    std::string const out = dir + "/joined.mp4";
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json plan = saved;
        c.edit(plan);
        std::ofstream(planFile) << plan.dump();
        RunResult run = RunVff({"--quiet", "join", planFile, "-o", out});
        std::ofstream(composition) << compositionText;
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "vff: cannot join " + planFile + ": " + c.line + "\n");
        EXPECT_FALSE(std::filesystem::exists(out));
        std::filesystem::remove(out);  // a case that failed must not fail the next
    }
    std::ofstream(planFile) << saved.dump();
    RunResult run = RunVff({"--quiet", "join", planFile, "-o", out});
    EXPECT_EQ(run.status, 0) << run.err;
}

TEST(VffSegmented, JoinRefusesSegmentsOutOfOrder) {
    std::string const dir = OutputDir("VffSegmented.JoinRefusesSegmentsOutOfOrder");
    std::string const composition = WriteSegmentComposition(dir);
    std::string const planFile = dir + "/plan.json";
    ASSERT_EQ(RunVff({"plan", composition, "--segments", "3", "-o", planFile}).status, 0);
    nlohmann::json plan = nlohmann::json::parse(ReadText(planFile));
    std::swap(plan["segments"][0], plan["segments"][1]);
    std::ofstream(planFile) << plan.dump();
    RunResult run = RunVff({"--quiet", "join", planFile, "-o", dir + "/joined.mp4"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "vff: " + planFile + ": segments[0] is out of order: frames 36:72 where frame 0 comes next\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/joined.mp4"));
}

// Frame numbers of an edited plan that are not JSON integers in range are refused by name, not
// cut (0.7 read as 0) or overflowed (1e30).
TEST(VffSegmented, JoinRefusesFrameNumbersThatAreNotIntegers) {
    std::string const dir = OutputDir("VffSegmented.JoinRefusesFrameNumbersThatAreNotIntegers");
    std::string const composition = WriteSegmentComposition(dir);
    std::string const planFile = dir + "/plan.json";
    ASSERT_EQ(RunVff({"plan", composition, "--segments", "3", "-o", planFile}).status, 0);
    nlohmann::json const saved = nlohmann::json::parse(ReadText(planFile));
    struct Case {
        char const* pointer;
        nlohmann::json value;
        std::string line;
    };
    std::vector<Case> const cases = {
        {"/segments/2/frames/1", 1e30, "segments[2]: frames: not a frame number: 1e+30"},
        {"/segments/0/frames/0", 0.7, "segments[0]: frames: not a frame number: 0.7"},
        {"/segments/1/frames/0", -36, "segments[1]: frames: not a frame number: -36"},
        {"/frameCount", 18446744073709551615u, "frameCount: not a frame number: 18446744073709551615"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.pointer);
        nlohmann::json plan = saved;
        plan[nlohmann::json::json_pointer(c.pointer)] = c.value;
        std::ofstream(planFile) << plan.dump();
        RunResult run = RunVff({"--quiet", "join", planFile, "-o", dir + "/joined.mp4"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "vff: " + planFile + ": " + c.line + "\n");
        EXPECT_FALSE(std::filesystem::exists(dir + "/joined.mp4"));
    }
}

// Rewrites a plan file to the segments between `cuts` (the first 0, the last the frame count),
// their files and the audio's in the container of `extension`: a plan made by hand. The jobs'
// identities do not depend on the file names, so the plan's digest stays.
void CutPlan(std::string const& planFile, std::vector<std::int64_t> const& cuts,
             std::string const& extension) {
    nlohmann::json plan = nlohmann::json::parse(ReadText(planFile));
    std::string const stem = planFile.substr(0, planFile.rfind('.'));
    plan["segments"] = nlohmann::json::array();
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i)
        plan["segments"].push_back(
            {{"frames", {cuts[i], cuts[i + 1]}}, {"file", stem + ".cut-" + std::to_string(i) + extension}});
    plan["audio"] = stem + ".audio" + extension;
    std::ofstream(planFile) << plan.dump();
}

// Segments of one or two pictures (fewer than the encoder's reorder delay: their decode times
// do not lie before their pictures) at the first and the last frame and beside the clip boundary
// join into the single export.
TEST(VffSegmented, SegmentsOfSinglePicturesJoinToTheSingleExport) {
    std::string const dir = OutputDir("VffSegmented.SegmentsOfSinglePicturesJoinToTheSingleExport");
    std::string const composition = WriteSegmentComposition(dir);
    std::vector<std::int64_t> const cuts{0, 1, 2, 36, 37, 107, kSegFrames};
    for (std::string const extension : {".mp4", ".ts"}) {
        SCOPED_TRACE(extension);
        std::string const planFile = dir + "/plan" + extension + ".json";
        ASSERT_EQ(RunVff({"plan", composition, "--segments", "3", "-o", planFile}).status, 0);
        CutPlan(planFile, cuts, extension);
        ASSERT_EQ(RunPlanJobs(composition, planFile), "");
        std::string const out = dir + "/joined" + extension;
        RunResult joined = RunVff({"--quiet", "join", planFile, "-o", out});
        ASSERT_EQ(joined.status, 0) << joined.err;
        ExpectSameExport(SingleExport(dir, composition, extension), out, PlanJoins(planFile));
    }
}

// MPEG-TS stores no length for a video packet: a segment cut short inside its last picture
// still holds every packet, the last one damaged. The join refuses it.
TEST(VffSegmented, JoinRefusesAnMpegTsSegmentCutShort) {
    std::string const dir = OutputDir("VffSegmented.JoinRefusesAnMpegTsSegmentCutShort");
    std::string const composition = WriteSegmentComposition(dir);
    std::string const planFile = dir + "/plan.json";
    ASSERT_EQ(RunVff({"plan", composition, "--segments", "3", "-o", planFile}).status, 0);
    CutPlan(planFile, {0, 36, 72, kSegFrames}, ".ts");
    ASSERT_EQ(RunPlanJobs(composition, planFile), "");
    std::string const seg1 = nlohmann::json::parse(ReadText(planFile))["segments"][1]["file"];
    std::filesystem::copy_file(seg1, dir + "/saved.ts");
    std::string const out = dir + "/joined.ts";
    for (std::uintmax_t const cut : {1, 1000}) {
        SCOPED_TRACE(cut);
        std::filesystem::remove(out);  // a case that failed must not fail the next
        std::filesystem::copy_file(dir + "/saved.ts", seg1,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::resize_file(seg1, std::filesystem::file_size(seg1) - cut);
        RunResult run = RunVff({"--quiet", "join", planFile, "-o", out});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "vff: cannot join " + planFile +
                               ": segment 1 (frames 36:72) is incomplete: its last pictures do not "
                               "decode (cut short or damaged) in " +
                               seg1 + "\n");
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_TRUE(NoFilesLike(dir, ".vff-partial"));
    }
    std::filesystem::copy_file(dir + "/saved.ts", seg1, std::filesystem::copy_options::overwrite_existing);
    RunResult run = RunVff({"--quiet", "join", planFile, "-o", out});
    EXPECT_EQ(run.status, 0) << run.err;
}

// A Matroska or MPEG-TS audio part cut at its end still reads, without its last packets, and
// within the slack a track's end has (MP2 in MPEG-TS ends its priming before the time line):
// the audio job's tally tells it from the file the job wrote.
TEST(VffSegmented, JoinRefusesAnAudioPartCutShort) {
    std::string const dir = OutputDir("VffSegmented.JoinRefusesAnAudioPartCutShort");
    std::string const composition = WriteSegmentComposition(dir);
    for (std::string const extension : {".mkv", ".ts"}) {
        SCOPED_TRACE(extension);
        std::string const planFile = dir + "/plan" + extension + ".json";
        ASSERT_EQ(RunVff({"plan", composition, "--segments", "3", "-o", planFile}).status, 0);
        CutPlan(planFile, {0, kSegFrames}, extension);
        ASSERT_EQ(RunPlanJobs(composition, planFile), "");
        std::string const audio = nlohmann::json::parse(ReadText(planFile))["audio"];
        std::string const tally = audio + ".tally";
        std::filesystem::copy_file(audio, dir + "/saved", std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(tally, dir + "/saved.tally", std::filesystem::copy_options::overwrite_existing);
        std::string const incomplete = "vff: cannot join " + planFile + ": the audio (" + audio + ") is incomplete: ";
        struct Case {
            std::string name;
            std::function<void()> fault;
            std::string line;  // the start of the one line
        } const cases[] = {
            {"cut by 100 bytes", [&] { std::filesystem::resize_file(audio, std::filesystem::file_size(audio) - 100); },
             incomplete + "it holds "},
            {"its tally missing", [&] { std::filesystem::remove(tally); },
             incomplete + "its job did not finish (" + tally + " is missing)\n"},
        };
        std::string const out = dir + "/joined" + extension;
        for (Case const& c : cases) {
            SCOPED_TRACE(c.name);
            std::filesystem::copy_file(dir + "/saved", audio, std::filesystem::copy_options::overwrite_existing);
            std::filesystem::copy_file(dir + "/saved.tally", tally, std::filesystem::copy_options::overwrite_existing);
            std::filesystem::remove(out);  // a case that failed must not fail the next
            c.fault();
            RunResult run = RunVff({"--quiet", "join", planFile, "-o", out});
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err.rfind(c.line, 0), 0u) << run.err;
            EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
            EXPECT_FALSE(std::filesystem::exists(out));
        }
        std::filesystem::copy_file(dir + "/saved", audio, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(dir + "/saved.tally", tally, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(out);
        RunResult run = RunVff({"--quiet", "join", planFile, "-o", out});
        EXPECT_EQ(run.status, 0) << run.err;
    }
}

// The shell commands that start vff export --jobs 2 of a slow composition written into `dir`
// (large pictures at the slowest quality on one thread: each worker runs long enough to be
// killed) into `out`, in the background as $parent, and wait for its workers ($workers).
std::string StartSlowExport(std::string const& dir, std::string const& out) {
    std::string const composition = dir + "/slow.json";
    std::ofstream(composition) << R"({"output": {"width": 1280, "height": 720, "frameRate": 30, "quality": "best"},
 "clips": [{"location": "b.mp4", "start": 0, "end": 4}]})";
    return Quote(VFF_BINARY) + " --quiet export " + Quote(composition) + " -o " + Quote(out) +
           " --jobs 2 --threads 1 & parent=$!; "
           "for i in $(seq 200); do workers=$(pgrep -P $parent -d ' ' -f -- --video-only); "
           "[ -n \"$workers\" ] && break; sleep 0.05; done; sleep 0.3; ";
}

// A worker killed during vff export --jobs fails the export with one line and leaves nothing.
TEST(VffSegmented, KilledWorkerFailsTheExport) {
    std::string const dir = OutputDir("VffSegmented.KilledWorkerFailsTheExport");
    WriteSegmentComposition(dir);
    std::string const out = dir + "/out.mp4";
    RunResult run = RunShell(StartSlowExport(dir, out) + "kill -KILL ${workers%% *}; wait $parent; echo \"status $?\"");
    EXPECT_NE(run.out.find("status 1"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.err.find(" failed: its worker was killed by signal 9"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.rfind("vff: export to " + out + " failed: segment ", 0), 0u) << run.err;
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_TRUE(NoFilesLike(dir, ".vff-segments"));
}

// An export killed outright (SIGKILL: it cannot stop its workers or remove its folder) takes
// its workers with it, and the next export to that output removes the folder it left.
TEST(VffSegmented, ExportKilledOutrightLeavesNoWorkerAndTheNextRemovesItsParts) {
    std::string const dir = OutputDir("VffSegmented.ExportKilledOutrightLeavesNoWorkerAndTheNextRemovesItsParts");
    std::string const quick = WriteSegmentComposition(dir);
    std::string const out = dir + "/out.mp4";
    RunResult run = RunShell(StartSlowExport(dir, out) +
                             "kill -KILL $parent; wait $parent; "
                             "alive() { for w in $workers; do kill -0 $w 2>/dev/null && return 0; done; return 1; }; "
                             "for i in $(seq 100); do alive || break; sleep 0.05; done; "
                             "alive && echo 'workers run on'; echo \"workers $workers\"");
    EXPECT_EQ(run.out.find("workers run on"), std::string::npos) << run.out;
    EXPECT_TRUE(std::regex_search(run.out, std::regex("workers [0-9]"))) << run.out;
    EXPECT_FALSE(NoFilesLike(dir, ".vff-segments"));
    EXPECT_FALSE(std::filesystem::exists(out));

    RunResult next = RunVff({"--quiet", "export", quick, "-o", out, "--jobs", "2"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(NoFilesLike(dir, ".vff-segments"));
}

}  // namespace
}  // namespace vff::test
