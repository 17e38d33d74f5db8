// Picture conversion: the fixed scaler and the pool-filling conversion transform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "support/LogCapture.h"
#include "support/TestMedia.h"
#include "transforms/TransformTestUtil.h"
#include "video/VideoException.h"
#include "video/ffmpeg/ColorspaceConversionTransform.h"
#include "video/ffmpeg/FrameScaler.h"
#include "video/metadata/FormatTables.h"

namespace {

using base::system::LogLevel;
using video::VideoFormat_t;
using video::ffmpeg::ColorspaceConversionTransform_t;
using video::ffmpeg::Frame_t;
using video::ffmpeg::FrameScaler_t;
using namespace vff::test;

constexpr char kSizeWarning[] =
    "WARNING: ColorspaceConversionTransform_t: the input and output frame sizes do not match.  Transform is "
    "is "
    "performing scaling to prevent a buffer overflow, which will very be slow";
constexpr char kNewContext[] = "ColorspaceConversionTransform_t: new conversion context";

// A colour in YUV with the matrix and range it is tagged with, and the RGB it stands for.
struct Colour {
    char const* name;
    AVColorSpace space;
    AVColorRange range;
    int y, u, v;
    int r, g, b;
};

// Red in each description; untagged pictures are converted as BT.601 limited range.
Colour const kColours[] = {
    {"601 red, untagged", AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, 81, 90, 240, 255, 0, 0},
    {"709 red, tagged 709", AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 63, 102, 240, 255, 0, 0},
    {"709 red, untagged", AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, 63, 102, 240, 233, 0, 2},
    {"full-range 601 red, tagged", AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG, 76, 85, 255, 255, 0, 0},
    {"white", AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, 235, 128, 128, 255, 255, 255},
};

std::shared_ptr<Frame_t> Tagged(Colour const& c, int width, int height,
                                AVPixelFormat format = AV_PIX_FMT_YUV420P) {
    auto picture = MakePicture(width, height, format, c.y, c.u, c.v);
    picture->Frame()->colorspace = c.space;
    picture->Frame()->color_range = c.range;
    return picture;
}

void ExpectBgra(AVFrame const& frame, Colour const& c) {
    SCOPED_TRACE(c.name);
    uint8_t const* pixel = frame.data[0] + (frame.height / 2) * frame.linesize[0] + (frame.width / 2) * 4;
    EXPECT_NEAR(pixel[2], c.r, 4);
    EXPECT_NEAR(pixel[1], c.g, 4);
    EXPECT_NEAR(pixel[0], c.b, 4);
}

// ---------------------------------------------------------------------------------------------
// FrameScaler_t

TEST(FrameScaler, ConstructionFailures) {
    struct {
        int width;
        VideoFormat_t source, destination;
        char const* message;
    } const rows[] = {
        {64, VideoFormat_t::DXVA2, VideoFormat_t::YUV420P, "Unsupported source pixel format"},
        {64, VideoFormat_t::YUV420P, VideoFormat_t::DXVA2, "Unsupported destination pixel format"},
        {0, VideoFormat_t::YUV420P, VideoFormat_t::BGRA, "Failed to allocate scale context"},
    };
    for (auto const& row : rows) {
        try {
            FrameScaler_t scaler(row.width, 48, 32, 24, row.source, row.destination);
            ADD_FAILURE() << "no exception for " << row.message;
        } catch (video::VideoException_t const& e) {
            EXPECT_EQ(e.Message(), row.message);
        }
    }
}

TEST(FrameScaler, ScaledFrameHasItsGeometryAndNoTimes) {
    LogCapture log;
    FrameScaler_t scaler(320, 240, 160, 120, VideoFormat_t::YUV420P, VideoFormat_t::BGRA);
    EXPECT_EQ(scaler.GetScaledFrame(nullptr), nullptr);
    // The context reads the geometry it was made for: other sizes or formats are refused.
    EXPECT_EQ(scaler.GetScaledFrame(MakePicture(160, 120, AV_PIX_FMT_YUV420P, 16, 128, 128)), nullptr);
    EXPECT_EQ(scaler.GetScaledFrame(MakePicture(320, 240, AV_PIX_FMT_YUV444P, 16, 128, 128)), nullptr);
    EXPECT_EQ(log.Count("does not match the scaler's source", LogLevel::Error), 2);
    for (auto const& colour : kColours) {
        auto input = Tagged(colour, 320, 240);
        input->TimeStamp(3.0);
        input->Duration(0.04);
        auto out = scaler.GetScaledFrame(input);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->Frame()->width, 160);
        EXPECT_EQ(out->Frame()->height, 120);
        EXPECT_EQ(out->Frame()->format, AV_PIX_FMT_BGRA);
        EXPECT_EQ(out->TimeStamp(), 0.0);
        EXPECT_EQ(out->Duration(), 0.0);
        ExpectBgra(*out->Frame(), colour);
    }
}

