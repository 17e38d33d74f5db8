// The colours of an export: flat patches from sources of every kind of colour description
// (tagged BT.601 or BT.709, untagged SD and HD, full range, 10-bit 4:2:0 and 4:2:2, 8-bit 4:2:2) exported
// into SD and HD outputs. Both files are read as a player reads them, by their tags (the
// source's silent tags by what players assume): every patch keeps its RGB within 2 code values,
// and the export states its whole colour description. An HDR source is refused with one line.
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

std::string Export(std::string const& dir, std::string const& source, Output const& output) {
    std::string composition = dir + "/composition.json";
    std::ofstream(composition) << R"({"output": {"width": )" << output.width << R"(, "height": )" << output.height
                               << R"(, "frameRate": 5, "quality": "best"}, "clips": [{"location": ")" << source
                               << R"("}]})";
    std::string out = dir + "/out.mp4";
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

// PQ (and HLG) pictures shown as SDR would look washed out: the export stops with one line and
// leaves no file behind.
TEST(VffExportColourHdr, PqSourceIsRefusedWithOneLine) {
    std::string const dir = OutputDir("VffExportColourHdr.PqSourceIsRefusedWithOneLine");
    std::string const composition = dir + "/composition.json";
    std::ofstream(composition) << R"({"output": {"width": 320, "height": 240, "frameRate": 5}, "clips": [{"location": ")"
                               << MediaPath("colour_hdr_pq.mp4") << R"("}]})";
    std::string const out = dir + "/out.mp4";
    RunResult run = RunVff({"export", composition, "-o", out});
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find("HDR video (PQ transfer) cannot be exported"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace vff::test
