// vff export end to end: a composition of five clips from two files (one an MPEG-TS whose
// container starts at 1.4 s, the other used three times, once over HTTP), of other sizes,
// frame rates and sample rates than the output, with a fade-in, a fade-out, a clip at speed 2
// and a muted clip. The export is read back: its length, A/V agreement, the frame number drawn
// into every picture, where the tone switches at the clip boundaries, the fades, the bars.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "ToolRunner.h"
#include "support/HttpServer.h"
#include "support/TestMedia.h"

namespace vff::test {
namespace {

constexpr int kWidth = 640, kHeight = 360, kRate = 48000;
constexpr double kFps = 30;

// Pictures that carry their frame number (see scripts/make-test-media), 1000 Hz at 44.1 kHz mono.
std::string ToneClipB() {
    return ToolMedia("tone1k_256x144_30.mp4",
                     "-f lavfi -i \"testsrc2=size=256x144:rate=30:duration=4,format=gray,geq=lum='if(lt(Y\\,16)\\,255*"
                     "mod(floor(N/pow(2\\,floor(X/20)))\\,2)\\,lum(X\\,Y))'\" -f lavfi -i "
                     "sine=frequency=1000:sample_rate=44100:duration=4 -c:v libx264 -g 15 -bf 2 -pix_fmt yuv420p "
                     "-c:a aac -ac 1 -shortest -f mp4");
}

struct Source {
    int width, height;
    double fps;
    double videoOffset;  // where the video stream starts on the file's time line
};

struct Clip {
    Source const* source;
    double start, end, speed;
    double toneHz;  // 0: silent in the export
};

// The frame number drawn into an output picture that shows `source` letterboxed.
int DrawnIndex(std::string const& picture, Source const& source) {
    double scale = std::min(double(kWidth) / source.width, double(kHeight) / source.height);
    int scaledWidth = int(source.width * scale + 0.5);
    double x0 = (kWidth - scaledWidth) / 2;
    int row = int(8 * scale);
    int index = 0;
    for (int bit = 0; bit < 16; ++bit) {
        int x = int(x0 + (20 * bit + 10) * scale);
        if (x >= x0 + scaledWidth) break;
        if (static_cast<unsigned char>(picture[row * kWidth + x]) > 128) index |= 1 << bit;
    }
    return index;
}

// Where, around `around` (seconds), the tone changes from `from` Hz to `to` Hz: the centre of
// the first 10 ms window in which the new tone is the stronger one.
double ToneSwitch(std::vector<float> const& audio, double around, double from, double to) {
    std::size_t const window = kRate / 100;
    for (std::size_t centre = std::size_t((around - 0.02) * kRate); centre < (around + 0.02) * kRate; centre += 12) {
        std::size_t begin = centre - window / 2;
        if (TonePower(audio, begin, window, to, kRate) > TonePower(audio, begin, window, from, kRate))
            return double(centre) / kRate;
    }
    return -1;
}

double RmsAt(std::vector<float> const& audio, double from, double to) {
    return Rms(audio, std::size_t(from * kRate), std::size_t((to - from) * kRate));
}

TEST(VffExport, FiveClipsFromTwoFilesReadBack) {
    std::string dir = OutputDir("VffExport.FiveClipsFromTwoFilesReadBack");
    std::string b = ToneClipB();
    std::string a = MediaPath("mpeg2_mp2.ts");
    ASSERT_TRUE(std::filesystem::exists(b));
    HttpServer server(std::filesystem::path(b).parent_path().string());
    double tsVideoOffset = std::stod(Probe(a, "v:0", "start_time")) - std::stod(Probe(a, "a:0", "start_time"));
    Source const srcA{320, 240, 25, std::max(0.0, tsVideoOffset)}, srcB{256, 144, 30, 0.0};
    Clip const clips[] = {
        {&srcB, 0.5, 2.0, 1, 1000},  // local, fade-in 0.5 s
        {&srcA, 1.0, 2.2, 1, 440},   // the MPEG-TS
        {&srcB, 0.2, 1.4, 1, 1000},  // the same file over HTTP, fade-out 0.4 s
        {&srcA, 0.2, 1.2, 2, 0},     // speed 2: silence, half the frames
        {&srcB, 2.0, 2.8, 1, 0},     // muted
    };
    std::string composition = dir + "/c.json";
    std::ofstream(composition) << R"({"output": {"width": 640, "height": 360, "frameRate": 30, "sampleRate": 48000, "channels": 2},
      "clips": [
        {"location": ")" << b << R"(", "start": 0.5, "end": 2.0, "fadeIn": 0.5},
        {"location": ")" << a << R"(", "start": 1.0, "end": 2.2},
        {"location": ")" << server.Url(std::filesystem::path(b).filename().string()) << R"(", "start": 0.2, "end": 1.4, "fadeOut": 0.4},
        {"location": ")" << a << R"(", "start": 0.2, "end": 1.2, "speed": 2},
        {"location": ")" << b << R"(", "start": 2.0, "end": 2.8, "volume": 0}]})";
    std::string out = dir + "/out.mp4";
    RunResult run = RunVff({"export", composition, "-o", out});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("wrote " + out + ": video h264 640x360 30 fps, audio aac 48000 Hz 2 ch; 5.20 s in ", 0), 0u)
        << run.out;
    EXPECT_NE(run.err.find("export: 100% (5.2 of 5.2 s)"), std::string::npos) << run.err;  // plain lines: not a terminal

    // Length: the sum of the clip lengths, on the frame grid; audio agrees within one AAC frame.
    double videoSeconds = std::stod(Probe(out, "v:0", "duration"));
    double audioSeconds = std::stod(Probe(out, "a:0", "duration"));
    EXPECT_NEAR(videoSeconds, 5.2, 1 / kFps);
    EXPECT_NEAR(audioSeconds, videoSeconds, 1024.0 / kRate);

    // Every picture shows the source frame its clip's trim and speed put there.
    std::vector<std::string> frames = DecodeGrayFrames(out, kWidth, kHeight);
    ASSERT_EQ(frames.size(), 156u);
    int first = 0;
    std::vector<double> boundaries;
    for (Clip const& clip : clips) {
        int count = int(std::lround((clip.end - clip.start) / clip.speed * kFps));
        for (int k = 0; k < count; ++k) {
            double fileTime = clip.start + k / kFps * clip.speed;
            int expected = int(std::floor((fileTime - clip.source->videoOffset) * clip.source->fps + 1e-6));
            ASSERT_EQ(DrawnIndex(frames[first + k], *clip.source), expected) << "output frame " << first + k;
        }
        // Letterboxing: the 4:3 source is pillarboxed (black bars left and right), 16:9 fills.
        std::string const& picture = frames[first + count / 2];
        bool bars = clip.source == &srcA;
        for (int x : {20, kWidth - 20})
            EXPECT_EQ(static_cast<unsigned char>(picture[kHeight / 2 * kWidth + x]) < 24, bars) << "frame " << first;
        first += count;
        boundaries.push_back(first / kFps);
    }

    std::vector<float> audio = DecodeMonoAudio(out, kRate);
    EXPECT_NEAR(double(audio.size()) / kRate, 5.2, 1024.0 / kRate);
    // The tone switches with the first frame of the next clip.
    EXPECT_NEAR(ToneSwitch(audio, boundaries[0], 1000, 440), boundaries[0], 0.002);
    EXPECT_NEAR(ToneSwitch(audio, boundaries[1], 440, 1000), boundaries[1], 0.002);
    // Fade-in over the first 0.5 s, fade-out over the last 0.4 s of the third clip.
    double full = RmsAt(audio, 0.7, 1.4);
    EXPECT_GT(full, 0.03);  // lavfi tones are at 1/8 of full scale
    EXPECT_LT(RmsAt(audio, 0.0, 0.02), 0.1 * full);
    EXPECT_LT(RmsAt(audio, 0.1, 0.15), RmsAt(audio, 0.25, 0.3));
    EXPECT_LT(RmsAt(audio, 0.25, 0.3), RmsAt(audio, 0.45, 0.5));
    EXPECT_NEAR(RmsAt(audio, 0.24, 0.26), full / 2, 0.15 * full);
    double fadeOutStart = boundaries[2] - 0.4;
    EXPECT_NEAR(RmsAt(audio, fadeOutStart - 0.3, fadeOutStart), full, 0.15 * full);
    EXPECT_GT(RmsAt(audio, fadeOutStart + 0.05, fadeOutStart + 0.1), RmsAt(audio, fadeOutStart + 0.25, fadeOutStart + 0.3));
    EXPECT_LT(RmsAt(audio, boundaries[2] - 0.02, boundaries[2]), 0.1 * full);
    // The clip at speed 2 and the muted clip are silent; the TS clip carries its tone.
    EXPECT_LT(RmsAt(audio, boundaries[2] + 0.05, boundaries[3] - 0.05), 0.01);
    EXPECT_LT(RmsAt(audio, boundaries[3] + 0.05, boundaries[4] - 0.05), 0.01);
    EXPECT_GT(RmsAt(audio, boundaries[0] + 0.1, boundaries[1] - 0.1), 0.03);
}

}  // namespace
}  // namespace vff::test
