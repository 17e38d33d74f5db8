// vff probe and export of pictures that are not plain square-pixel 4:2:0: anamorphic and rotated
// clips come out upright and undistorted (the bars read back in pixels), and sources in the pixel
// formats of editing intermediates, lossless and high-bit-depth codecs export to H.264 with every
// frame, their colours and their alpha flattened over black.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "ToolRunner.h"
#include "support/PlayerColour.h"
#include "support/ReferenceDecode.h"
#include "support/TestMedia.h"

namespace vff::test {
namespace {

constexpr int kWidth = 640, kHeight = 360;

// A 2 s clip whose stored picture is white on the left half and mid grey on the right, encoded
// with `extra` options.
std::string HalvesClip(std::string const& name, int w, int h, std::string const& extra) {
    std::string filter = "color=c=white:s=" + std::to_string(w) + "x" + std::to_string(h) +
                         ":r=25:d=2,drawbox=x=" + std::to_string(w / 2) + ":y=0:w=" + std::to_string(w / 2) +
                         ":h=" + std::to_string(h) + ":color=gray:t=fill";
    return ToolMedia(name, "-f lavfi -i \"" + filter + "\" " + extra + " -c:v libx264 -pix_fmt yuv420p -f mp4");
}

std::string Rotated(std::string const& plain, std::string const& name, int degrees) {
    return ToolMedia(name, "-i " + Quote(plain) + " -c copy -metadata:s:v:0 rotate=" + std::to_string(degrees) + " -f mp4");
}

std::string Export(std::string const& dir, std::string const& source, int width, int height, double end = 0.4) {
    std::string composition = dir + "/c.json";
    std::ofstream(composition) << R"({"output": {"width": )" << width << R"(, "height": )" << height
                               << R"(, "frameRate": 25, "sampleRate": 48000, "channels": 2}, "clips": [{"location": ")"
                               << source << R"(", "start": 0, "end": )" << end << R"(}]})";
    std::string out = dir + "/out.mp4";
    RunResult run = RunVff({"export", composition, "-o", out});
    if (run.status != 0) throw std::runtime_error("vff export failed: " + run.err);
    return out;
}

struct Placed {
    char const* name;
    std::function<std::string()> make;
    int x, y, w, h;  // where the picture lands in 640x360
    // Which part of the placed picture is the white half: 'l'eft, 'r'ight, 't'op, 'b'ottom.
    char bright;
    int uprightW = 0, uprightH = 0;  // rotated clips: the size the ffmpeg CLI decodes them at
};

// Which half of a w x h luma region is the brighter one.
char BrightSide(std::string const& picture, int stride, int x0, int y0, int w, int h) {
    double sums[4] = {};  // left, right, top, bottom
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double const v = static_cast<unsigned char>(picture[(y0 + y) * stride + x0 + x]);
            sums[x < w / 2 ? 0 : 1] += v;
            sums[y < h / 2 ? 2 : 3] += v;
        }
    double const horizontal = std::abs(sums[0] - sums[1]), vertical = std::abs(sums[2] - sums[3]);
    if (horizontal > vertical) return sums[0] > sums[1] ? 'l' : 'r';
    return sums[2] > sums[3] ? 't' : 'b';
}

