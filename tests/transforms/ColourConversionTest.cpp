// Colours through the picture converters: pictures whose tags are silent are read by their
// size (BT.709 from 720 lines, BT.601 below), converted into the destination's description and
// tagged with it; 10-bit pictures are dithered down to 8 bits, not truncated.
#include <gtest/gtest.h>

#include <map>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "support/LogCapture.h"
#include "support/PlayerColour.h"
#include "support/TestMedia.h"
#include "transforms/TransformTestUtil.h"
#include "video/VideoException.h"
#include "video/ffmpeg/ColorspaceConversionTransform.h"
#include "video/ffmpeg/FrameScaler.h"
#include "video/ffmpeg/VideoFilterGraph.h"

namespace {

using video::VideoFormat_t;
using namespace vff::test;

// Pure red in limited-range Y'CbCr: BT.601 (81, 90, 240), BT.709 (63, 102, 240).
struct Red {
    char const* name;
    int width, height;
    AVColorSpace tag;
    int y, u, v;
};

Red const kReds[] = {
    {"untagged SD holds BT.601", 720, 480, AVCOL_SPC_UNSPECIFIED, 81, 90, 240},
    {"untagged HD holds BT.709", 1280, 720, AVCOL_SPC_UNSPECIFIED, 63, 102, 240},
    {"HD tagged BT.601", 1280, 720, AVCOL_SPC_SMPTE170M, 81, 90, 240},
    {"SD tagged BT.709", 720, 480, AVCOL_SPC_BT709, 63, 102, 240},
};

std::shared_ptr<video::ffmpeg::Frame_t> RedPicture(Red const& red) {
    auto picture = MakePicture(red.width, red.height, AV_PIX_FMT_YUV420P, red.y, red.u, red.v);
    picture->Frame()->colorspace = red.tag;
    return picture;
}

TEST(ColourConversion, PoolFramesShowTheRedEachPictureHolds) {
    for (Red const& red : kReds) {
        SCOPED_TRACE(red.name);
        auto pool = TestPool::Make(red.width, red.height, VideoFormat_t::BGRA, 1);
        video::ffmpeg::ColorspaceConversionTransform_t transform(pool);
        transform.ProcessSample(RedPicture(red));
        auto out = Drain(transform);
        ASSERT_EQ(out.size(), 1u);
        AVFrame const& frame = Av(out[0]);
        uint8_t const* pixel = frame.data[0] + (frame.height / 2) * frame.linesize[0] + (frame.width / 2) * 4;
        EXPECT_NEAR(pixel[2], 255, 2);
        EXPECT_NEAR(pixel[1], 0, 2);
        EXPECT_NEAR(pixel[0], 0, 2);
        EXPECT_EQ(frame.colorspace, AVCOL_SPC_RGB);
        EXPECT_EQ(frame.color_range, AVCOL_RANGE_JPEG);
    }
}

// Into a Y'CbCr destination the matrix changes with the destination's size.
TEST(ColourConversion, ScalerConvertsIntoTheDestinationSizesMatrix) {
    struct {
        int width, height;
        AVColorSpace matrix;
        AVColorPrimaries primaries;
    } const destinations[] = {{1280, 720, AVCOL_SPC_BT709, AVCOL_PRI_BT709},
                              {720, 480, AVCOL_SPC_SMPTE170M, AVCOL_PRI_SMPTE170M}};
    for (Red const& red : kReds) {
        for (auto const& destination : destinations) {
            SCOPED_TRACE(std::string(red.name) + " into " + std::to_string(destination.height) + " lines");
            video::ffmpeg::FrameScaler_t scaler(red.width, red.height, destination.width, destination.height,
                                                VideoFormat_t::YUV420P, VideoFormat_t::YUV420P);
            auto input = RedPicture(red);
            Rgb const shown = PatchRgb(*input->Frame(), red.width / 2, red.height / 2, 2,
                                       PlayerMatrix(red.tag, red.height), AVCOL_RANGE_MPEG);
            auto out = scaler.GetScaledFrame(input);
            ASSERT_NE(out, nullptr);
            AVFrame const& frame = *out->Frame();
            EXPECT_EQ(frame.colorspace, destination.matrix);
            EXPECT_EQ(frame.color_primaries, destination.primaries);
            EXPECT_EQ(frame.color_range, AVCOL_RANGE_MPEG);
            Rgb const rgb = PatchRgb(frame, frame.width / 2, frame.height / 2, 2, destination.matrix, AVCOL_RANGE_MPEG);
            EXPECT_LE(MaxDifference(rgb, shown), 2.0) << Hex(rgb) << " for " << Hex(shown);
        }
    }
}

// A flat 10-bit luma of 402 is 100.5 in 8 bits: a dithered picture holds 100 and 101 in about
// equal parts (truncated, it would be 100 everywhere; rounded, 101 or 100 everywhere).
TEST(ColourConversion, TenBitPicturesAreDitheredIntoEightBits) {
    auto frames = Decode(MediaPath("colour_dither10.mkv"), AVMEDIA_TYPE_VIDEO);
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames[0]->Frame()->format, AV_PIX_FMT_YUV420P10LE);
    video::ffmpeg::VideoFilterGraph_t graph(VideoDescription(320, 240, VideoFormat_t::YUV420P10),
                                            VideoDescription(320, 240, VideoFormat_t::YUV420P));
    ASSERT_FALSE(graph.PassThrough());
    graph.ProcessSample(frames[0]);
    auto out = Drain(graph);
    ASSERT_EQ(out.size(), 1u);
    AVFrame const& frame = Av(out[0]);
    EXPECT_EQ(frame.format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(frame.colorspace, AVCOL_SPC_SMPTE170M);
    EXPECT_EQ(frame.color_range, AVCOL_RANGE_MPEG);
    std::map<int, int> counts;
    double sum = 0;
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x) {
            int const value = frame.data[0][y * frame.linesize[0] + x];
            ++counts[value];
            sum += value;
        }
    int const pixels = frame.width * frame.height;
    EXPECT_EQ(counts[100] + counts[101], pixels);
    EXPECT_GT(counts[100], pixels / 4);
    EXPECT_GT(counts[101], pixels / 4);
    EXPECT_NEAR(sum / pixels, 100.5, 0.1);
}

