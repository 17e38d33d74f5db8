// Where the letterbox puts pictures: by display aspect, turned upright, at exactly the output size,
// following size and format changes, flattening alpha, and from every pixel format FFmpeg names.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "support/LogCapture.h"
#include "transforms/TransformTestUtil.h"
#include "video/VideoException.h"
#include "video/ffmpeg/VideoFilterGraph.h"
#include "video/metadata/FormatTables.h"

namespace {

using video::VideoFormat_t;
using video::ffmpeg::Frame_t;
using video::ffmpeg::VideoFilterGraph_t;
using namespace vff::test;

std::unique_ptr<video::VideoMetadata_t> Turned(unsigned int width, unsigned int height, int rotation) {
    video::VideoInfo_t info = VideoDescription(width, height, VideoFormat_t::YUV420P)->Info();
    info.rotation = rotation;
    return std::make_unique<video::VideoMetadata_t>(info);
}

// The one picture a graph makes of `input`.
AVFrame const& PlaceOne(VideoFilterGraph_t& graph, std::shared_ptr<Frame_t> const& input,
                        std::vector<std::shared_ptr<video::MediaSampleIntf_t>>& keep) {
    graph.ProcessSample(input);
    keep = Drain(graph);
    if (keep.size() != 1) throw std::runtime_error("expected one picture, got " + std::to_string(keep.size()));
    return Av(keep[0]);
}

struct Region {
    int x, y, w, h;
};

// Pixels of the luma plane that are not what the region map says: `inside(col, row)` gives the
// expected luma inside the picture's region, black (16) outside. One pixel of slack on the
// region's edges, where scaling blends picture and bar.
int Misplaced(AVFrame const& frame, Region r, std::function<int(int, int)> const& inside, int tolerance = 3) {
    int wrong = 0;
    for (int row = 0; row < frame.height; ++row)
        for (int col = 0; col < frame.width; ++col) {
            bool const edge = (std::abs(col - r.x) <= 1 || std::abs(col - (r.x + r.w)) <= 1) ||
                              (std::abs(row - r.y) <= 1 || std::abs(row - (r.y + r.h)) <= 1);
            if (edge) continue;
            bool const in = col >= r.x && col < r.x + r.w && row >= r.y && row < r.y + r.h;
            int const luma = frame.data[0][row * frame.linesize[0] + col];
            wrong += in ? std::abs(luma - inside(col - r.x, row - r.y)) > tolerance : luma != 16;
        }
    return wrong;
}

int Flat(int, int) { return 180; }

// Anamorphic pictures fill the canvas by their display aspect (stored width x SAR), in square
// pixels.
TEST(LetterboxGeometry, AnamorphicPicturesArePlacedByTheirDisplayAspect) {
    struct {
        int w, h;
        video::Rational_t sar;
        Region placed;  // in a 1280x720 canvas
    } const rows[] = {
        {720, 576, {64, 45}, {0, 0, 1280, 720}},     // 16:9 PAL fills the frame
        {720, 576, {16, 15}, {160, 0, 960, 720}},    // 4:3 PAL pillarboxed
        {720, 480, {8, 9}, {160, 0, 960, 720}},      // 4:3 NTSC
        {720, 480, {32, 27}, {0, 0, 1280, 720}},     // 16:9 NTSC
        {1440, 1080, {4, 3}, {0, 0, 1280, 720}},     // HDV
        {640, 480, {1, 1}, {160, 0, 960, 720}},      // square pixels, for comparison
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::to_string(row.w) + "x" + std::to_string(row.h) + " SAR " + std::to_string(row.sar.num) +
                     "/" + std::to_string(row.sar.den));
        VideoFilterGraph_t graph(VideoDescription(row.w, row.h, VideoFormat_t::YUV420P, row.sar),
                                 VideoDescription(1280, 720, VideoFormat_t::YUV420P));
        auto input = MakePicture(row.w, row.h, AV_PIX_FMT_YUV420P, 180, 128, 128);
        input->Frame()->sample_aspect_ratio = video::ffmpeg::ToAVRational(row.sar);
        std::vector<std::shared_ptr<video::MediaSampleIntf_t>> keep;
        AVFrame const& frame = PlaceOne(graph, input, keep);
        ASSERT_EQ(frame.width, 1280);
        ASSERT_EQ(frame.height, 720);
        EXPECT_EQ(frame.sample_aspect_ratio.num, 1);
        EXPECT_EQ(frame.sample_aspect_ratio.den, 1);
        EXPECT_EQ(Misplaced(frame, row.placed, Flat), 0);
    }
}

