// The colours of an export: flat patches from sources of every kind of colour description
// (tagged BT.601 or BT.709, untagged SD and HD, full range in 8 and 10 bits, 10-bit 4:2:0 and
// 4:2:2, 8-bit 4:2:2) exported into SD and HD outputs. Both files are read as a player reads them, by their tags (the
// source's silent tags by what players assume): every patch keeps its RGB within 2 code values,
// and the export states its whole colour description. An HDR source is refused with one line.
// Each patch is printed ("patch SOURCE OUTPUT N: source RGB export RGB (largest difference)"):
// vff_tool_tests --gtest_filter='Sources/VffExportColour.*' | grep '^patch' gives the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "ToolRunner.h"
#include "support/PlayerColour.h"
#include "support/ReferenceDecode.h"
#include "support/TestMedia.h"

namespace vff::test {
namespace {

constexpr int kPatches = 4;   // vertical bars, each a quarter of the width (scripts/make-test-media)
constexpr int kHalfBlock = 4;  // patch colours are averaged over 9 x 9 pixels around the centre

struct Picture {
    int width = 0, height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    std::vector<Rgb> patches;  // as a player shows them
};

// The first picture of a file and its patch colours; `place` gives the centre of patch i.
template <typename Place>
Picture ReadPatches(std::string const& path, Place&& place) {
    Picture picture;
    DecodeStream(path, AVMEDIA_TYPE_VIDEO, [&](AVFrame& frame, AVStream const& stream) {
        AVCodecParameters const& codec = *stream.codecpar;
        picture = {frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), codec.color_primaries,
                   codec.color_trc, codec.color_space, codec.color_range, {}};
        AVColorSpace const matrix = PlayerMatrix(codec.color_space, frame.height);
        AVColorRange const range = PlayerRange(codec.color_range, picture.format);
        for (int i = 0; i < kPatches; ++i) {
            auto [x, y] = place(i, frame.width, frame.height);
            picture.patches.push_back(PatchRgb(frame, x, y, kHalfBlock, matrix, range));
        }
        return false;
    });
    return picture;
}

std::pair<int, int> SourceCentre(int i, int width, int height) { return {(2 * i + 1) * width / (2 * kPatches), height / 2}; }

struct Case {
    char const* name;
    char const* source;
};

Case const kSources[] = {
    {"SD601", "colour_sd601.mp4"},
    {"SD709", "colour_sd709.mp4"},
    {"SDUntagged", "colour_sd_untagged.mp4"},
    {"SD601FullRange", "colour_sd601_full.mp4"},
    {"HDUntagged", "colour_hd_untagged.mp4"},
    {"HD601", "colour_hd601.mp4"},
    {"HD709TenBit422", "colour_hd709_10bit422.mkv"},
    {"SDUntaggedTenBit", "colour_sd_untagged_10bit.mp4"},
    {"HD709FullRangeTenBit", "colour_hd709_full_10bit.mp4"},
    {"SD601Chroma422", "colour_sd601_422.mp4"},
};

struct Output {
    char const* name;
    int width, height;
    // What the export must state: BT.709 from 720 lines, BT.601 (525-line primaries) below.
    AVColorPrimaries primaries;
    AVColorTransferCharacteristic transfer;
    AVColorSpace matrix;
};

Output const kOutputs[] = {
    {"IntoSD", 720, 480, AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M, AVCOL_SPC_SMPTE170M},
    {"IntoHD", 1280, 720, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709},
};

std::string Export(std::string const& dir, std::string const& source, Output const& output,
                   std::string const& name = "out.mp4") {
    std::string composition = dir + "/composition.json";
    std::ofstream(composition) << R"({"output": {"width": )" << output.width << R"(, "height": )" << output.height
                               << R"(, "frameRate": 5, "quality": "best"}, "clips": [{"location": ")" << source
                               << R"("}]})";
    std::string out = dir + "/" + name;
    RunResult run = RunVff({"--quiet", "export", composition, "-o", out});
    EXPECT_EQ(run.status, 0) << run.err;
    return out;
}

class VffExportColour : public ::testing::TestWithParam<std::tuple<Case, Output>> {};