// ---------------------------------------------------------------------------------------------
// ColorspaceConversionTransform_t

TEST(ColorspaceConversion, ConvertsWithTheFramesColourDescription) {
    auto pool = TestPool::Make(64, 48, VideoFormat_t::BGRA, 2);
    ColorspaceConversionTransform_t transform(pool);
    for (auto const& colour : kColours) {
        transform.ProcessSample(Tagged(colour, 64, 48, AV_PIX_FMT_YUV444P));
        auto out = Drain(transform);
        ASSERT_EQ(out.size(), 1u);
        ExpectBgra(Av(out[0]), colour);
    }
}

// The context follows sizes and pixel formats: reused while both stay, rebuilt when either
// changes. A pool frame of another size still gets the whole picture, scaled, with a warning.
TEST(ColorspaceConversion, ContextReuseRebuildAndSizeWarning) {
    LogCapture log;
    auto pool = TestPool::Make(640, 360, VideoFormat_t::BGRA, 2);
    ColorspaceConversionTransform_t transform(pool);
    struct {
        int width, height;
        AVPixelFormat format;
        int frames;
        int contexts, warnings;  // totals after the step
    } const steps[] = {
        {640, 360, AV_PIX_FMT_YUV420P, 3, 1, 0},
        {640, 360, AV_PIX_FMT_YUV444P, 2, 2, 0},  // a format change alone rebuilds
        {320, 180, AV_PIX_FMT_YUV444P, 2, 3, 2},
        {320, 180, AV_PIX_FMT_YUV444P, 1, 3, 3},
        {640, 360, AV_PIX_FMT_YUV444P, 1, 4, 3},
        {640, 360, AV_PIX_FMT_YUV420P, 1, 5, 3},  // a 4:4:4 context would over-read these planes
    };
    double time = 0.0;
    for (auto const& step : steps) {
        for (int i = 0; i < step.frames; ++i) {
            auto input = MakePicture(step.width, step.height, step.format, 235, 128, 128, time);
            transform.ProcessSample(input);
            auto out = Drain(transform);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_DOUBLE_EQ(out[0]->TimeStamp(), time);
            EXPECT_DOUBLE_EQ(out[0]->Duration(), 0.04);
            EXPECT_EQ(Av(out[0]).width, 640);
            ExpectBgra(Av(out[0]), kColours[4]);
            time += 0.04;
        }
        EXPECT_EQ(log.Count(kNewContext, LogLevel::Trace), step.contexts) << step.width << " " << step.format;
        EXPECT_EQ(log.Count(kSizeWarning, LogLevel::Warning), step.warnings);
    }
    EXPECT_EQ(pool->FreeSamples(), 2u) << "every output went back to the pool";
}

