// vff probe through the built binary: the human text and the JSON on generated media.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ToolRunner.h"
#include "support/TestMedia.h"

namespace vff::test {
namespace {

TEST(VffProbe, HumanText) {
    RunResult run = RunVff({"probe", MediaPath("h264_aac.mp4"), MediaPath("mpeg2_mp2.ts"), MediaPath("audio_only.m4a")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    for (char const* expected : {
             "h264_aac.mp4: mov,mp4,m4a,3gp,3g2,mj2, 4.00 s, starts at 0.000 s\n"
             "  video: stream 0, h264, 320x240, yuv420p, 25 fps, time base 1/12800",
             "  audio: stream 1, aac, 48000 Hz, 2 channels (stereo), fltp",
             "mpeg2_mp2.ts: mpegts, 3.0",  // the duration, then where the container starts:
             "s, starts at 1.4",
             "  video: stream 0, mpeg2video, 320x240, yuv420p, 25 fps, time base 1/90000",
             "audio_only.m4a: mov,mp4,m4a,3gp,3g2,mj2, 3.00 s"})
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\nin:\n" << run.out;
    // A file without video says so by leaving the video line out.
    std::string audioOnly = run.out.substr(run.out.find("audio_only.m4a"));
    EXPECT_EQ(audioOnly.find("video:"), std::string::npos);
}

// The channel count and layout read as words: one channel, and a layout FFmpeg has no name for
// by its channels.
TEST(VffProbe, ChannelLayoutsInWords) {
    std::string const unnamed =
        ToolMedia("fl_fr_bl.wav", "-f lavfi -i sine=d=0.1 -af \"pan=FL+FR+BL|c0=c0|c1=0.5*c0|c2=0.25*c0\" -c:a pcm_s16le -f wav");
    struct Case {
        std::string path;
        char const* line;
    } const cases[] = {
        {MediaPath("mono44k.wav"), "  audio: stream 0, pcm_s16le, 44100 Hz, 1 channel (mono), s16"},
        {unnamed, "  audio: stream 0, pcm_s16le, 44100 Hz, 3 channels (FL+FR+BL), s16"},
    };
    for (Case const& c : cases) {
        RunResult run = RunVff({"probe", c.path});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(std::string(c.line) + ", "), std::string::npos) << run.out;
    }
}

TEST(VffProbe, JsonForMachines) {
    RunResult run = RunVff({"probe", "--json", MediaPath("video_only.mp4"), MediaPath("mono44k.wav")});
    ASSERT_EQ(run.status, 0) << run.err;
    nlohmann::json json = nlohmann::json::parse(run.out);
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0]["video"]["codec"], "h264");
    EXPECT_EQ(json[0]["video"]["width"], 320);
    EXPECT_EQ(json[0]["video"]["frameRate"], "25/1");
    EXPECT_TRUE(json[0]["audio"].is_null());
    EXPECT_NEAR(json[0]["duration"].get<double>(), 2.0, 0.05);
    EXPECT_TRUE(json[1]["video"].is_null());
    EXPECT_EQ(json[1]["audio"]["sampleRate"], 44100);
    EXPECT_EQ(json[1]["audio"]["channels"], 1);
    EXPECT_EQ(json[1]["audio"]["channelLayout"], "mono");
    EXPECT_EQ(json[1]["audio"]["sampleFormat"], "s16");
}

// Every stream is listed: the video and audio an export reads first, in the lines above, then
// the others in the file's order; the JSON lists them all in the file's order.
TEST(VffProbe, ListsEveryStream) {
    struct {
        std::string file;
        std::vector<std::string> lines;  // after the first line, in this order
    } const rows[] = {
        {MediaPath("two_video.mkv"),
         {"video: stream 0, h264, 320x240", "audio: stream 2, aac, 48000 Hz", "video: stream 1, mpeg4, 160x120"}},
        {MediaPath("two_audio.mkv"),
         {"video: stream 0, h264", "audio: stream 1, ac3, 48000 Hz", "audio: stream 2, aac, 44100 Hz"}},
        {MediaPath("h264_nobf_srt.mkv"), {"video: stream 0, h264", "audio: stream 1, aac", "subtitle: stream 2, subrip"}},
        {MediaPath("cover_art.mp4"), {"video: stream 0, h264", "audio: stream 1, aac", "video: stream 2, png, 64x48"}},
        // A QuickTime timecode track, which FFmpeg decodes nothing of: its tag and its time code.
        {ToolMedia("timecode.mov", "-f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -c:v libx264 "
                                   "-timecode 01:00:00:00"),
         {"video: stream 0, h264", "data: stream 1, tmcd, timecode 01:00:00:00"}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.file);
        RunResult run = RunVff({"probe", row.file});
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::string> lines;
        for (std::size_t at = run.out.find('\n'); at != std::string::npos && at + 1 < run.out.size();) {
            std::size_t end = run.out.find('\n', at + 1);
            lines.push_back(run.out.substr(at + 1, end - at - 1));
            at = end;
        }
        ASSERT_EQ(lines.size(), row.lines.size()) << run.out;
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("  " + row.lines[i], 0), 0u) << lines[i];
    }
    RunResult cover = RunVff({"probe", MediaPath("cover_art.mp4")});
    EXPECT_TRUE(cover.out.ends_with(", attached picture\n")) << cover.out;

    RunResult run = RunVff({"probe", "--json", MediaPath("two_video.mkv")});
    ASSERT_EQ(run.status, 0) << run.err;
    nlohmann::json const json = nlohmann::json::parse(run.out)[0];
    EXPECT_EQ(json["video"]["stream"], 0);
    EXPECT_EQ(json["audio"]["stream"], 2);
    nlohmann::json const& streams = json["streams"];
    ASSERT_EQ(streams.size(), 3u);
    char const* const types[] = {"video", "video", "audio"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(streams[i]["stream"], i);
        EXPECT_EQ(streams[i]["type"], types[i]);
    }
    EXPECT_EQ(streams[1]["codec"], "mpeg4");
    EXPECT_EQ(streams[1]["width"], 160);
    EXPECT_EQ(streams[1]["attachedPicture"], false);
    EXPECT_EQ(streams[2]["sampleRate"], 48000);
}

// The video line gives the colour description as the stream states it, "unknown" where it
// is silent; the JSON has the four fields.
TEST(VffProbe, ColourDescriptionOfTheVideoStream) {
    struct {
        char const* file;
        char const* text;
    } const rows[] = {
        {"colour_sd601.mp4", "colour smpte170m/smpte170m/smpte170m/tv\n"},
        {"colour_sd601_full.mp4", "colour smpte170m/smpte170m/smpte170m/pc\n"},
        {"colour_hd_untagged.mp4", "colour unknown/unknown/unknown/unknown\n"},
        {"colour_hdr_pq.mp4", "colour bt2020/smpte2084/bt2020nc/tv\n"},
    };
    for (auto const& row : rows) {
        RunResult run = RunVff({"probe", MediaPath(row.file)});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(row.text), std::string::npos) << row.text << "in:\n" << run.out;
    }
    RunResult run = RunVff({"probe", "--json", MediaPath("colour_hd709_10bit422.mkv")});
    ASSERT_EQ(run.status, 0) << run.err;
    nlohmann::json colour = nlohmann::json::parse(run.out)[0]["video"]["colour"];
    EXPECT_EQ(colour, nlohmann::json({{"primaries", "bt709"}, {"transfer", "bt709"}, {"matrix", "bt709"}, {"range", "tv"}}));
}

}  // namespace
}  // namespace vff::test