TEST_P(VffExportColour, PatchesKeepTheirColoursAndTheExportSaysWhichTheyAre) {
    auto const& [source, output] = GetParam();
    std::string const dir = OutputDir(std::string("VffExportColour.") + source.name + output.name);
    std::string const sourcePath = MediaPath(source.source);
    Picture const in = ReadPatches(sourcePath, SourceCentre);
    ASSERT_EQ(in.patches.size(), std::size_t(kPatches));

    std::string const out = Export(dir, sourcePath, output);
    // Where the letterbox puts the source's patch centres.
    double const ratio = std::min(double(output.width) / in.width, double(output.height) / in.height);
    int const shownWidth = int(in.width * ratio + 0.5);
    auto place = [&](int i, int width, int height) {
        int const left = (width - shownWidth) / 2;
        return std::pair{left + (2 * i + 1) * shownWidth / (2 * kPatches), height / 2};
    };
    Picture const exported = ReadPatches(out, place);
    ASSERT_EQ(exported.patches.size(), std::size_t(kPatches)) << "no picture in " << out;

    EXPECT_EQ(exported.format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(exported.primaries, output.primaries);
    EXPECT_EQ(exported.transfer, output.transfer);
    EXPECT_EQ(exported.matrix, output.matrix);
    EXPECT_EQ(exported.range, AVCOL_RANGE_MPEG);
    for (int i = 0; i < kPatches; ++i) {
        std::cout << "patch " << source.name << " " << output.name << " " << i << ": source " << Hex(in.patches[i])
                  << " export " << Hex(exported.patches[i]) << " (" << MaxDifference(in.patches[i], exported.patches[i])
                  << ")\n";
        EXPECT_LE(MaxDifference(in.patches[i], exported.patches[i]), 2.0)
            << "patch " << i << ": source " << Hex(in.patches[i]) << ", export " << Hex(exported.patches[i]);
    }
}

std::string CaseName(::testing::TestParamInfo<std::tuple<Case, Output>> const& info) {
    return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Sources, VffExportColour,
                         ::testing::Combine(::testing::ValuesIn(kSources), ::testing::ValuesIn(kOutputs)), CaseName);

// The description is written wherever the output can hold it: in the H.264 stream itself (an
// MPEG-TS or program stream has nowhere else, so a decoder there reads it from the stream
// alone), and in the container's own colour fields for MP4 ("colr" nclx, with the range),
// QuickTime ("colr" nclc, which has no range) and Matroska (Colour), as the container's
// demuxer reads them before any decoding.
TEST(VffExportColourTags, EveryContainerCarriesTheDescription) {
    struct {
        char const* name;
        bool containerTags;
        bool containerRange;
    } const containers[] = {{"out.mp4", true, true},   {"out.mov", true, false}, {"out.mkv", true, true},
                            {"out.ts", false, false}, {"out.mpg", false, false}};
    Output const& hd = kOutputs[1];
    std::string const dir = OutputDir("VffExportColourTags.EveryContainerCarriesTheDescription");
    for (auto const& container : containers) {
        SCOPED_TRACE(container.name);
        std::string const out = Export(dir, MediaPath("colour_sd601.mp4"), hd, container.name);
        Picture const exported = ReadPatches(out, SourceCentre);
        EXPECT_EQ(exported.primaries, hd.primaries);
        EXPECT_EQ(exported.transfer, hd.transfer);
        EXPECT_EQ(exported.matrix, hd.matrix);
        EXPECT_EQ(exported.range, AVCOL_RANGE_MPEG);
        AVFormatContext* raw = nullptr;
        ASSERT_GE(avformat_open_input(&raw, out.c_str(), nullptr, nullptr), 0);
        InputPtr const input(raw);  // header only: the container's fields, nothing decoded
        if (!container.containerTags) continue;
        int const index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        ASSERT_GE(index, 0);
        AVCodecParameters const& codec = *input->streams[index]->codecpar;
        EXPECT_EQ(codec.color_primaries, hd.primaries);
        EXPECT_EQ(codec.color_trc, hd.transfer);
        EXPECT_EQ(codec.color_space, hd.matrix);
        if (container.containerRange) EXPECT_EQ(codec.color_range, AVCOL_RANGE_MPEG);
    }
}

// PQ (and HLG) pictures shown as SDR would look washed out: the export stops with one line
// naming the clip and its file, and leaves no file behind.
TEST(VffExportColourHdr, PqSourceIsRefusedWithOneLine) {
    std::string const dir = OutputDir("VffExportColourHdr.PqSourceIsRefusedWithOneLine");
    std::string const composition = dir + "/composition.json";
    std::ofstream(composition) << R"({"output": {"width": 320, "height": 240, "frameRate": 5}, "clips": [{"location": ")"
                               << MediaPath("colour_hdr_pq.mp4") << R"("}]})";
    std::string const out = dir + "/out.mp4";
    RunResult run = RunVff({"export", composition, "-o", out});
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find("clips[0]: " + MediaPath("colour_hdr_pq.mp4") +
                           " is HDR video (PQ transfer), which cannot be exported"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace vff::test