// A decoded picture converted into a bgra pool frame agrees with the ffmpeg CLI's conversion.
TEST(ColorspaceConversion, RealPictureMatchesTheCli) {
    auto frames = Decode(MediaPath("small43.mp4"), AVMEDIA_TYPE_VIDEO);
    ASSERT_FALSE(frames.empty());
    std::string const reference = OutputDir("ColorspaceConversion_RealPicture") + "/first.bgra";
    std::string const command = "ffmpeg -nostdin -v error -y -i '" + MediaPath("small43.mp4") +
                                "' -frames:v 1 -pix_fmt bgra -f rawvideo '" + reference + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(reference, std::ios::binary);
    std::vector<unsigned char> const expected(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(expected.size(), 160u * 120u * 4u);

    auto pool = TestPool::Make(160, 120, VideoFormat_t::BGRA, 1);
    ColorspaceConversionTransform_t transform(pool);
    transform.ProcessSample(frames.front());
    auto out = Drain(transform);
    ASSERT_EQ(out.size(), 1u);
    AVFrame const& frame = Av(out[0]);
    double squared = 0.0;
    for (int row = 0; row < 120; ++row)
        for (int col = 0; col < 160; ++col)
            for (int c = 0; c < 3; ++c) {
                double const d = frame.data[0][row * frame.linesize[0] + col * 4 + c] -
                                 expected[(row * 160 + col) * 4 + c];
                squared += d * d;
            }
    double const mse = squared / (160.0 * 120.0 * 3.0);
    double const psnr = mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
    EXPECT_GT(psnr, 35.0);
}

// Nothing to convert (no frame, no pool frame, no conversion for the pair): no output, and the
// pool frame goes back. The unconvertible pair is reported once.
TEST(ColorspaceConversion, SkipsWhatItCannotConvert) {
    LogCapture log;
    auto pool = TestPool::Make(64, 48, VideoFormat_t::BGRA, 1);
    ColorspaceConversionTransform_t transform(pool);
    transform.ProcessSample(std::make_shared<NotAFrame>());
    transform.ProcessSample(nullptr);
    auto hardware = std::make_shared<Frame_t>();
    hardware->Frame()->width = 64;
    hardware->Frame()->height = 48;
    hardware->Frame()->format = AV_PIX_FMT_VAAPI;
    for (int i = 0; i < 3; ++i) {
        transform.ProcessSample(MakePicture(64, 48, AV_PIX_FMT_UYYVYY411, 16, 0, 0));
        transform.ProcessSample(hardware);
    }
    EXPECT_EQ(transform.NextSample(), nullptr);
    EXPECT_EQ(pool->FreeSamples(), 1u);
    EXPECT_EQ(log.Count("no conversion from", LogLevel::Error), 2) << "once per pair: " << log.Dump();

    auto held = pool->AcquireSample();  // an exhausted pool gives nothing to fill
    transform.ProcessSample(MakePicture(64, 48, AV_PIX_FMT_YUV420P, 16, 128, 128));
    EXPECT_EQ(transform.NextSample(), nullptr);
}

// Outputs are dropped on a consumer thread; every one goes back to the pool there.
TEST(ColorspaceConversionConcurrency, FramesReturnToThePoolFromAnotherThread) {
    constexpr int kFrames = 60;
    auto pool = TestPool::Make(64, 48, VideoFormat_t::BGRA, 3);
    ColorspaceConversionTransform_t transform(pool);
    std::mutex mutex;  // guards queue and done
    std::condition_variable ready;
    std::deque<std::shared_ptr<video::MediaSampleIntf_t>> queue;
    bool done = false;
    std::thread consumer([&] {
        for (;;) {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return done || !queue.empty(); });
            if (queue.empty()) return;
            auto sample = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            sample.reset();  // back to the pool on this thread
        }
    });
    for (int i = 0; i < kFrames; ++i) {
        while (pool->FreeSamples() == 0) std::this_thread::yield();
        transform.ProcessSample(MakePicture(64, 48, AV_PIX_FMT_YUV420P, 235, 128, 128, i * 0.04));
        auto out = Drain(transform);
        ASSERT_EQ(out.size(), 1u);
        std::lock_guard lock(mutex);
        queue.push_back(std::move(out[0]));
        ready.notify_one();
    }
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    ready.notify_one();
    consumer.join();
    EXPECT_EQ(pool->Returns(), kFrames);
    EXPECT_EQ(pool->FreeSamples(), 3u);
}

// A long conversion run; the sanitizer build's leak checker sees any context or picture that is
// not freed (a re-initialised cached context leaks about 64 KB each time).
// Alpha bound for a pool or scaler format without it is composited over black: opaque keeps its
// colour, alpha 128 is half way to black, transparent is black (video black, luma 16, in YUV).
TEST(FrameConversion, AlphaIsFlattenedOverBlack) {
    struct {
        AVPixelFormat source;
        VideoFormat_t host;
        VideoFormat_t destination;
        int opaque, transparent;  // expected first component (luma, or red)
    } const rows[] = {
        {AV_PIX_FMT_YUVA444P, VideoFormat_t::YUVA444P, VideoFormat_t::YUV420P, 180, 16},
        {AV_PIX_FMT_YUVA444P, VideoFormat_t::YUVA444P, VideoFormat_t::RGB24, 191, 0},
        {AV_PIX_FMT_RGBA, VideoFormat_t::RGBA, VideoFormat_t::YUV420P, 188, 16},
        {AV_PIX_FMT_RGBA, VideoFormat_t::RGBA, VideoFormat_t::RGB24, 200, 0},
        // ProRes 4444 decodes into 12 bits with alpha; lossless codecs give planar RGB with alpha.
        {AV_PIX_FMT_YUVA444P12LE, VideoFormat_t::YUVA444P12LE, VideoFormat_t::YUV420P, 188, 16},
        {AV_PIX_FMT_YUVA444P12LE, VideoFormat_t::YUVA444P12LE, VideoFormat_t::RGB24, 200, 0},
        {AV_PIX_FMT_GBRAP, VideoFormat_t::GBRAP, VideoFormat_t::YUV420P, 188, 16},
        {AV_PIX_FMT_YUVA420P, VideoFormat_t::YUVA420P, VideoFormat_t::RGB24, 200, 0},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(row.source)) + " to " +
                     av_get_pix_fmt_name(video::ffmpeg::ToFfmpegVideoFormat(row.destination)));
        auto check = [&](AVFrame const& frame) {
            int const step = row.destination == VideoFormat_t::RGB24 ? 3 : 1;
            auto first = [&](int x) { return frame.data[0][8 * frame.linesize[0] + x * step]; };
            EXPECT_NEAR(first(8), row.opaque, 3);
            EXPECT_NEAR(first(24), row.transparent + (row.opaque - row.transparent) * 128 / 255, 3);
            EXPECT_NEAR(first(40), row.transparent, 2);
        };
        auto pool = TestPool::Make(48, 16, row.destination, 1);
        ColorspaceConversionTransform_t transform(pool);
        transform.ProcessSample(MakeTranslucentPicture(row.source));
        auto out = Drain(transform);
        ASSERT_EQ(out.size(), 1u);
        check(Av(out[0]));
        FrameScaler_t scaler(48, 16, 48, 16, row.host, row.destination);
        auto scaled = scaler.GetScaledFrame(MakeTranslucentPicture(row.source));
        ASSERT_TRUE(scaled);
        check(*scaled->Frame());
    }
}

