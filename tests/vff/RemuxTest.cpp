// vff remux end to end: H.264 without B-frames copied into MP4 and Matroska with every video
// and audio packet's bytes unchanged and every frame decodable; B-frame input refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "ToolRunner.h"
#include "support/TestMedia.h"

namespace vff::test {
namespace {

// The MD5 of every packet of one stream, as Annex B for H.264 so MP4 and Matroska compare.
std::string PacketHashes(std::string const& path, std::string const& stream) {
    std::string filter = stream == "v:0" ? " -bsf:v h264_mp4toannexb" : "";
    RunResult run = RunShell("ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0:" + stream + " -c copy" + filter +
                             " -f framemd5 - | grep -v '^#' | cut -d, -f6");
    return run.out;
}

TEST(VffRemux, CopiesEveryPacketUnchanged) {
    std::string dir = OutputDir("VffRemux.CopiesEveryPacketUnchanged");
    std::string input = MediaPath("h264_nobf.mp4");
    std::string frames = Probe(input, "v:0", "nb_read_frames");
    // MP4 and Matroska hold H.264 with length prefixes, MPEG-TS as Annex B: each way round. The
    // MPEG-TS muxer adds access unit delimiters and ADTS headers, so its packets differ.
    struct Copy {
        std::string from, to;
        bool sameBytes;
    } const copies[] = {{input, "copy.mp4", true},  {input, "copy.mkv", true},
                        {input, "copy.ts", false},  {dir + "/copy.mkv", "again.mp4", true},
                        {dir + "/copy.ts", "again.mkv", false}};
    for (Copy const& copy : copies) {
        SCOPED_TRACE(copy.to);
        std::string const& source = copy.from;
        std::string out = dir + "/" + copy.to;
        RunResult run = RunVff({"--quiet", "remux", source, "-o", out});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.rfind("wrote " + out + ": video h264 320x240 30 fps, audio aac 48000 Hz 2 ch; 3.", 0), 0u) << run.out;
        EXPECT_EQ(Probe(out, "v:0", "nb_read_frames"), frames);
        std::string video = PacketHashes(out, "v:0");
        EXPECT_EQ(std::count(video.begin(), video.end(), '\n'), std::stoi(frames));
        if (!copy.sameBytes) continue;
        EXPECT_EQ(video, PacketHashes(input, "v:0"));
        EXPECT_EQ(PacketHashes(out, "a:0"), PacketHashes(input, "a:0"));
    }
}

TEST(VffRemux, RefusesVideoThatReordersFrames) {
    std::string dir = OutputDir("VffRemux.RefusesVideoThatReordersFrames");
    std::string out = dir + "/out.mp4";
    std::string input = MediaPath("h264_aac.mp4");  // x264 with B-frames
    RunResult run = RunVff({"remux", input, "-o", out});
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.err, "vff: " + input + " has B-frames (its video reorders frames): remux copies only video without them\n");
    EXPECT_FALSE(std::filesystem::exists(out));
    RunResult vp9 = RunVff({"remux", MediaPath("vp9_opus.mkv"), "-o", out});
    EXPECT_EQ(vp9.err, "vff: remux copies H.264 video; " + MediaPath("vp9_opus.mkv") + " has vp9\n");
    EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace vff::test
