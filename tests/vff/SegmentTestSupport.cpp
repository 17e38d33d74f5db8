/*
 * Builds the input the segmented-export tests share and judges their results. Two generated clips,
 * each picture carrying its source frame number as black and white blocks, are copied beside a
 * JSON composition; the vff tool renders that once as the reference. The comparison then reads
 * both exports back through ffprobe and ffmpeg: first frame times, then pictures, then audio
 * samples, then stream lengths. State passes between the steps only as files in the test's folder,
 * so the composition must be written before anything is exported.
 */
#include "SegmentTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ToolRunner.h"

namespace vff::test {
namespace {

// Pictures with their frame number in the top rows (scripts/make-test-media), a tone per clip.
std::string IndexedClip(std::string const& name, int fps, int toneHz, int sampleRate) {
    // The top 16 rows are 16 blocks of 20 columns, filling the 320 pixels; block k is white when
    // bit k of frame number N is set. Frame 5 has blocks 0 and 2 white (columns 0-19 and 40-59).
    // Drawn() reads this layout back, so the two must change together.
    return ToolMedia(name, "-f lavfi -i \"testsrc2=size=320x240:rate=" + std::to_string(fps) +
                               ":duration=4,format=gray,geq=lum='if(lt(Y\\,16)\\,255*mod(floor(N/pow(2\\,floor(X/20)))"
                               "\\,2)\\,lum(X\\,Y))'\" -f lavfi -i sine=frequency=" + std::to_string(toneHz) +
                               ":sample_rate=" + std::to_string(sampleRate) +
                               ":duration=4 -c:v libx264 -g 12 -bf 2 -pix_fmt yuv420p -c:a aac -shortest -f mp4");
}

// Times stay as ffprobe's text, so two exports are compared exactly, without rounding.
struct FrameInfo {
    std::string pts, duration;
    bool key = false;
};

std::vector<FrameInfo> VideoFrames(std::string const& path) {
    RunResult run = RunShell("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time,pkt_duration_time,key_frame "
                             "-of csv=p=0 " + Quote(path));
    std::vector<FrameInfo> frames;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string key, pts, duration;
        // The key flag comes first because ffprobe prints fields in its own order, not the order
        // requested. A line without all three fields is skipped, which then shows up as a wrong
        // frame count.
        if (!std::getline(fields, key, ',') || !std::getline(fields, pts, ',') || !std::getline(fields, duration, ','))
            continue;
        frames.push_back({pts, duration, key == "1"});
    }
    return frames;
}

std::vector<float> AllAudio(std::string const& path) {
    RunResult run = RunShell("ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0:a -f f32le -");
    // Interleaved samples of all channels; the division drops a trailing partial sample.
    std::vector<float> samples(run.out.size() / sizeof(float));
    std::memcpy(samples.data(), run.out.data(), samples.size() * sizeof(float));
    return samples;
}

// Samples the centre of each block, row 8 and column 20 * bit + 10, away from edges blurred by
// lossy coding. White at columns 10, 50 and 110 gives 1 + 4 + 32 = 37. The picture must be a whole
// gray frame kSegWidth wide.
int Drawn(std::string const& picture) {
    int index = 0;
    for (int bit = 0; bit < 16; ++bit)
        if (static_cast<unsigned char>(picture[8 * kSegWidth + 20 * bit + 10]) > 128) index |= 1 << bit;
    return index;
}

// Needs a non-empty `a` and a `b` at least as long.
double Psnr(std::string const& a, std::string const& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        double d = double(static_cast<unsigned char>(a[i])) - static_cast<unsigned char>(b[i]);
        sum += d * d;
    }
    double mse = sum / a.size();
    // Identical pictures would divide by zero, so they score 99. The 30 dB bound used below allows
    // a mean squared error of 65, about 8 gray levels.
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

double StreamDuration(std::string const& path, std::string const& stream) {
    std::string const duration = Probe(path, stream, "duration");
    if (duration != "N/A") return std::stod(duration);
    // Matroska keeps a stream's length only in its DURATION tag, HH:MM:SS.nnnnnnnnn.
    std::string const tag = RunShell("ffprobe -v error -select_streams " + stream +
                                     " -show_entries stream_tags=DURATION -of default=nw=1:nk=1 " + Quote(path)).out;
    int hours = 0, minutes = 0;
    double seconds = 0.0;
    EXPECT_EQ(std::sscanf(tag.c_str(), "%d:%d:%lf", &hours, &minutes, &seconds), 3) << path << ": " << tag;
    // "00:00:03.600000000" gives 3.6.
    return hours * 3600.0 + minutes * 60.0 + seconds;
}

}  // namespace

