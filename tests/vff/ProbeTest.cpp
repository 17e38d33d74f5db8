// vff probe through the built binary: the human text and the JSON on generated media.
#include <gtest/gtest.h>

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