// Each clip exported into 640x360 and read back by the ffmpeg CLI: black bars (luma 16) where
// the geometry leaves them, the white half (~235) and the grey half (~126) where it puts them.
// A rotated clip shows its white half where the ffmpeg CLI's own upright picture has it. The
// rotate tag of the muxer writes a display matrix that turns the picture the other way round
// (ffprobe's "rotation"): a tag of 90 is shown 90 degrees counter-clockwise.
TEST(VffPictureExport, AnamorphicAndRotatedClipsShowUprightAndUndistorted) {
    auto plain = [] { return HalvesClip("halves_320x240.mp4", 320, 240, ""); };
    Placed const rows[] = {
        {"PAL 16:9 (SAR 64/45) fills the frame", [] { return HalvesClip("halves_pal169.mp4", 720, 576, "-vf setsar=64/45"); },
         0, 0, 640, 360, 'l'},
        {"NTSC 4:3 (SAR 8/9) is pillarboxed by 4:3",
         [] { return HalvesClip("halves_ntsc43.mp4", 720, 480, "-vf setsar=8/9"); }, 80, 0, 480, 360, 'l'},
        {"rotate tag 90: portrait, the left half at the bottom", [&] { return Rotated(plain(), "halves_rot90.mp4", 90); },
         185, 0, 270, 360, 'b', 240, 320},
        {"rotate tag 180: the left half on the right", [&] { return Rotated(plain(), "halves_rot180.mp4", 180); }, 80, 0,
         480, 360, 'r', 320, 240},
        {"rotate tag 270: portrait, the left half on top", [&] { return Rotated(plain(), "halves_rot270.mp4", 270); }, 185,
         0, 270, 360, 't', 240, 320},
    };
    for (Placed const& row : rows) {
        SCOPED_TRACE(row.name);
        std::string const source = row.make();
        if (row.uprightW) {
            std::vector<std::string> upright = DecodeGrayFrames(source, row.uprightW, row.uprightH);
            ASSERT_FALSE(upright.empty());
            EXPECT_EQ(BrightSide(upright[0], row.uprightW, 0, 0, row.uprightW, row.uprightH), row.bright)
                << "the ffmpeg CLI's upright picture";
        }
        std::string const dir = OutputDir(std::string("VffPictureExport.Placed.") + std::to_string(row.x) + row.bright +
                                          std::to_string(row.w));
        std::string const out = Export(dir, source, kWidth, kHeight);
        EXPECT_EQ(Probe(out, "v:0", "sample_aspect_ratio"), "1:1") << "square pixels, written in the stream";
        std::vector<std::string> frames = DecodeGrayFrames(out, kWidth, kHeight);
        ASSERT_EQ(frames.size(), 10u);
        std::string const& picture = frames[5];
        EXPECT_EQ(BrightSide(picture, kWidth, row.x, row.y, row.w, row.h), row.bright);
        auto luma = [&](int x, int y) { return static_cast<unsigned char>(picture[y * kWidth + x]); };
        int wrong = 0;
        for (int y = 2; y < kHeight - 2; y += 3)
            for (int x = 2; x < kWidth - 2; x += 3) {
                int const px = x - row.x, py = y - row.y;
                bool const inside = px >= 0 && px < row.w && py >= 0 && py < row.h;
                bool const nearEdge = std::abs(px) < 4 || std::abs(px - row.w) < 4 || std::abs(px - row.w / 2) < 4 ||
                                      std::abs(py - row.h / 2) < 4;
                if (nearEdge) continue;
                if (!inside) {
                    wrong += luma(x, y) > 24;  // bar
                    continue;
                }
                bool const brightHalf = row.bright == 'l'   ? px < row.w / 2
                                        : row.bright == 'r' ? px >= row.w / 2
                                        : row.bright == 't' ? py < row.h / 2
                                                            : py >= row.h / 2;
                wrong += brightHalf ? luma(x, y) < 200 : std::abs(luma(x, y) - 126) > 20;
            }
        EXPECT_EQ(wrong, 0);
    }
}

// Which quarter of a w x h luma region is the brightest: "tl", "tr", "bl" or "br".
std::string BrightQuarter(std::string const& picture, int stride, int x0, int y0, int w, int h) {
    double sums[4] = {};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            sums[(y < h / 2 ? 0 : 2) + (x < w / 2 ? 0 : 1)] +=
                static_cast<unsigned char>(picture[(y0 + y) * stride + x0 + x]);
    char const* const names[] = {"tl", "tr", "bl", "br"};
    return names[std::max_element(sums, sums + 4) - sums];
}

