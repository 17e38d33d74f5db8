// vff remux end to end: every stream of every input either arrives whole in every target (each
// packet's bytes, each decoded picture) or the remux is refused with one line naming the stream;
// H.264 with B-frames is refused; the --no-* flags leave kinds out on request.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include "ToolRunner.h"
#include "support/HttpServer.h"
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
    EXPECT_EQ(run.err, "vff: " + input + " has B-frames (its video reorders frames): remux copies only H.264 video without them\n");
    EXPECT_FALSE(std::filesystem::exists(out));
}

// One stream of a file as the ffmpeg CLI reads it: enough to tell that a remux copied all of it.
struct StreamRead {
    std::string kind, codec;
    std::string packets;   // the MD5 of each packet's payload, one a line
    std::string decoded;   // video: the MD5 of each decoded picture; audio: the decoded frame count
};

// Packets compare in the form in which the muxers' own changes vanish: H.264 and HEVC as Annex B
// without access unit delimiters, AAC without ADTS headers (MPEG-TS adds both). HEVC also without
// its parameter sets: hevc_mp4toannexb puts those of the extradata in front of the first key
// frame even when the packet carries them already (an MPEG-TS source's do); the decoded
// pictures compare what they say.
std::string CanonicalFilter(std::string const& codec) {
    if (codec == "h264") return " -bsf h264_mp4toannexb,filter_units=remove_types=9";
    if (codec == "hevc") return " -bsf hevc_mp4toannexb,filter_units=remove_types=32-35";
    if (codec == "aac") return " -bsf aac_adtstoasc";
    return "";
}

std::string Md5s(std::string const& path, std::string const& stream, std::string const& options) {
    return RunShell("ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0:" + stream + options +
                    " -f framemd5 - | grep -v '^#' | cut -d, -f6")
        .out;
}

// MP4 files MPEG audio layers 2 and 3 under one object type, and its demuxer names both mp3.
std::string CodecOf(std::string const& name) { return name == "mp3" ? "mp2" : name; }

// The streams ordered by kind (audio before video), each kind in file order: the H.264 path
// writes the audio streams first. Frames are counted with the decoders keeping the encoder delay
// an MP4 edit list trims: MPEG-TS cannot trim it, so its copy decodes one AAC frame more.
std::vector<StreamRead> ReadStreams(std::string const& path) {
    RunResult probe = RunShell("ffprobe -v error -flags2 +skip_manual -count_frames -show_entries "
                               "stream=index,codec_type,codec_name,nb_read_frames -of json " + Quote(path));
    nlohmann::json const read = nlohmann::json::parse(probe.out);
    std::vector<StreamRead> streams;
    for (auto const& entry : read.at("streams")) {
        StreamRead stream{entry.at("codec_type"), CodecOf(entry.at("codec_name")), "", ""};
        std::string index = std::to_string(entry.at("index").get<int>());
        stream.packets = Md5s(path, index, " -c copy" + CanonicalFilter(stream.codec));
        stream.decoded = stream.kind == "video" ? Md5s(path, index, "") : entry.value("nb_read_frames", "");
        streams.push_back(stream);
    }
    std::stable_sort(streams.begin(), streams.end(), [](auto const& a, auto const& b) { return a.kind < b.kind; });
    return streams;
}

// Every stream arrived whole: same kind and codec, every packet's payload, every decoded picture
// (for audio the decoded frame count).
void ExpectSameStreams(std::vector<StreamRead> const& written, std::vector<StreamRead> const& expected) {
    ASSERT_EQ(written.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].kind + " " + expected[i].codec);
        EXPECT_EQ(written[i].kind, expected[i].kind);
        EXPECT_EQ(written[i].codec, expected[i].codec);
        EXPECT_FALSE(expected[i].packets.empty());
        EXPECT_EQ(written[i].packets, expected[i].packets);
        EXPECT_EQ(written[i].decoded, expected[i].decoded);
    }
}

// An input and, by target, what it cannot hold; it is copied into every other target.
struct Row {
    char const* input;
    std::map<std::string, std::string> refused;
};

class VffRemuxTable : public testing::TestWithParam<Row> {};

