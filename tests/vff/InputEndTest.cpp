// An export whose input stops short fails in one line naming the clip, its location and the
// time reached (a truncated file, a server gone for good), while a stream that its own file
// declares shorter is padded, and a still picture (or the last picture before a pause in the
// video) is held for its clip's length; a joined file reads past the one part's length it
// reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>

#include "ToolRunner.h"
#include "support/HttpServer.h"
#include "support/TestMedia.h"

namespace vff::test {
namespace {

namespace fs = std::filesystem;

std::string Composition(std::string const& dir, std::string const& clip) {
    return CompositionFile(dir, R"("width": 160, "height": 120, "frameRate": 25)", clip);
}

std::string Clip(std::string const& location, std::string const& extra = "") {
    return R"({"location": ")" + location + "\"" + extra + "}";
}

TEST(VffInputEnd, InputThatStopsShortFailsTheExport) {
    std::string dir = OutputDir("VffInputEnd.InputThatStopsShortFailsTheExport");
    std::string name = "h264_aac_faststart.mp4";
    HttpServer server(MediaPath(""));
    // Every connection drops half way, resumed ones too: the server is gone for good there.
    server.SetFault(HttpServer::Fault_t::DropAlways, fs::file_size(MediaPath(name)) / 2, -1, name);
    struct Case {
        char const* what;
        std::string location;
        std::string ending;  // how the line ends: the library's reason when reading failed
        bool secondClip;     // the input stops in the second of two clips of the location
    } const cases[] = {
        // The index promises 4 s; the data stops after 100 KB: the end of the data, no failure.
        {"truncated file", MediaPath("truncated_faststart.mp4"), " s instead of 4.00 s\n", false},
        // A lost connection is not the end of the file: the line says why reading stopped.
        {"server gone", server.Url(name), " s instead of 4.00 s (Input/output error)\n", false},
        // Also where the second clip's reading goes on from the first's.
        {"server gone, second clip", server.Url(name), " s instead of 4.00 s (Input/output error)\n", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = dir + "/out.mp4";
        std::string clips = c.secondClip ? Clip(c.location, R"(, "end": 0.5)") + "," + Clip(c.location, R"(, "start": 0.5)")
                                         : Clip(c.location);
        RunResult run = RunVff({"-q", "export", Composition(dir, clips), "-o", out});
        EXPECT_EQ(run.status, 1);
        std::string prefix = "vff: export to " + out + " failed: clips[" + (c.secondClip ? "1" : "0") + "]: " + c.location +
                             " ends early: its ";
        EXPECT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
        EXPECT_TRUE(run.err.ends_with(c.ending)) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(VffInputEnd, ShorterStreamsArePaddedAndStillsHeld) {
    std::string dir = OutputDir("VffInputEnd.ShorterStreamsArePaddedAndStillsHeld");
    struct Case {
        char const* what;
        std::string clip;
        int frames;    // at 25 fps
        int lumaLow;   // the middle picture's luma lies in [lumaLow, lumaHigh]
        int lumaHigh;
    } const cases[] = {
        // The file declares its audio 0.1 s shorter than its video: silence fills it up.
        {"short audio", Clip(MediaPath("short_audio.mp4")), 50, 0, 255},
        // The same in Matroska, which keeps no track length: the track's DURATION tag tells it.
        {"short audio in matroska",
         Clip(ToolMedia("short_flac.mkv",
                        "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i "
                        "sine=sample_rate=48000:duration=1.9 -c:v libx264 -c:a flac -f matroska")),
         50, 0, 255},
        // A still picture lasts its clip, wherever its start is; red and blue have these lumas.
        {"png", Clip(MediaPath("cover.png"), R"(, "end": 2)"), 50, 70, 92},
        {"jpeg", Clip(MediaPath("still.jpg"), R"(, "start": 1, "end": 2.2)"), 30, 20, 52},
        // A clip that ends before its file's video begins (2 s in) is black, not ended early.
        {"before the video", Clip(MediaPath("corpus/video_late.mkv"), R"(, "end": 1.6)"), 40, 0, 20},
        // Video of variable frame rate pausing 1/6 s after every 10 pictures: the clip ends inside
        // a pause, after its last picture (at 1.8 s, 1/30 s long) and before the next (2.0 s). The
        // last picture is held, not taken for the end of the input.
        {"in a pause", Clip(ToolMedia("red_pausing.mkv", "-f lavfi -i 'color=c=red:size=160x120:rate=30:duration=3,"
                                                         "setpts=(N+floor(N/10)*5)/(30*TB)' -fps_mode vfr -c:v libx264 -bf 0"),
                            R"(, "start": 1, "end": 2)"),
         25, 70, 92},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = dir + "/" + c.what + ".mp4";
        RunResult run = RunVff({"-q", "export", Composition(dir, c.clip), "-o", out});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(Probe(out, "v:0", "nb_read_frames"), std::to_string(c.frames));
        EXPECT_NEAR(std::stod(Probe(out, "a:0", "duration")), c.frames / 25.0, 1024.0 / 48000 + 1e-6);
        std::vector<std::string> pictures = DecodeGrayFrames(out, 160, 120);
        ASSERT_EQ(pictures.size(), std::size_t(c.frames));
        int luma = static_cast<unsigned char>(pictures[c.frames / 2][60 * 160 + 80]);
        EXPECT_GE(luma, c.lumaLow);
        EXPECT_LE(luma, c.lumaHigh);
        EXPECT_EQ(luma, static_cast<unsigned char>(pictures.back()[60 * 160 + 80]));
    }
    // A segment job that starts inside a still's clip shows the picture too.
    std::string part = dir + "/part.mp4";
    RunResult run = RunVff({"-q", "export", Composition(dir, cases[2].clip), "--video-only", "--frames", "10:30", "-o", part});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> pictures = DecodeGrayFrames(part, 160, 120);
    ASSERT_EQ(pictures.size(), 20u);
    for (std::string const& picture : {pictures.front(), pictures.back()}) {
        EXPECT_GE(static_cast<unsigned char>(picture[60 * 160 + 80]), cases[2].lumaLow);
        EXPECT_LE(static_cast<unsigned char>(picture[60 * 160 + 80]), cases[2].lumaHigh);
    }
}

// Audio that the reading loses while its file goes on (a seek into the first part of a joined
// MPEG-TS that found no audio) is no pause: the export fails, or has the clip's sound; it never
// exports silence in its place.
TEST(VffInputEnd, AudioLostWhileTheInputGoesOnIsNeverSilence) {
    std::string dir = OutputDir("VffInputEnd.AudioLostWhileTheInputGoesOnIsNeverSilence");
    std::string out = dir + "/out.mp4";
    RunResult run = RunVff({"-q", "export", Composition(dir, Clip(MediaPath("corpus/concat.ts"), R"(, "start": 1, "end": 1.9)")),
                            "-o", out});
    if (run.status != 0) {
        EXPECT_NE(run.err.find("ends early: its audio"), std::string::npos) << run.err;
        return;
    }
    std::vector<float> audio = DecodeMonoAudio(out, 48000);
    EXPECT_GT(Rms(audio, 0, audio.size()), 0.05);
}

// Audio that begins after its clip's start (a track that starts 2 s into its file, its tone
// from 2.0 s on) keeps its place against the pictures: silence up to where the file has sound,
// the sound from there, and the clip its whole length; a clip that starts inside the audio
// has sound from its start, one that ends before it is silent (its audio has not ended early).
TEST(VffInputEnd, AudioThatBeginsLateStaysWithItsPictures) {
    std::string dir = OutputDir("VffInputEnd.AudioThatBeginsLateStaysWithItsPictures");
    constexpr int kRate = 48000;
    constexpr double kSoundFrom = 2.0, kMargin = 0.03;
    for (auto [start, end] : {std::pair{0.0, 4.0}, std::pair{1.5, 3.5}, std::pair{2.5, 4.0}, std::pair{0.5, 1.5}}) {
        SCOPED_TRACE(std::to_string(start) + " to " + std::to_string(end));
        std::string out = dir + "/from" + std::to_string(int(start * 10)) + ".mp4";
        std::string clip = Clip(MediaPath("corpus/audio_late.mp4"),
                                ", \"start\": " + std::to_string(start) + ", \"end\": " + std::to_string(end));
        RunResult run = RunVff({"-q", "export", Composition(dir, clip), "-o", out});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NEAR(std::stod(Probe(out, "a:0", "duration")), end - start, 1024.0 / kRate + 1e-6);
        std::vector<float> audio = DecodeMonoAudio(out, kRate);
        double const sound = std::max(0.0, kSoundFrom - start);  // where the tone should begin
        if (sound > kMargin) {
            EXPECT_LT(Rms(audio, 0, std::size_t((std::min(sound, end - start) - kMargin) * kRate)), 0.005);
        }
        if (sound < end - start) {
            EXPECT_GT(Rms(audio, std::size_t((sound + kMargin) * kRate), kRate / 4), 0.05);
        }
    }
}

// Audio whose time stamps leave a hole keeps its place against the pictures: a fragmented MP4
// whose muxer moved the sound after its first packet (behind the video's B-frames, to 0.08 s)
// and PCM whose blocks from 0.9 to 1.1 s are missing export whole (the hole is no early end),
// silent in the hole and with the tone again right after it.
TEST(VffInputEnd, AudioWithAHoleKeepsItsPlace) {
    std::string dir = OutputDir("VffInputEnd.AudioWithAHoleKeepsItsPlace");
    constexpr int kRate = 48000;
    constexpr double kMargin = 0.01;  // the encoder's spread at the edges of the hole
    struct Hole {
        char const* file;
        double from, to;
    };
    for (Hole hole : {Hole{"frag_bframes.mp4", 0.0214, 0.08}, Hole{"audio_hole.mkv", 0.9, 1.1}}) {
        SCOPED_TRACE(hole.file);
        std::string out = dir + "/" + hole.file + ".mp4";
        std::string composition = Composition(dir, Clip(MediaPath(std::string("corpus/") + hole.file)));
        RunResult run = RunVff({"-q", "export", composition, "-o", out});
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<float> audio = DecodeMonoAudio(out, kRate);
        auto at = [&](double seconds) { return std::size_t(seconds * kRate); };
        EXPECT_LT(Rms(audio, at(hole.from + kMargin), at(hole.to - hole.from - 2 * kMargin)), 0.005);
        EXPECT_GT(Rms(audio, at(hole.to + kMargin), kRate / 4), 0.05);
    }
}

// A clip that ends inside a hole of its audio, or lies wholly in it, is silent there and exports
// whole: the audio goes on after the hole (audio_hole.mkv has none from 0.9 to 1.1 s), so the
// reading has not ended early.
TEST(VffInputEnd, AClipThatEndsInsideAHoleIsSilentToItsEnd) {
    std::string dir = OutputDir("VffInputEnd.AClipThatEndsInsideAHoleIsSilentToItsEnd");
    constexpr int kRate = 48000;
    constexpr double kHoleFrom = 0.9, kMargin = 0.01;
    for (auto [start, end] : {std::pair{0.5, 1.0}, std::pair{0.92, 1.08}}) {
        SCOPED_TRACE(std::to_string(start) + " to " + std::to_string(end));
        std::string out = dir + "/from" + std::to_string(int(start * 100)) + ".mp4";
        std::string clip = Clip(MediaPath("corpus/audio_hole.mkv"),
                                ", \"start\": " + std::to_string(start) + ", \"end\": " + std::to_string(end));
        RunResult run = RunVff({"-q", "export", Composition(dir, clip), "-o", out});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NEAR(std::stod(Probe(out, "a:0", "duration")), end - start, 1024.0 / kRate + 0.04);
        std::vector<float> audio = DecodeMonoAudio(out, kRate);
        double const silence = std::max(0.0, kHoleFrom - start);  // where the hole begins in the clip
        auto at = [&](double seconds) { return std::size_t(seconds * kRate); };
        EXPECT_LT(Rms(audio, at(silence + kMargin), at(end - start - silence - 2 * kMargin)), 0.005);
        if (silence > kMargin) EXPECT_GT(Rms(audio, 0, at(silence - kMargin)), 0.05);
    }
}

// Two MPEG-TS files joined byte-wise read as one time line across the join, while the file
// reports one part's length (2 s): a clip may end past that. The pictures carry their number in
// their top rows, from 0 again in the second part: the clip [1, 3.5) shows about 25..49, then 0..37.
TEST(VffInputEnd, JoinedTsReadsPastTheLengthItReports) {
    std::string dir = OutputDir("VffInputEnd.JoinedTsReadsPastTheLengthItReports");
    std::string const out = dir + "/out.mp4";
    std::string const clip = Clip(MediaPath("corpus/concat.ts"), R"(, "start": 1, "end": 3.5)");
    std::string const composition = CompositionFile(dir, R"("width": 160, "height": 96, "frameRate": 25)", clip);
    RunResult run = RunVff({"-q", "export", composition, "-o", out});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> pictures = DecodeGrayFrames(out, 160, 96);
    ASSERT_EQ(pictures.size(), 63u);
    auto number = [&](std::string const& picture) {
        int n = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (static_cast<unsigned char>(picture[8 * 160 + 20 * bit + 10]) > 128) n |= 1 << bit;
        return n;
    };
    // The video starts a little after the file (its audio first): the picture at 1 s is 24 or 25.
    int const first = number(pictures[0]);
    EXPECT_NEAR(first, 25, 1);
    for (std::size_t i = 0; i < pictures.size(); ++i) EXPECT_EQ(number(pictures[i]), (first + int(i)) % 50) << i;
    std::vector<float> audio = DecodeMonoAudio(out, 48000);
    EXPECT_GT(Rms(audio, 48000 * 2, 48000 / 4), 0.05) << "the second part's sound";
}

}  // namespace
}  // namespace vff::test