// Display matrices that mirror the picture (front cameras) or turn it by an angle that is not a
// quarter turn. The 160x96 sources are white in their stored top left quarter and grey elsewhere,
// so that a flip and a turn show apart (a left-right flip and a half turn both move the left
// half to the right). Mirrored clips come out flipped as the ffmpeg CLI shows them; a turn of
// 45 degrees is not applied (the CLI turns it with corners cut off): the picture is placed
// unturned, with a warning naming the stream.
TEST(VffPictureExport, MirroredClipsAreFlippedAsTheCliShowsThem) {
    struct {
        char const* file;
        int x, y, w, h;          // where the picture lands in 640x360
        char const* bright;      // the white quarter there
        int uprightW, uprightH;  // the size the ffmpeg CLI decodes it at, 0: not compared
    } const rows[] = {
        {"mirror.mp4", 20, 0, 600, 360, "tr", 160, 96},
        {"mirror90.mp4", 212, 0, 216, 360, "br", 96, 160},
        {"rotate45.mp4", 20, 0, 600, 360, "tl", 0, 0},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.file);
        std::string const source = MediaPath(std::string("corpus/") + row.file);
        if (row.uprightW) {
            std::vector<std::string> upright = DecodeGrayFrames(source, row.uprightW, row.uprightH);
            ASSERT_FALSE(upright.empty());
            EXPECT_EQ(BrightQuarter(upright[0], row.uprightW, 0, 0, row.uprightW, row.uprightH), row.bright)
                << "the ffmpeg CLI's upright picture";
        }
        std::string const dir = OutputDir(std::string("VffPictureExport.Mirrored.") + row.file);
        std::string const out = Export(dir, source, kWidth, kHeight);
        std::vector<std::string> frames = DecodeGrayFrames(out, kWidth, kHeight);
        ASSERT_EQ(frames.size(), 10u);
        std::string const& picture = frames[5];
        EXPECT_EQ(BrightQuarter(picture, kWidth, row.x, row.y, row.w, row.h), row.bright);
        std::string const bright = row.bright;
        int wrong = 0;
        for (int y = 2; y < kHeight - 2; y += 3)
            for (int x = 2; x < kWidth - 2; x += 3) {
                int const px = x - row.x, py = y - row.y;
                bool const nearEdge = std::abs(px) < 4 || std::abs(px - row.w) < 4 ||
                                      std::abs(px - row.w / 2) < 4 || std::abs(py - row.h / 2) < 4;
                if (nearEdge) continue;
                int const luma = static_cast<unsigned char>(picture[y * kWidth + x]);
                if (px < 0 || px >= row.w || py < 0 || py >= row.h) {
                    wrong += luma > 24;  // bar
                    continue;
                }
                bool const white =
                    bright[0] == (py < row.h / 2 ? 't' : 'b') && bright[1] == (px < row.w / 2 ? 'l' : 'r');
                wrong += white ? luma < 200 : std::abs(luma - 126) > 20;
            }
        EXPECT_EQ(wrong, 0);
    }
    std::string const dir = OutputDir("VffPictureExport.Mirrored.warning");
    std::string const source = MediaPath("corpus/rotate45.mp4");
    std::ofstream(dir + "/c.json")
        << R"({"output": {"width": 640, "height": 360, "frameRate": 25}, "clips": [{"location": ")" << source
        << R"(", "start": 0, "end": 0.4}]})";
    RunResult run = RunVff({"--verbose", "export", dir + "/c.json", "-o", dir + "/out.mp4"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string const warning =
        "VideoFilterGraph_t: the pictures of video stream 0 (h264, 160x96, pixel format "
        "yuv420p) ask for a turn of 45 degrees; only quarter turns are applied, they are "
        "placed unturned";
    std::size_t const at = run.err.find(warning);
    EXPECT_NE(at, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(warning, at + 1), std::string::npos) << "warned once";
}

// A resolution switch inside one file (as adaptive streams and cameras make them): 1 s of 4:3
// 320x240, then 1 s of 16:9 160x90, in one MPEG-TS with a continuous time line. The first part
// is pillarboxed in 640x360, the second fills it, neither is stretched.
TEST(VffPictureExport, ResolutionSwitchKeepsEachPartsGeometry) {
    auto part = [](std::string const& name, int w, int h, char const* extra) {
        std::string filter = "color=c=white:s=" + std::to_string(w) + "x" + std::to_string(h) +
                             ":r=25:d=1,drawbox=x=" + std::to_string(w / 2) + ":y=0:w=" + std::to_string(w / 2) +
                             ":h=" + std::to_string(h) + ":color=gray:t=fill";
        return ToolMedia(name, "-f lavfi -i \"" + filter + "\" -c:v libx264 -pix_fmt yuv420p " + extra + " -f mpegts");
    };
    std::string const first = part("switch_a.ts", 320, 240, "");
    std::string const second = part("switch_b.ts", 160, 90, "-output_ts_offset 1");
    std::string const joined = ToolMedia("switch_ab.ts", "-i " + Quote("concat:" + first + "|" + second) + " -c copy -f mpegts");
    std::string const out = Export(OutputDir("VffPictureExport.ResolutionSwitch"), joined, kWidth, kHeight, 2.0);
    std::vector<std::string> frames = DecodeGrayFrames(out, kWidth, kHeight);
    ASSERT_EQ(frames.size(), 50u);
    for (int i : {5, 20, 30, 45}) {
        SCOPED_TRACE("frame " + std::to_string(i));
        std::string const& picture = frames[i];
        auto luma = [&](int x, int y) { return static_cast<unsigned char>(picture[y * kWidth + x]); };
        bool const pillarboxed = i < 25;
        EXPECT_EQ(luma(20, 180) < 24, pillarboxed) << "bars left";
        EXPECT_EQ(luma(620, 180) < 24, pillarboxed) << "bars right";
        int const left = pillarboxed ? 80 : 0, width = pillarboxed ? 480 : 640;
        EXPECT_EQ(BrightSide(picture, kWidth, left, 0, width, kHeight), 'l');
        // The seam between the halves sits in the middle of the picture, not stretched aside.
        EXPECT_GT(luma(left + width / 2 - 8, 180), 200);
        EXPECT_LT(luma(left + width / 2 + 8, 180), 160);
        EXPECT_GT(luma(left + 8, 10), 200) << "the picture reaches the top";
        EXPECT_GT(luma(left + 8, 350), 200) << "and the bottom";
    }
}

// A picture format nothing converts (uyyvyy411: swscale reads it neither, nor does the ffmpeg
// CLI) fails the export with one line naming the clip, its stream and the format, and leaves no
// output behind. The pictures are raw yuv420p bytes of the same size relabelled.
TEST(VffPictureExport, APictureFormatNothingConvertsIsRefusedByName) {
    std::string const raw = ToolMedia("y411_64x48.yuv", "-f lavfi -i color=c=gray:s=64x48:r=25:d=0.4 -f rawvideo -pix_fmt yuv420p");
    std::string const source = ToolMedia("y411_64x48.nut", "-f rawvideo -pix_fmt uyyvyy411 -s 64x48 -r 25 -i " + Quote(raw) +
                                                               " -c copy -f nut");
    ASSERT_EQ(Probe(source, "v:0", "pix_fmt"), "uyyvyy411");
    std::string const dir = OutputDir("VffPictureExport.Unconvertible");
    std::ofstream(dir + "/c.json") << R"({"output": {"width": 128, "height": 48, "frameRate": 25}, "clips": [{"location": ")"
                                   << source << R"(", "start": 0, "end": 0.4}]})";
    RunResult run = RunVff({"export", dir + "/c.json", "-o", dir + "/out.mp4"});
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.err, "vff: export to " + dir + "/out.mp4 failed: clips[0]: " + source +
                           ": VideoFilterGraph_t: the pictures of video stream 0 (rawvideo, 64x48, pixel format "
                           "uyyvyy411) cannot be converted\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/out.mp4"));
}

