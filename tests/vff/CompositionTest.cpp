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
    Invalid{R"({"output": {"channels": 9}, "clips": [{"location": "a.mp4"}]})", "c.json: output.channels: 9 is outside 1 .. 8"},
    // A location is shown with its credentials and signed query masked, whatever its scheme.
    Invalid{R"({"clips": [{"location": "ftp://user:secret@host/x.mp4?token=abc"}]})", "c.json: clips[0].location: \"ftp://***@host/x.mp4?token=***\" is neither a local path nor an http(s) address"},
    Invalid{R"({"clips": [{"location": "a.mp4\u0000.png"}]})", "c.json: clips[0].location: must not hold a NUL character"},
    Invalid{R"({"output": {"path": "out.mp4\u0000"}, "clips": [{"location": "a.mp4"}]})", "c.json: output.path: must not hold a NUL character"},
    // A key given twice is refused where it is, at any depth.
    Invalid{R"({"clips": [{"location": "a.mp4"}], "clips": []})", "c.json: duplicate field \"clips\""},
    Invalid{R"({"output": {"width": 320, "width": 640}, "clips": [{"location": "a.mp4"}]})", "c.json: output: duplicate field \"width\""},
    Invalid{R"({"clips": [{"location": "a.mp4"}, {"location": "b.mp4", "start": 1, "start": 2}]})", "c.json: clips[1]: duplicate field \"start\""},
    // Numbers beyond a double, and far beyond what a field allows, before any conversion.
    Invalid{R"({"clips": [{"location": "a.mp4", "end": 1e400}]})", "c.json: not valid JSON: number overflow parsing '1e400'"},
    Invalid{R"({"output": {"width": 1e19}, "clips": [{"location": "a.mp4"}]})", "c.json: output.width: 1e+19 is outside 2 .. 8192"},
    Invalid{R"({"output": {"sampleRate": -1e300}, "clips": [{"location": "a.mp4"}]})", "c.json: output.sampleRate: -1e+300 is outside 8000 .. 192000"},
    Invalid{R"({"output": {"videoBitRate": 18446744073709551615}, "clips": [{"location": "a.mp4"}]})", "c.json: output.videoBitRate: 1.84467e+19 is outside 10000 .. 4e+08"},
    Invalid{R"({"output": {"frameRate": 1e19}, "clips": [{"location": "a.mp4"}]})", "c.json: output.frameRate: \"1e+19\" is not a frame rate between 1 and 240 (like 30 or \"30000/1001\")"},
    Invalid{R"({"clips": [{"location": "a.mp4", "end": 1e18}]})", "c.json: clips[0].end: 1e+18 is outside 0 .. 1e+07"},
    Invalid{R"({"clips": [{"location": "a.mp4", "start": 1e16}]})", "c.json: clips[0].start: 1e+16 is outside 0 .. 1e+07"},
    Invalid{R"({"clips": [{"location": "a.mp4", "fadeIn": 1e300}]})", "c.json: clips[0].fadeIn: 1e+300 is outside 0 .. 1e+07"},
    // The limits: speeds from 0.01 to 100, at most 24 hours of output per clip.
    Invalid{R"({"clips": [{"location": "a.mp4", "speed": 1e-9}]})", "c.json: clips[0].speed: 1e-09 is outside 0.01 .. 100"},
    Invalid{R"({"clips": [{"location": "a.mp4", "speed": 100.5}]})", "c.json: clips[0].speed: 100.5 is outside 0.01 .. 100"},
    Invalid{R"({"clips": [{"location": "a.mp4", "end": 86400.5}]})", "c.json: clips[0]: the clip lasts 86400.5 s, longer than the longest export (86400 s)"},
    Invalid{R"({"clips": [{"location": "a.mp4", "end": 865, "speed": 0.01}]})", "c.json: clips[0]: the clip lasts 86500 s, longer than the longest export (86400 s)"}));

TEST(CompositionValid, LimitsAreInclusive) {
    Composition c = ParseComposition(R"({"clips": [{"location": "a.mp4", "end": 864, "speed": 0.01},
      {"location": "a.mp4", "start": 9999000, "end": 10000000, "speed": 100}]})", "c.json", "/media");
    EXPECT_EQ(c.clips[0].speed, 0.01);
    EXPECT_EQ(c.clips[1].end, 1e7);
}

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