// A display matrix turns the picture upright: the left half of a 64x32 picture (bright) is on top
// after a clockwise quarter turn, at the bottom after a counter-clockwise one, on the right after a
// half turn; the letterbox uses the turned size.
TEST(LetterboxGeometry, RotatedPicturesAreTurnedUprightAndPlacedByTheTurnedSize) {
    struct {
        int rotation;
        Region placed;  // in a 64x64 canvas
        std::function<int(int, int)> inside;
    } const rows[] = {
        {0, {0, 16, 64, 32}, [](int x, int) { return x < 32 ? 200 : 60; }},
        {90, {16, 0, 32, 64}, [](int, int y) { return y < 32 ? 200 : 60; }},
        {180, {0, 16, 64, 32}, [](int x, int) { return x < 32 ? 60 : 200; }},
        {270, {16, 0, 32, 64}, [](int, int y) { return y < 32 ? 60 : 200; }},
        {-90, {16, 0, 32, 64}, [](int, int y) { return y < 32 ? 60 : 200; }},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE("rotation " + std::to_string(row.rotation));
        VideoFilterGraph_t graph(Turned(64, 32, row.rotation), VideoDescription(64, 64, VideoFormat_t::YUV420P));
        auto input = MakePicture(64, 32, AV_PIX_FMT_YUV420P, 60, 128, 128);
        AVFrame* in = input->Frame();
        for (int y = 0; y < 32; ++y) std::fill_n(in->data[0] + y * in->linesize[0], 32, 200);
        std::vector<std::shared_ptr<video::MediaSampleIntf_t>> keep;
        AVFrame const& frame = PlaceOne(graph, input, keep);
        ASSERT_EQ(frame.width, 64);
        ASSERT_EQ(frame.height, 64);
        // The seam between the halves blends over a pixel or two.
        Region const r = row.placed;
        int wrong = 0;
        for (int y = r.y + 2; y < r.y + r.h - 2; ++y)
            for (int x = r.x + 2; x < r.x + r.w - 2; ++x) {
                int const expected = row.inside(x - r.x, y - r.y);
                int const seamX = x - r.x - r.w / 2, seamY = y - r.y - r.h / 2;
                bool const seam = (std::abs(seamX) <= 2 && r.w == 64) || (std::abs(seamY) <= 2 && r.h == 64);
                if (!seam) wrong += std::abs(frame.data[0][y * frame.linesize[0] + x] - expected) > 3;
            }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(Misplaced(frame, r, [&](int x, int y) { return frame.data[0][(y + r.y) * frame.linesize[0] + x + r.x]; }),
                  0)
            << "bars black";
    }
}

// Odd canvases are delivered exactly; sizes that cannot be delivered are refused at construction,
// named.
TEST(LetterboxGeometry, OddOutputSizesAreDeliveredExactly) {
    struct {
        int inW, inH, outW, outH;
        Region placed;
    } const rows[] = {
        {1280, 720, 853, 480, {0, 0, 853, 480}},
        {320, 240, 641, 361, {80, 0, 481, 361}},
        {320, 240, 853, 480, {106, 0, 640, 480}},
        {640, 360, 321, 321, {0, 70, 321, 181}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::to_string(row.outW) + "x" + std::to_string(row.outH));
        VideoFilterGraph_t graph(VideoDescription(row.inW, row.inH, VideoFormat_t::YUV420P),
                                 VideoDescription(row.outW, row.outH, VideoFormat_t::YUV420P));
        std::vector<std::shared_ptr<video::MediaSampleIntf_t>> keep;
        AVFrame const& frame = PlaceOne(graph, MakePicture(row.inW, row.inH, AV_PIX_FMT_YUV420P, 180, 128, 128), keep);
        ASSERT_EQ(frame.width, row.outW);
        ASSERT_EQ(frame.height, row.outH);
        EXPECT_EQ(Misplaced(frame, row.placed, Flat), 0);
    }
    for (auto [w, h] : {std::pair{0, 480}, std::pair{640, 0}, std::pair{100000, 100000}}) {
        std::string const size = std::to_string(w) + "x" + std::to_string(h);
        try {
            VideoFilterGraph_t graph(VideoDescription(320, 240, VideoFormat_t::YUV420P),
                                     VideoDescription(w, h, VideoFormat_t::YUV420P));
            ADD_FAILURE() << size << " was accepted";
        } catch (video::VideoExportException_t const& error) {
            EXPECT_NE(std::string(error.what()).find(size), std::string::npos) << error.what();
        }
    }
}