TEST_P(VffRemuxTable, CopiesEveryStreamOrRefuses) {
    Row const& row = GetParam();
    std::string input = MediaPath(row.input);
    std::string dir = OutputDir(std::string("VffRemuxTable.") + row.input);
    std::vector<StreamRead> const expected = ReadStreams(input);
    ASSERT_GE(expected.size(), 2u);
    for (std::string target : {"mp4", "ts", "mkv", "mov", "avi", "webm"}) {
        SCOPED_TRACE(std::string(row.input) + " -> " + target);
        std::string out = dir + "/out." + target;
        RunResult run = RunVff({"--quiet", "remux", input, "-o", out});
        auto refusal = row.refused.find(target);
        if (refusal != row.refused.end()) {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "vff: " + refusal->second + " of " + input + "\n");
            EXPECT_EQ(run.out, "");
            EXPECT_FALSE(std::filesystem::exists(out));
            continue;
        }
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        ExpectSameStreams(ReadStreams(out), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, VffRemuxTable,
    testing::Values(Row{"h264_nobf_opus.mkv",  // two audio tracks
                        {{"mov", "mov cannot hold the opus audio"},
                         {"avi", "avi cannot hold the opus audio"},
                         {"webm", "webm cannot hold the h264 video"}}},
                    Row{"h264_nobf_pcm.mov",
                        {{"mp4", "mp4 cannot hold the pcm_s16le audio"},
                         {"ts", "mpegts cannot hold the pcm_s16le audio"},
                         {"webm", "webm cannot hold the h264 video"}}},
                    Row{"h264_nobf.mp4", {{"webm", "webm cannot hold the h264 video"}}},
                    Row{"hevc_aac.mp4",  // B-frames
                        {{"avi", "avi cannot hold the hevc video"}, {"webm", "webm cannot hold the hevc video"}}},
                    Row{"hevc_aac.ts",  // Annex B with B-frames
                        {{"avi", "avi cannot hold the hevc video"}, {"webm", "webm cannot hold the hevc video"}}},
                    Row{"vp9_opus.mkv",
                        {{"ts", "mpegts cannot hold the vp9 video"},
                         {"mov", "mov cannot hold the vp9 video"},
                         {"avi", "avi cannot hold the opus audio"}}},
                    Row{"mpeg2_mp2.mp4", {{"webm", "webm cannot hold the mpeg2video video"}}}));

// The flags leave a kind out; without them the same input is refused with a line naming it.
TEST(VffRemux, LeavesOutOnlyWhatWasAskedFor) {
    std::string dir = OutputDir("VffRemux.LeavesOutOnlyWhatWasAskedFor");
    struct Case {
        char const* input;
        std::vector<std::string> flags;
        char const* target;
        std::string refusal;  // empty: written
        char const* streams;  // the output's codecs, in file order
    } const cases[] = {
        {"h264_nobf_pcm.mov", {}, "mp4", "mp4 cannot hold the pcm_s16le audio of ", ""},
        {"h264_nobf_pcm.mov", {"--no-audio"}, "mp4", "", "h264,"},
        {"vp9_opus.mkv", {"--no-audio"}, "avi", "", "vp9,"},
        {"h264_nobf_srt.mkv", {}, "mkv",
         "remux copies H.264 video with audio only; {} also has the subrip subtitle stream 2 (--no-subtitles leaves it out)", ""},
        {"h264_nobf_srt.mkv", {"--no-subtitles"}, "mkv", "", "aac,h264,"},
        {"h264_nobf_srt.mkv", {"--no-subtitles", "--no-audio"}, "mp4", "", "h264,"},
        {"h264_nobf_cover.mp4", {}, "mkv",
         "remux copies H.264 video with audio only; {} also has the mjpeg attached picture stream 2 (--no-data leaves it out)", ""},
        {"h264_nobf_cover.mp4", {"--no-data"}, "mkv", "", "aac,h264,"},
        {"h264_nobf_empty_audio.mkv", {}, "mp4",
         "mp4 keeps no stream without packets, and the aac audio stream 1 of {} has none (--no-audio leaves it out)", ""},
        {"h264_nobf_empty_audio.mkv", {}, "mkv", "", "aac,h264,"},
    };
    for (Case const& c : cases) {
        std::string input = MediaPath(c.input);
        std::string out = dir + "/out." + c.target;
        SCOPED_TRACE(std::string(c.input) + " -> " + out);
        std::vector<std::string> args{"--quiet", "remux", input, "-o", out};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        RunResult run = RunVff(args);
        if (!c.refusal.empty()) {
            std::string line = c.refusal;
            if (auto at = line.find("{}"); at != std::string::npos) line.replace(at, 2, input);
            else line += input;
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "vff: " + line + "\n");
            EXPECT_FALSE(std::filesystem::exists(out));
            continue;
        }
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(RunShell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + Quote(out) +
                           " | tr '\\n' ,").out,
                  c.streams);
        std::filesystem::remove(out);
    }
}

