// The composition schema: valid files and the one error line each invalid file gives.
#include <gtest/gtest.h>

#include "Composition.h"
#include "Error.h"

namespace vff {
namespace {

struct Invalid {
    char const* json;
    char const* line;
};

class CompositionInvalid : public ::testing::TestWithParam<Invalid> {};

TEST_P(CompositionInvalid, GivesOneClearLine) {
    try {
        ParseComposition(GetParam().json, "c.json", "/media");
        FAIL() << "accepted: " << GetParam().json;
    } catch (Error const& error) {
        EXPECT_EQ(error.what(), std::string(GetParam().line));
    }
}

INSTANTIATE_TEST_SUITE_P(Schema, CompositionInvalid, ::testing::Values(
    Invalid{R"({"clips": [)", "c.json: not valid JSON: parse error at line 1, column 12: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
    Invalid{R"([1, 2])", "c.json: must be an object"},
    Invalid{R"({"output": {}})", "c.json: clips: is missing"},
    Invalid{R"({"clips": []})", "c.json: clips: must hold at least one clip"},
    Invalid{R"({"clips": [{"location": "a.mp4"}], "extra": 1})", "c.json: unknown field \"extra\""},
    Invalid{R"({"clips": [{"location": "a.mp4", "file": "b"}]})", "c.json: clips[0]: unknown field \"file\""},
    Invalid{R"({"output": {"fps": 30}, "clips": [{"location": "a.mp4"}]})", "c.json: output: unknown field \"fps\""},
    Invalid{R"({"clips": [{"start": 1}]})", "c.json: clips[0].location: is missing"},
    Invalid{R"({"clips": [{"location": "ftp://h/a.mp4"}]})", "c.json: clips[0].location: \"ftp://h/a.mp4\" is neither a local path nor an http(s) address"},
    Invalid{R"({"clips": [{"location": "a.mp4", "start": "1"}]})", "c.json: clips[0].start: must be a number"},
    Invalid{R"({"clips": [{"location": "a.mp4", "start": 3, "end": 2}]})", "c.json: clips[0]: end (2) must be after start (3)"},
    Invalid{R"({"clips": [{"location": "a.mp4", "start": -1}]})", "c.json: clips[0].start: -1 must not be negative"},
    Invalid{R"({"clips": [{"location": "a.mp4"}, {"location": "a.mp4", "volume": -0.5}]})", "c.json: clips[1].volume: -0.5 must not be negative"},
    Invalid{R"({"clips": [{"location": "a.mp4", "speed": 0}]})", "c.json: clips[0].speed: 0 must be above 0"},
    Invalid{R"({"clips": [{"location": "a.mp4", "end": 2, "fadeIn": 1.5, "fadeOut": 1}]})", "c.json: clips[0]: the fades (2.5 s) are longer than the clip (2 s)"},
    Invalid{R"({"output": {"width": 0}, "clips": [{"location": "a.mp4"}]})", "c.json: output.width: 0 is outside 2 .. 8192"},
    Invalid{R"({"output": {"height": 241}, "clips": [{"location": "a.mp4"}]})", "c.json: output.height: 241 must be even"},
    Invalid{R"({"output": {"width": 320.5}, "clips": [{"location": "a.mp4"}]})", "c.json: output.width: must be a whole number"},
    Invalid{R"({"output": {"frameRate": "30/0"}, "clips": [{"location": "a.mp4"}]})", "c.json: output.frameRate: \"30/0\" is not a frame rate between 1 and 240 (like 30 or \"30000/1001\")"},
    Invalid{R"({"output": {"frameRate": true}, "clips": [{"location": "a.mp4"}]})", "c.json: output.frameRate: must be a number or a string like \"30000/1001\""},
    Invalid{R"({"output": {"quality": "ultra"}, "clips": [{"location": "a.mp4"}]})", "c.json: output.quality: \"ultra\" is not one of low, medium, high, best"},
    Invalid{R"({"output": {"channels": 9}, "clips": [{"location": "a.mp4"}]})", "c.json: output.channels: 9 is outside 1 .. 8"}));

TEST(CompositionValid, FullFileWithDefaultsAndResolvedLocations) {
    Composition c = ParseComposition(R"({
      "output": {"width": 1920, "height": 1080, "frameRate": "30000/1001", "sampleRate": 44100,
                 "channels": 1, "videoBitRate": 8000000, "audioBitRate": 160000, "quality": "best",
                 "path": "out/x.mp4"},
      "clips": [
        {"location": "a.mp4", "start": 5.0, "end": 15.0, "fadeIn": 0.5},
        {"location": "../b.ts"},
        {"location": "HTTPS://example.com/c.mkv", "start": 2, "end": 12, "volume": 0.8, "speed": 2, "fadeOut": 0.5}
      ]})", "c.json", "/media/comp");
    EXPECT_EQ(c.output.width, 1920);
    EXPECT_EQ(c.output.height, 1080);
    EXPECT_EQ(c.output.frameRate, (video::Rational_t{30000, 1001}));
    EXPECT_EQ(c.output.sampleRate, 44100);
    EXPECT_EQ(c.output.channels, 1);
    EXPECT_EQ(c.output.quality, video::Quality_t::Best);
    EXPECT_EQ(c.output.path, "/media/comp/out/x.mp4");
    ASSERT_EQ(c.clips.size(), 3u);
    EXPECT_EQ(c.clips[0].location, "/media/comp/a.mp4");
    EXPECT_EQ(c.clips[0].fadeIn, 0.5);
    EXPECT_FALSE(c.clips[0].fadeOut);
    EXPECT_EQ(c.clips[1].location, "/media/b.ts");
    EXPECT_EQ(c.clips[1].start, 0.0);
    EXPECT_FALSE(c.clips[1].end);
    EXPECT_EQ(c.clips[1].speed, 1.0);
    EXPECT_EQ(c.clips[1].volume, 1.0);
    EXPECT_EQ(c.clips[2].location, "HTTPS://example.com/c.mkv");
    EXPECT_EQ(c.clips[2].speed, 2.0);
}

TEST(CompositionValid, FrameRatesAndDefaultOutput) {
    Composition c = ParseComposition(R"({"clips": [{"location": "/abs/a.mp4"}]})", "c.json", "/media");
    EXPECT_EQ(c.output.width, 1280);
    EXPECT_EQ(c.output.frameRate, (video::Rational_t{30, 1}));
    EXPECT_EQ(c.output.quality, video::Quality_t::Medium);
    EXPECT_TRUE(c.output.path.empty());
    EXPECT_EQ(c.clips[0].location, "/abs/a.mp4");
    struct { char const* text; video::Rational_t rate; } const rates[] = {
        {"25", {25, 1}}, {"29.97", {2997, 100}}, {"23.976", {23976, 1000}}, {"24000/1001", {24000, 1001}}};
    for (auto const& r : rates) EXPECT_EQ(ParseFrameRate(r.text, "r"), r.rate) << r.text;
    Composition numeric = ParseComposition(R"({"output": {"frameRate": 50}, "clips": [{"location": "a"}]})", "c", "/");
    EXPECT_EQ(numeric.output.frameRate, (video::Rational_t{50, 1}));
}

TEST(CompositionFile, UnreadableFileIsOneLine) {
    try {
        LoadComposition("/nonexistent/c.json");
        FAIL();
    } catch (Error const& error) {
        EXPECT_STREQ(error.what(), "cannot read composition /nonexistent/c.json");
    }
}

}  // namespace
}  // namespace vff