// A frame of another size or format than the graph was built for rebuilds it: a resolution
// switch keeps its geometry, in filtering and in pass-through mode.
TEST(LetterboxGeometry, SizeAndFormatChangesInMidStreamRebuildTheGraph) {
    struct {
        int w, h;
        AVPixelFormat format;
        Region placed;  // in 640x360
    } const frames[] = {
        {640, 360, AV_PIX_FMT_YUV420P, {0, 0, 640, 360}},
        {320, 240, AV_PIX_FMT_YUV420P, {80, 0, 480, 360}},
        {320, 240, AV_PIX_FMT_YUV444P, {80, 0, 480, 360}},
        {160, 90, AV_PIX_FMT_YUV422P, {0, 0, 640, 360}},
        {640, 360, AV_PIX_FMT_YUV420P, {0, 0, 640, 360}},
    };
    struct {
        int w, h;
        VideoFormat_t format;  // Unknown: a description that does not say, the graph waits for a frame
    } const descriptions[] = {{640, 360, VideoFormat_t::YUV420P},
                              {320, 240, VideoFormat_t::YUV420P},
                              {640, 360, VideoFormat_t::Unknown}};
    for (auto const& described : descriptions) {
        SCOPED_TRACE("described as " + std::to_string(described.w) + "x" + std::to_string(described.h) + " format " +
                     std::to_string(static_cast<int>(described.format)));
        LogCapture log;
        VideoFilterGraph_t graph(VideoDescription(described.w, described.h, described.format),
                                 VideoDescription(640, 360, VideoFormat_t::YUV420P));
        EXPECT_EQ(graph.PassThrough(), described.w == 640 && described.format == VideoFormat_t::YUV420P);
        for (auto const& f : frames) {
            SCOPED_TRACE(std::to_string(f.w) + "x" + std::to_string(f.h) + " " + av_get_pix_fmt_name(f.format));
            std::vector<std::shared_ptr<video::MediaSampleIntf_t>> keep;
            AVFrame const& frame = PlaceOne(graph, MakePicture(f.w, f.h, f.format, 180, 128, 128), keep);
            ASSERT_EQ(frame.width, 640);
            ASSERT_EQ(frame.height, 360);
            ASSERT_EQ(frame.format, AV_PIX_FMT_YUV420P);
            EXPECT_EQ(Misplaced(frame, f.placed, Flat), 0);
            EXPECT_EQ(graph.PassThrough(), f.w == 640 && f.format == AV_PIX_FMT_YUV420P);
        }
        EXPECT_GE(log.Count("the letterbox follows", base::system::LogLevel::Warning), 3) << log.Dump();
        // A switch to a format nothing converts is refused by name, not fed to FFmpeg (whose
        // "Invalid argument" would blame the output); the next convertible frame is placed again.
        try {
            graph.ProcessSample(MakePicture(640, 360, AV_PIX_FMT_UYYVYY411, 180, 128, 128));
            ADD_FAILURE() << "a uyyvyy411 frame was taken";
        } catch (video::VideoExportException_t const& error) {
            // The description names no codec: the stream, its size and its format are named.
            EXPECT_NE(std::string(error.what())
                          .find("the pictures of video stream 0 (640x360, pixel format uyyvyy411) cannot be converted"),
                      std::string::npos)
                << error.what();
        }
        std::vector<std::shared_ptr<video::MediaSampleIntf_t>> keep;
        EXPECT_EQ(Misplaced(PlaceOne(graph, MakePicture(320, 240, AV_PIX_FMT_YUV420P, 180, 128, 128), keep),
                            {80, 0, 480, 360}, Flat),
                  0);
    }
}