TEST(VffPictureExport, ProbeShowsTheRotation) {
    std::string const rotated = Rotated(HalvesClip("halves_320x240.mp4", 320, 240, ""), "halves_rot90.mp4", 90);
    RunResult run = RunVff({"probe", rotated});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("320x240, yuv420p, 25 fps, time base 1/12800"), std::string::npos) << run.out;
    // The tag of 90 turns the picture counter-clockwise (see above): 270 degrees clockwise.
    EXPECT_NE(run.out.find(", rotated 270 degrees clockwise\n"), std::string::npos) << run.out;
    run = RunVff({"probe", "--json", rotated, Rotated(HalvesClip("halves_320x240.mp4", 320, 240, ""), "halves_rot270.mp4", 270),
                  MediaPath("video_only.mp4")});
    ASSERT_EQ(run.status, 0) << run.err;
    nlohmann::json json = nlohmann::json::parse(run.out);
    EXPECT_EQ(json[0]["video"]["rotation"], 270);
    EXPECT_EQ(json[1]["video"]["rotation"], 90);
    EXPECT_EQ(json[2]["video"]["rotation"], 0);
    EXPECT_EQ(json[0]["video"]["mirrored"], false);
}

// A mirroring matrix is not read as a half turn (as FFmpeg's angle alone reads a left-right
// flip), and a turn export does not apply says so.
TEST(VffPictureExport, ProbeShowsTheMirrorAndATurnThatIsNotApplied) {
    struct {
        char const* file;
        char const* text;
        int rotation;
        bool mirrored;
    } const rows[] = {
        {"mirror.mp4", ", mirrored\n", 0, true},
        {"mirror90.mp4", ", mirrored, rotated 90 degrees clockwise\n", 90, true},
        {"rotate45.mp4", ", rotated 45 degrees clockwise (not applied)\n", 45, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.file);
        std::string const source = MediaPath(std::string("corpus/") + row.file);
        RunResult run = RunVff({"probe", source});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(row.text), std::string::npos) << run.out;
        run = RunVff({"probe", "--json", source});
        ASSERT_EQ(run.status, 0) << run.err;
        nlohmann::json json = nlohmann::json::parse(run.out);
        EXPECT_EQ(json[0]["video"]["rotation"], row.rotation);
        EXPECT_EQ(json[0]["video"]["mirrored"], row.mirrored);
    }
}