// A file that is missing or empty gives an empty string.
std::string ReadText(std::string const& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The clips differ in frame rate and sample rate, so one composition covers both re-timing and
// resampling.
std::string WriteSegmentComposition(std::string const& dir) {
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(IndexedClip("seg_a_320x240_25.mp4", 25, 440, 48000), dir + "/a.mp4",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(IndexedClip("seg_b_320x240_30.mp4", 30, 660, 44100), dir + "/b.mp4",
                               std::filesystem::copy_options::overwrite_existing);
    // Clip 1: 36 output frames of a 25 fps file (re-timed); clip 2 fades in over frames 36-66 and
    // out over 93-108.
    std::string const path = dir + "/composition.json";
    // Clip 1 gives 1.2 s * 30 = 36 frames and clip 2 gives 2.4 s * 30 = 72, together kSegFrames.
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // path is returned.
    std::ofstream(path) << R"({"output": {"width": 320, "height": 240, "frameRate": 30, "path": "out.mp4"},
 "clips": [{"location": "a.mp4", "start": 0.4, "end": 1.6},
           {"location": "b.mp4", "start": 0.5, "end": 2.9, "fadeIn": 1.0, "fadeOut": 0.5}]})";
    return path;
}

std::string SingleExport(std::string const& dir, std::string const& composition, std::string const& extension) {
    std::string const out = dir + "/single" + extension;
    // Reuse depends only on the file's existence, so a folder must keep to one composition.
    if (!std::filesystem::exists(out)) {
        RunResult run = RunVff({"--quiet", "export", composition, "-o", out});
        EXPECT_EQ(run.status, 0) << run.err;
    }
    return out;
}

void ExpectSameExport(std::string const& single, std::string const& segmented, std::vector<std::int64_t> const& joins,
                      double audioLengthTolerance) {
    std::vector<FrameInfo> const want = VideoFrames(single);
    std::vector<FrameInfo> const got = VideoFrames(segmented);
    ASSERT_EQ(want.size(), std::size_t(kSegFrames));
    // Equal counts are required before the loops below index both lists; each join must also be
    // below kSegFrames.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(got[i].pts, want[i].pts);
        EXPECT_EQ(got[i].duration, want[i].duration);
    }
    for (std::int64_t join : joins) EXPECT_TRUE(got[join].key) << "the join at frame " << join << " is no key frame";

    std::vector<std::string> const wantPictures = DecodeGrayFrames(single, kSegWidth, kSegHeight);
    std::vector<std::string> const gotPictures = DecodeGrayFrames(segmented, kSegWidth, kSegHeight);
    ASSERT_EQ(gotPictures.size(), wantPictures.size());
    for (std::size_t i = 0; i < wantPictures.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        // The same source picture at every index: nothing doubled or missing at a join.
        EXPECT_EQ(Drawn(gotPictures[i]), Drawn(wantPictures[i]));
        EXPECT_GT(Psnr(gotPictures[i], wantPictures[i]), 30.0);
    }

    std::vector<float> const wantAudio = AllAudio(single);
    std::vector<float> const gotAudio = AllAudio(segmented);
    // std::mismatch takes no end for its second range, so the sizes must match first.
    ASSERT_EQ(gotAudio.size(), wantAudio.size());
    // The single export encodes the same samples the audio job does, in the same blocks, so the
    // joined audio decodes to exactly its samples; the first difference names where it strays.
    auto const differ = std::mismatch(wantAudio.begin(), wantAudio.end(), gotAudio.begin());
    if (differ.first != wantAudio.end()) {
        // Samples are interleaved stereo at 48000 Hz: index 96000 is 96000 / 2 / 48000 = 1 s.
        std::size_t const at = differ.first - wantAudio.begin();
        ADD_FAILURE() << "the audio differs from sample " << at << " (" << at / 2 / 48000.0 << " s): " << *differ.first
                      << " in the single export, " << *differ.second << " joined";
    }
    double const frame = 1.0 / 30;
    EXPECT_NEAR(StreamDuration(segmented, "a:0"), StreamDuration(segmented, "v:0"), frame);
    EXPECT_NEAR(StreamDuration(segmented, "a:0"), StreamDuration(single, "a:0"), audioLengthTolerance);
}

// Segments 0:36, 36:72 and 72:108 give 36 and 72; a single segment gives an empty list.
std::vector<std::int64_t> PlanJoins(std::string const& planFile) {
    nlohmann::json plan = nlohmann::json::parse(ReadText(planFile));
    std::vector<std::int64_t> joins;
    for (std::size_t i = 1; i < plan["segments"].size(); ++i) joins.push_back(plan["segments"][i]["frames"][0]);
    return joins;
}

}  // namespace vff::test