// Alpha is composited over black for an output without alpha: opaque keeps its colour, half
// transparent is half way to black, transparent is black.
TEST(LetterboxGeometry, AlphaIsFlattenedOverBlack) {
    struct {
        AVPixelFormat format;
        VideoFormat_t host;
        int opaque;  // expected luma
    } const rows[] = {
        {AV_PIX_FMT_YUVA444P, VideoFormat_t::YUVA444P, 180},
        {AV_PIX_FMT_RGBA, VideoFormat_t::RGBA, 188},  // 200 grey in BT.601 limited range
        {AV_PIX_FMT_YUVA444P12LE, VideoFormat_t::YUVA444P12LE, 188},
        {AV_PIX_FMT_GBRAP, VideoFormat_t::GBRAP, 188},
        {AV_PIX_FMT_YUVA420P, VideoFormat_t::YUVA420P, 188},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(av_get_pix_fmt_name(row.format));
        VideoFilterGraph_t graph(VideoDescription(48, 16, row.host), VideoDescription(48, 16, VideoFormat_t::YUV420P));
        std::vector<std::shared_ptr<video::MediaSampleIntf_t>> keep;
        AVFrame const& frame = PlaceOne(graph, MakeTranslucentPicture(row.format), keep);
        auto luma = [&](int x) { return frame.data[0][8 * frame.linesize[0] + x]; };
        EXPECT_NEAR(luma(8), row.opaque, 2);
        EXPECT_NEAR(luma(24), 16 + (row.opaque - 16) * 128 / 255, 3);
        EXPECT_NEAR(luma(40), 16, 1);
        EXPECT_NEAR(frame.data[1][4 * frame.linesize[1] + 20], 128, 2);
    }
}

// Every pixel format FFmpeg names either reaches the output (a black square into a yuv420p
// canvas twice as wide) or is refused at construction with a message naming the format; the formats swscale
// cannot read (hardware surfaces, bitstream formats) are the refused ones.
TEST(LetterboxGeometry, EveryFfmpegPixelFormatIsConvertedOrRefusedByName) {
    // FFmpeg 5.1 itself crashes scaling a 16x16 NV12 picture into a padded canvas (the ffmpeg CLI
    // too): 64 rows stay clear of that.
    int const kSide = 64;
    std::string converted, refused;
    for (AVPixFmtDescriptor const* d = av_pix_fmt_desc_next(nullptr); d; d = av_pix_fmt_desc_next(d)) {
        AVPixelFormat const format = av_pix_fmt_desc_get_id(d);
        SCOPED_TRACE(d->name);
        VideoFormat_t const host = video::ffmpeg::FromFfmpegVideoFormat(format);
        std::unique_ptr<VideoFilterGraph_t> graph;
        try {
            graph = std::make_unique<VideoFilterGraph_t>(VideoDescription(kSide, kSide, host),
                                                         VideoDescription(2 * kSide, kSide, VideoFormat_t::YUV420P));
        } catch (video::VideoExportException_t const& error) {
            EXPECT_FALSE(sws_isSupportedInput(format)) << error.what();
            EXPECT_NE(std::string(error.what()).find(std::string("pixel format ") + d->name), std::string::npos)
                << error.what();
            refused += std::string(refused.empty() ? "" : " ") + d->name;
            continue;
        }
        ASSERT_TRUE(sws_isSupportedInput(format));
        auto input = MakeBlackPicture(kSide, kSide, format);
        ASSERT_TRUE(input->Frame()->data[0]);
        graph->ProcessSample(input);
        auto out = Drain(*graph);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(Av(out[0]).width, 2 * kSide);
        EXPECT_EQ(Av(out[0]).format, AV_PIX_FMT_YUV420P);
        converted += std::string(converted.empty() ? "" : " ") + d->name;
    }
    RecordProperty("converted", converted);
    RecordProperty("refused", refused);
    std::printf("converted: %s\nrefused: %s\n", converted.c_str(), refused.c_str());
}

}  // namespace