// The H.264 writer starts the video at 0: a video that began after the audio still begins that
// much after it (within an AAC frame of encoder delay, which MP4 hides and the others keep).
TEST(VffRemux, KeepsWhereTheVideoBeginsAgainstTheAudio) {
    std::string dir = OutputDir("VffRemux.KeepsWhereTheVideoBeginsAgainstTheAudio");
    auto lead = [](std::string const& path) {
        return std::stod(Probe(path, "v:0", "start_time")) - std::stod(Probe(path, "a:0", "start_time"));
    };
    std::string input = MediaPath("h264_nobf_late.mp4");
    double const expected = lead(input);
    ASSERT_GT(expected, 0.4);
    for (std::string target : {"mp4", "mkv", "ts", "mov"}) {
        std::string out = dir + "/out." + target;
        RunResult run = RunVff({"--quiet", "remux", input, "-o", out});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NEAR(lead(out), expected, 0.03) << target;
    }
}

// A server that stops sending mid-copy (every connection, resumed ones too, ends at byte
// 30000): the line says why the read ended.
TEST(VffRemux, NamesWhyAStalledInputEnded) {
    HttpServer server(MediaPath(""));
    server.SetFault(HttpServer::Fault_t::DropAlways, 30000);
    std::string url = server.Url("h264_nobf_opus.mkv");
    std::string out = OutputDir("VffRemux.NamesWhyAStalledInputEnded") + "/out.mkv";
    RunResult run = RunVff({"--quiet", "remux", url, "-o", out});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("vff: reading " + url + ": the connection ended at byte 30000 of ", 0), 0u) << run.err;
    EXPECT_FALSE(std::filesystem::exists(out));
}

// A FIFO cannot be read back: the remux ends once the reader has every packet, and a stream the
// target's muxer cannot vouch for (it keeps no codec list) is refused instead of checked.
TEST(VffRemux, WritesIntoAFifoWithoutReadingItBack) {
    std::string dir = OutputDir("VffRemux.WritesIntoAFifoWithoutReadingItBack");
    std::string input = MediaPath("h264_nobf.mp4");
    std::string fifo = dir + "/pipe.ts";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    RunResult piped = RunShell("cat " + Quote(fifo) + " > " + Quote(dir + "/copy.ts") + " & timeout 60 " +
                               Quote(VFF_BINARY) + " -q remux " + Quote(input) + " -o " + Quote(fifo) +
                               "; status=$?; wait; exit $status");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out.rfind("wrote " + fifo + ": video h264 320x240 30 fps, audio aac 48000 Hz 2 ch; 3.00 s in ", 0), 0u)
        << piped.out;
    ExpectSameStreams(ReadStreams(dir + "/copy.ts"), ReadStreams(input));

    std::string program = dir + "/pipe.mpg";
    ASSERT_EQ(::mkfifo(program.c_str(), 0600), 0);
    std::string mpeg2 = MediaPath("mpeg2_mp2.mp4");
    RunResult refused = RunShell("cat " + Quote(program) + " > /dev/null & timeout 60 " + Quote(VFF_BINARY) +
                                 " -q remux " + Quote(mpeg2) + " -o " + Quote(program) + "; status=$?; wait; exit $status");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "vff: mpeg keeps no list of the codecs it can hold, and " + program +
                               " is not a file that can be read back to check the mpeg2video video of " + mpeg2 + "\n");
}

// A name that tells no container is refused before anything is read or written: the remux does
// not guess one (the library would write an MPEG program stream).
TEST(VffRemux, RefusesANameThatTellsNoContainer) {
    std::string dir = OutputDir("VffRemux.RefusesANameThatTellsNoContainer");
    for (std::string const name : {"out", "out.xyz", "/dev/null"}) {
        SCOPED_TRACE(name);
        std::string out = name.front() == '/' ? name : dir + "/" + name;
        RunResult run = RunVff({"--quiet", "remux", MediaPath("hevc_aac.mp4"), "-o", out});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "vff: -o: " + out +
                               " names no container (give it an extension such as .mp4, .mkv, .mov, .ts or .mpg)\n");
        if (name.front() != '/') EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// The MPEG program stream muxer takes any video and says nothing, but VP9 comes back from the
// file as an unknown codec: the written file is read back and the remux refused.
TEST(VffRemux, RefusesAStreamTheFileDoesNotGiveBack) {
    std::string out = OutputDir("VffRemux.RefusesAStreamTheFileDoesNotGiveBack") + "/out.mpg";
    std::string input = MediaPath("vp9_opus.mkv");
    RunResult run = RunVff({"--quiet", "remux", input, "-o", out, "--no-audio"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "vff: mpeg cannot hold the vp9 video of " + input + "\n");
    EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace vff::test