// Every pixel format FFmpeg names, walked as the letterbox walks them: a black picture of it is
// converted into a BGRA pool picture and by the scaler into yuv420p, black where the format's
// black is known (untagged grey is full range, as FFmpeg's own conversions read it); a format
// swscale cannot read is skipped by the pool conversion with a line naming it, and refused by the
// scaler at construction.
TEST(FrameConversion, EveryFfmpegPixelFormatIsConvertedOrSkippedByName) {
    int const kSide = 64;
    auto pool = TestPool::Make(kSide, kSide, VideoFormat_t::BGRA, 1);
    ColorspaceConversionTransform_t transform(pool);
    for (AVPixFmtDescriptor const* d = av_pix_fmt_desc_next(nullptr); d; d = av_pix_fmt_desc_next(d)) {
        AVPixelFormat const format = av_pix_fmt_desc_get_id(d);
        SCOPED_TRACE(d->name);
        bool black = false;
        auto input = MakeBlackPicture(kSide, kSide, format, &black);
        LogCapture log;
        transform.ProcessSample(input);
        auto out = Drain(transform);
        VideoFormat_t const host = video::ffmpeg::FromFfmpegVideoFormat(format);
        if (!sws_isSupportedInput(format)) {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(log.Count(std::string("no conversion from 64x64 ") + d->name + " to 64x64 bgra", LogLevel::Error), 1)
                << log.Dump();
            EXPECT_THROW(FrameScaler_t(kSide, kSide, kSide, kSide, host, VideoFormat_t::YUV420P), video::VideoException_t);
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        uint8_t const* pixel = Av(out[0]).data[0] + (kSide / 2) * Av(out[0]).linesize[0] + (kSide / 2) * 4;
        if (black) {
            EXPECT_LE(std::max({pixel[0], pixel[1], pixel[2]}), 2) << "pool picture";
        }
        FrameScaler_t scaler(kSide, kSide, kSide, kSide, host, VideoFormat_t::YUV420P);
        auto scaled = scaler.GetScaledFrame(input);
        ASSERT_TRUE(scaled);
        // swscale turns 1-bit pictures into 0 and 255 whatever the range (the ffmpeg CLI too).
        if (black && !(d->flags & AV_PIX_FMT_FLAG_BITSTREAM)) {
            EXPECT_NEAR(scaled->Frame()->data[0][(kSide / 2) * scaled->Frame()->linesize[0] + kSide / 2], 16, 2)
                << "scaled picture";
        }
    }
}

TEST(FrameConversionLeaks, ThousandFrameConversionRun) {
    auto pool = TestPool::Make(32, 24, VideoFormat_t::BGRA, 2);
    ColorspaceConversionTransform_t transform(pool);
    FrameScaler_t scaler(64, 48, 32, 24, VideoFormat_t::YUV420P, VideoFormat_t::BGRA);
    for (int i = 0; i < 1000; ++i) {
        auto input = MakePicture(64, 48, i % 2 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV444P, 100, 128, 128);
        transform.ProcessSample(input);
        ASSERT_EQ(Drain(transform).size(), 1u);
        if (i % 2) {
            ASSERT_NE(scaler.GetScaledFrame(input), nullptr);
        }
    }
    for (int i = 0; i < 100; ++i) FrameScaler_t(64, 48, 32, 24, VideoFormat_t::YUV420P, VideoFormat_t::BGRA);
}

}  // namespace
