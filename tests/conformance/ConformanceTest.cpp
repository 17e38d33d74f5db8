// The differential check over the corpus (scripts/make-test-media, folder corpus): every case on
// every file agrees with the ffmpeg CLI, except the known differences listed below, each a fault
// still being mended. A listed difference that no longer shows is reported, so the list can
// shrink; one that is not listed fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "conformance/Conformance.h"
#include "support/TestMedia.h"

namespace {

namespace vc = vff::conformance;

// Fewer seeks where the sanitizers slow everything down.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSeeks = 6;
#else
constexpr int kSeeks = 20;
#endif

char const* const kCorpus[] = {
    "aac_priming.m4a", "adpcm_8k.wav", "annexb_bframes.h264", "audio_first.mp4", "audio_hole.mkv",
    "audio_late.mp4", "chained_flac.oga", "chained_opus.opus", "chained_vorbis.ogg", "chained_vorbis_empty.ogg",
    "concat.ts",
    "concat_sizes.ts", "cover_audio.m4a", "divx_packed_mp3.avi", "dnxhd.mov", "editlist.mp4", "flac.flac",
    "frag_bframes.mp4",
    "h264_10bit.mkv", "h264_422.mkv", "hevc.mp4", "longgop.mp4", "mjpeg.avi", "mp3_xing.mp3",
    "mpeg1_mp2.mpg", "mpeg2_gop3.mpg", "mpeg2_interlaced.ts", "mpeg2_intra.mkv", "mpeg2_opengop.mkv", "mpeg4_bframes.avi", "opus_late.mkv",
    "prores.mov", "rotate180.mp4", "rotate270.mp4", "rotate90.mp4", "sar_ntsc_43_dv.avi",
    "sar_ntsc_wide.mkv", "sar_pal_43.mpg", "sar_pal_wide.mp4", "size_change.ts", "still.png",
    "surround51.mp4", "theora_vorbis.ogv", "u8_8k.wav", "vfr.mp4", "video_late.mkv", "vp9_opus.mkv",
    "wma2.wma", "wmv2_wma.asf", "xvid_packed.avi",
};

struct KnownDifference_t {
    char const* file;   // a corpus file; "*" for a fault that can strike any file (a race)
    char const* cases;  // the cases it shows in, separated by spaces
    char const* fault;  // what differs and why
};

// The differences the check still finds; each entry goes when the fault it names is mended.
std::vector<KnownDifference_t> const kKnownDifferences = {
};

bool Names(char const* cases, std::string const& caseName) {
    std::istringstream words(cases);
    for (std::string word; words >> word;)
        if (word == caseName) return true;
    return false;
}

KnownDifference_t const* Known(std::string const& file, std::string const& caseName) {
    for (auto const& known : kKnownDifferences)
        if ((file == known.file || std::string(known.file) == "*") && Names(known.cases, caseName)) return &known;
    return nullptr;
}

class Conformance : public testing::TestWithParam<char const*> {};

TEST_P(Conformance, AgreesWithTheCli) {
    std::string const file = GetParam();
    vc::CheckOptions_t options;
    options.seeks = kSeeks;
    options.scratchDir = vff::test::OutputDir(std::string("conformance_") + testing::UnitTest::GetInstance()->current_test_info()->name());
    for (vc::CaseResult_t const& result : vc::Check(vff::test::MediaPath("corpus"), file, options)) {
        KnownDifference_t const* known = Known(file, result.name);
        if (result.outcome == vc::Outcome_t::Differs && !known)
            ADD_FAILURE() << file << ", " << result.name << ": " << result.detail;
        else if (result.outcome == vc::Outcome_t::Differs)
            std::cout << "known difference: " << file << ", " << result.name << " (" << known->fault
                      << "): " << result.detail << "\n";
        else if (known)
            std::cout << "now agrees, drop it from the known differences: " << file << ", " << result.name << "\n";
    }
}

// A chained Ogg with a damaged page in its first link: FFmpeg skips the page (its checksum fails)
// and reads on, and the CLI joins the second link right after the samples it decoded. The
// library reads on past the damage as well, with the second link at the same place.
TEST(ConformanceDamaged, AChainedOggReadsOnPastADamagedPageAsTheCli) {
    std::string const folder = vff::test::OutputDir("conformance_damaged_chain");
    std::string const file = "chained_vorbis_damaged.ogg";
    std::filesystem::copy_file(vff::test::MediaPath("corpus/chained_vorbis.ogg"), folder + "/" + file,
                               std::filesystem::copy_options::overwrite_existing);
    {
        // Inside the first link's page of samples (from byte 3336, 1800 bytes long).
        std::fstream damaged(folder + "/" + file, std::ios::in | std::ios::out | std::ios::binary);
        damaged.seekp(4000);
        std::string const junk(8, '\xff');
        damaged.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    vc::CheckOptions_t options;
    options.seeks = kSeeks;
    options.scratchDir = folder;
    for (vc::CaseResult_t const& result : vc::Check(folder, file, options))
        EXPECT_TRUE(result.outcome != vc::Outcome_t::Differs) << result.name << ": " << result.detail;
}

// The check's own rules on made-up lists: the picture showing at a time, and the differences
// that must be caught (a lost or changed picture, a time off by more than a frame, a lost or
// changed sample, a block stamped more than a sample off) next to those that agree.
std::vector<vc::Picture_t> Pictures(std::vector<double> const& times) {
    std::vector<vc::Picture_t> pictures;
    for (double time : times) pictures.push_back({"h" + std::to_string(pictures.size()), time, 0.04});
    return pictures;
}

TEST(ConformanceRules, PicturesShowingAtATime) {
    auto const all = Pictures({0.0, 0.04, 0.08, 0.12});
    EXPECT_EQ(vc::PictureShowingAt(all, 0.0), 0u);
    EXPECT_EQ(vc::PictureShowingAt(all, 0.0799), 1u);
    EXPECT_EQ(vc::PictureShowingAt(all, 0.08), 2u);
    EXPECT_EQ(vc::PictureShowingAt(all, 0.159), 3u);
    EXPECT_EQ(vc::PictureShowingAt(all, 0.16), 4u) << "past the last picture's end";
    auto const clip = vc::PicturesOfClip(all, 0.05, 0.12);
    ASSERT_EQ(clip.size(), 2u);
    EXPECT_EQ(clip[0].hash, "h1");
}

TEST(ConformanceRules, PictureDifferences) {
    auto const expected = Pictures({1.0, 1.04, 1.08});
    auto shifted = Pictures({0.0, 0.04, 0.08});
    shifted[0].time = 0.02;  // within one frame: the first picture stamped at the clip's start
    EXPECT_EQ(vc::ComparePictures(expected, shifted, 1.0), "");
    auto lost = shifted;
    lost.pop_back();
    EXPECT_NE(vc::ComparePictures(expected, lost, 1.0), "");
    auto changed = shifted;
    changed[1].hash = "other";
    EXPECT_NE(vc::ComparePictures(expected, changed, 1.0), "");
    auto late = shifted;
    late[2].time = 0.13;
    EXPECT_NE(vc::ComparePictures(expected, late, 1.0), "");
}

vc::Audio_t Ramp(long first, long count, double time) {
    vc::Audio_t audio;
    audio.rate = 1000;
    audio.channels = 1;
    for (long i = 0; i < count; ++i) audio.samples.push_back(static_cast<float>(first + i));
    for (long at = 0; at < count; at += 100) audio.blocks.push_back({at, std::min(100L, count - at), time + at / 1000.0});
    return audio;
}

TEST(ConformanceRules, AudioDifferences) {
    vc::Audio_t const expected = Ramp(0, 1000, 0.0);
    EXPECT_EQ(expected.PositionAt(0.25), 250);
    EXPECT_EQ(vc::CompareAudio(expected, 250, 750, Ramp(250, 500, 0.0), 0.25), "");
    EXPECT_EQ(vc::CompareAudio(expected, 250, 750, Ramp(251, 499, 0.0), 0.25), "") << "a cut one sample away";
    EXPECT_NE(vc::CompareAudio(expected, 250, 750, Ramp(250, 400, 0.0), 0.25), "") << "samples lost";
    EXPECT_NE(vc::CompareAudio(expected, 250, 750, Ramp(260, 490, 0.0), 0.25), "") << "the wrong samples";
    EXPECT_NE(vc::CompareAudio(expected, 250, 750, Ramp(250, 500, 0.003), 0.25), "") << "stamped 3 samples late";
    vc::Audio_t noisy = Ramp(250, 500, 0.0);
    noisy.samples[10] += 0.0005f;
    EXPECT_NE(vc::CompareAudio(expected, 250, 750, noisy, 0.25), "");
    EXPECT_EQ(vc::CompareAudio(expected, 250, 750, noisy, 0.25, 1e-3f), "") << "within a restart's tolerance";
}

INSTANTIATE_TEST_SUITE_P(Corpus, Conformance, testing::ValuesIn(kCorpus),
                         [](testing::TestParamInfo<char const*> const& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