// The colours of the two halves of every picture of a file, read as a player reads them: by the
// file's own colour tags (what players assume where it has none), 5x5 pixels around the centre
// of each half.
std::vector<std::array<Rgb, 2>> ReadHalves(std::string const& path) {
    std::vector<std::array<Rgb, 2>> pictures;
    DecodeStream(path, AVMEDIA_TYPE_VIDEO, [&](AVFrame& frame, AVStream const& stream) {
        AVCodecParameters const& codec = *stream.codecpar;
        AVColorSpace const matrix = PlayerMatrix(codec.color_space, frame.height);
        AVColorRange const range = PlayerRange(codec.color_range, static_cast<AVPixelFormat>(frame.format));
        int const y = frame.height / 2;
        pictures.push_back({PatchRgb(frame, frame.width / 4, y, 2, matrix, range),
                            PatchRgb(frame, 3 * frame.width / 4, y, 2, matrix, range)});
        return true;
    });
    return pictures;
}

// Sources of 64x48 (DNxHR 256x128), 10 frames: the left half RGB (200, 100, 50), the right half
// (50, 100, 200) where the format has no alpha, transparent where it has.
struct FormatCase {
    char const* name;
    char const* pixelFormat;
    char const* encoder;  // ffmpeg arguments after the input
    char const* container;
    bool alpha;
    char const* decodedFormat;  // what FFmpeg decodes the file into
};

TEST(VffPictureExport, IntermediateAndHighBitDepthFormatsExportWithTheirColours) {
    FormatCase const rows[] = {
        {"prores_hq.mov", "yuv422p10le", "-c:v prores_ks -profile:v 3", "mov", false, "yuv422p10le"},
        // 4444 with alpha written from 10 bits decodes into 12.
        {"prores_4444a.mov", "yuva444p10le", "-c:v prores_ks -profile:v 4444", "mov", true, "yuva444p12le"},
        // The DNxHR encoder states BT.709 whatever it is given, so its pictures are made in BT.709.
        {"dnxhr444_709.mov", "yuv444p10le", "-vf scale=out_color_matrix=bt709 -c:v dnxhd -profile:v dnxhr_444", "mov",
         false, "yuv444p10le"},
        {"ffv1_gbrp16.mkv", "gbrp16le", "-c:v ffv1", "matroska", false, "gbrp16le"},
        {"h264_444.mp4", "yuv444p", "-c:v libx264 -qp 0", "mp4", false, "yuv444p"},
        {"h264_422p10.mp4", "yuv422p10le", "-c:v libx264 -qp 0", "mp4", false, "yuv422p10le"},
        // P010 has no container the CLI writes and reads back (raw P010 in NUT, AVI, MOV and
        // Matroska is refused or read as another format); the format walk of the letterbox
        // tests covers its conversion.
        {"png_rgba.mov", "rgba", "-c:v png", "mov", true, "rgba"},
    };
    for (FormatCase const& row : rows) {
        SCOPED_TRACE(row.name);
        // DNxHR needs a larger frame; the patches are read at the same relative places.
        bool const dnx = std::string(row.name).rfind("dnxhr", 0) == 0;
        int const w = dnx ? 256 : 64, h = dnx ? 128 : 48;
        std::string const half = std::to_string(w / 2) + "x" + std::to_string(h);
        std::string const filter = "color=c=0xC86432:s=" + half + ":r=25:d=0.4,format=rgba[a];color=c=0x3264C8@" +
                                   (row.alpha ? "0" : "1") + ":s=" + half + ":r=25:d=0.4,format=rgba[b];[a][b]hstack";
        std::string const source = ToolMedia(std::string("fmt_") + row.name, "-f lavfi -i \"" + filter + "\" " +
                                                                                 row.encoder + " -pix_fmt " +
                                                                                 row.pixelFormat + " -f " + row.container);
        ASSERT_EQ(Probe(source, "v:0", "pix_fmt"), row.decodedFormat);
        std::string const dir = OutputDir(std::string("VffPictureExport.Formats.") + row.name);
        std::string const out = Export(dir, source, w, h);
        std::vector<std::array<Rgb, 2>> const pictures = ReadHalves(out);
        ASSERT_EQ(pictures.size(), 10u) << "every frame";
        Rgb const left{200, 100, 50};
        Rgb const right = row.alpha ? Rgb{0, 0, 0} : Rgb{50, 100, 200};
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            EXPECT_LE(MaxDifference(pictures[i][0], left), 2.0) << "frame " << i << " left " << Hex(pictures[i][0]);
            EXPECT_LE(MaxDifference(pictures[i][1], right), 2.0) << "frame " << i << " right " << Hex(pictures[i][1]);
        }
    }
}

}  // namespace
}  // namespace vff::test