// PQ pictures are never converted as if they were SDR: the letterbox refuses them whether its
// input description or the frame says so, the pool conversion skips them (saying so once) and
// the scaler returns nothing.
TEST(ColourConversion, HdrPicturesAreRefused) {
    auto pq = [] {
        auto picture = MakePicture(320, 240, AV_PIX_FMT_YUV420P, 100, 128, 128);
        picture->Frame()->color_trc = AVCOL_TRC_SMPTE2084;
        return picture;
    };
    auto pqDescription = VideoDescription(320, 240, VideoFormat_t::YUV420P);
    video::VideoInfo_t info = pqDescription->Info();
    info.color.transfer = video::ColorTransfer_t::PQ;
    EXPECT_THROW(video::ffmpeg::VideoFilterGraph_t(std::make_unique<video::VideoMetadata_t>(info),
                                                   VideoDescription(640, 360, VideoFormat_t::YUV420P)),
                 video::VideoExportException_t);
    video::ffmpeg::VideoFilterGraph_t letterbox(VideoDescription(320, 240, VideoFormat_t::YUV420P),
                                                VideoDescription(640, 360, VideoFormat_t::YUV420P));
    EXPECT_THROW(letterbox.ProcessSample(pq()), video::VideoExportException_t);

    LogCapture log;
    auto pool = TestPool::Make(320, 240, VideoFormat_t::BGRA, 2);
    video::ffmpeg::ColorspaceConversionTransform_t transform(pool);
    transform.ProcessSample(pq());
    transform.ProcessSample(pq());
    EXPECT_TRUE(Drain(transform).empty());
    EXPECT_EQ(log.Count("HDR pictures (PQ or HLG) are not converted"), 1) << log.Dump();
    EXPECT_EQ(pool->FreeSamples(), 2u);

    video::ffmpeg::FrameScaler_t scaler(320, 240, 160, 120, VideoFormat_t::YUV420P, VideoFormat_t::BGRA);
    EXPECT_EQ(scaler.GetScaledFrame(pq()), nullptr);
}

}  // namespace
