/*
 * Feeds frames straight to the video encoder and examines the packets it returns, without writing
 * them to the output. An encoder is built on an opened output, takes one frame per call, and is
 * then drained with null until it returns null. From this the tests check the tick clock, dropped
 * and refused frames, key frame spacing and the choice of encoder. Log lines are part of what is
 * checked, because a dropped frame or an encoder that fails to open is reported there and not by
 * an exception as long as the work can go on.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "export/ExportTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMedia.h"
#include "video/VideoException.h"
#include "video/ffmpeg/EncodedPacket.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/OutputFileConfiguration.h"
#include "video/ffmpeg/VideoEncodingStrategy.h"

namespace {

using video::Quality_t;
using video::ffmpeg::PacketOf;
using video::ffmpeg::VideoEncodingStrategy_t;
using namespace vff::test;

constexpr char kDropLine[] = "Frame's duration is shorter than allowed by the encoder's time base.  Dropping frame.";

// Calls with the same test name open the same file again, even while an earlier encoder lives;
// that does not matter here because no packets are written to it.
std::unique_ptr<VideoEncodingStrategy_t> MakeEncoder(std::string const& test, video::VideoInfo_t const& info,
                                                     Quality_t quality = Quality_t::Low) {
    auto output = video::ffmpeg::OpenOutput(*Output(OutputDir(test) + "/out.mp4", info, {}));
    return std::make_unique<VideoEncodingStrategy_t>(output, video::VideoMetadata_t(info), quality);
}

// Plain copies of the packet's fields, so they can be compared after the packet is gone. Times are
// in ticks of the encoder's time base.
struct Packet {
    std::int64_t pts;
    int flags;
    std::int64_t duration;
};

// Encodes the frames, then drains; every call yields at most one packet.
std::vector<Packet> EncodeAll(VideoEncodingStrategy_t& encoder, std::vector<FramePtr> const& frames) {
    std::vector<Packet> packets;
    // Tells whether there was a packet. The drain loop ends on the first false; while frames go in
    // the answer is ignored, as null then only means that the encoder holds the frame back or
    // dropped it.
    auto keep = [&](std::shared_ptr<video::EncodedSampleIntf_t> const& packet) {
        if (!packet) return false;
        AVPacket const& p = *PacketOf(packet.get());
        packets.push_back({p.pts, p.flags, p.duration});
        return true;
    };
    for (FramePtr const& frame : frames) keep(encoder.Encode(frame));
    while (keep(encoder.Encode(nullptr))) {
    }
    return packets;
}

// Encoders return packets in decoding order, which differs from display order once B-frames are
// used; sorting lets the expected lists be written in display order.
std::vector<std::int64_t> SortedPts(std::vector<Packet> const& packets) {
    std::vector<std::int64_t> pts;
    for (Packet const& packet : packets) pts.push_back(packet.pts);
    std::sort(pts.begin(), pts.end());
    return pts;
}

// The clock is the running sum of the frames' durations, rounded once per frame; a frame is
// dropped only when it falls on the tick of the frame before it; time stamps play no part.
TEST(VideoEncodingStrategy, PtsFollowTheSumOfDurations) {
    struct Case {
        char const* name;
        std::vector<double> durations;
        std::vector<std::int64_t> pts;
        int drops;
        // The whole running time in ticks, dropped frames included: ten half ticks give 5 although
        // only six frames are kept.
        std::int64_t ticks;
    };
    auto repeat = [](int n, double d) { return std::vector<double>(n, d); };
    // Frame i starts at 1.2 * i ticks, rounded: 2.4 gives 2, 3.6 gives 4, and the last, 28.8,
    // gives 29. Each value is rounded from the exact sum, so the error does not grow.
    std::vector<std::int64_t> const pts25 = {0, 1, 2, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 22, 23, 24, 25, 26, 28, 29};
    // Half ticks round up: starts at 0, 0.5, 1 and 1.5 give 0, 1, 1 and 2, so the third frame is
    // dropped. Third ticks start at 0, 0.33, 0.67 and 1 and give 0, 0, 1 and 1, which drops the
    // second and the fourth.
    Case const cases[] = {
        {"one tick each", repeat(10, 1.0 / 30), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 10},
        {"two ticks, then one", {2.0 / 30, 1.0 / 30, 1.0 / 30}, {0, 2, 3}, 0, 4},
        {"half ticks", repeat(10, 1.0 / 60), {0, 1, 2, 3, 4, 5}, 4, 5},
        {"third ticks", repeat(9, 1.0 / 90), {0, 1, 2, 3}, 5, 3},
        // 25 fps into 1/30 keeps its speed: one second of frames covers 30 ticks, not 25.
        {"25 fps", repeat(25, 0.04), pts25, 0, 30},
        {"no duration: one frame of the output rate", repeat(5, 0.0), {0, 1, 2, 3, 4}, 0, 5},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto encoder = MakeEncoder("VideoPts", VideoInfo(64, 48, {1, 30}, {30, 1}));
        std::vector<FramePtr> frames = PatternFrames(64, 48, static_cast<int>(c.durations.size()), 0.0);
        for (size_t i = 0; i < frames.size(); ++i) {
            frames[i]->Duration(c.durations[i]);
            frames[i]->TimeStamp(7.3 * static_cast<double>(i * i));  // gaps that must not show
        }
        // Encoding happens inside this line, so the drop count and the tick total must be read
        // after it.
        EXPECT_EQ(SortedPts(EncodeAll(*encoder, frames)), c.pts);
        EXPECT_EQ(log.Count(kDropLine, base::system::LogLevel::Error), c.drops);
        EXPECT_EQ(encoder->TickTotal(), c.ticks);
    }
}

TEST(VideoEncodingStrategy, DrainHandsOutOnePacketPerCallThenNothing) {
    auto fresh = MakeEncoder("VideoDrain", VideoInfo(64, 48, {1, 30}, {30, 1}), Quality_t::High);
    // Needs an encoder of its own, because a drain cannot be taken back and would spoil the
    // encoder used below.
    EXPECT_EQ(fresh->Encode(nullptr), nullptr);  // nothing given yet
    auto encoder = MakeEncoder("VideoDrain", VideoInfo(64, 48, {1, 30}, {30, 1}), Quality_t::High);
    std::vector<FramePtr> const frames = PatternFrames(64, 48, 60, 1.0 / 30);
    int duringFrames = 0;
    for (FramePtr const& frame : frames) duringFrames += encoder->Encode(frame) != nullptr;
    int duringDrain = 0;
    while (auto packet = encoder->Encode(nullptr)) {
        ++duringDrain;
        EXPECT_GT(PacketOf(packet.get())->size, 0);
    }
    // The split between the two phases depends on the encoder's look-ahead, but no frame may be
    // lost or doubled in either.
    EXPECT_EQ(duringFrames + duringDrain, 60);
    EXPECT_GT(duringDrain, 1);  // x264 holds frames back for its look-ahead
    EXPECT_EQ(encoder->Encode(nullptr), nullptr);
    EXPECT_EQ(encoder->TickTotal(), 60);
    // The drain cannot be undone: a frame after it is an error, not a silent loss.
    EXPECT_THROW(encoder->Encode(frames[0]), video::ffmpeg::FfmpegErrorException_t);
}

// A decoder's picture types must not steer the encoder, and the shared frame keeps its fields.
TEST(VideoEncodingStrategy, SourcePictureTypesAreIgnoredAndFramesLeftAsGiven) {
    auto encoder = MakeEncoder("VideoPictType", VideoInfo(64, 48, {1, 30}, {30, 1}));
    std::vector<FramePtr> frames = PatternFrames(64, 48, 36, 1.0 / 30);
    for (FramePtr const& frame : frames) {
        // If the type reached the encoder, all 36 packets would be key frames. With a key frame
        // every 12 pictures there are three.
        frame->Frame()->pict_type = AV_PICTURE_TYPE_I;
        // An arbitrary value that must survive: the frame is shared, so the encoder has to put its
        // own pts somewhere other than into the caller's frame.
        frame->Frame()->pts = 12345;
    }
    std::vector<Packet> const packets = EncodeAll(*encoder, frames);
    ASSERT_EQ(packets.size(), 36u);
    long const keys = std::count_if(packets.begin(), packets.end(), [](Packet const& p) { return p.flags & AV_PKT_FLAG_KEY; });
    EXPECT_EQ(keys, 3);  // the GOP of 12
    for (FramePtr const& frame : frames) {
        EXPECT_EQ(frame->Frame()->pts, 12345);
        EXPECT_EQ(frame->Frame()->pict_type, AV_PICTURE_TYPE_I);
    }
    // Each packet lasts its frame's ticks, so the last frame of a file has its real length.
    for (Packet const& packet : packets) EXPECT_EQ(packet.duration, 1);
}

TEST(VideoEncodingStrategy, RefusesFramesThatDoNotFitTheEncoder) {
    struct Case {
        char const* name;
        int width, height;
        AVPixelFormat format;
        double duration;
    } const cases[] = {
        {"other size", 32, 48, AV_PIX_FMT_YUV420P, 1.0 / 30},
        {"other format", 64, 48, AV_PIX_FMT_YUV444P, 1.0 / 30},
        {"no picture", 0, 0, AV_PIX_FMT_NONE, 1.0 / 30},
        {"duration not finite", 64, 48, AV_PIX_FMT_YUV420P, std::numeric_limits<double>::quiet_NaN()},
    };
    // One encoder serves all cases, so each refusal also has to leave it able to judge the next
    // frame.
    auto encoder = MakeEncoder("VideoMismatch", VideoInfo(64, 48, {1, 30}, {30, 1}));
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = std::make_shared<video::ffmpeg::Frame_t>();
        // A width of 0 skips the allocation and leaves a frame with no picture at all. Size and
        // format have to be set before av_frame_get_buffer, which works out the planes from them.
        if (c.width > 0) {
            AVFrame* f = frame->Frame();
            f->width = c.width;
            f->height = c.height;
            f->format = c.format;
            av_frame_get_buffer(f, 0);
        }
        frame->Duration(c.duration);
        EXPECT_THROW(encoder->Encode(frame), video::VideoExportException_t);
    }
    // A refused frame must not move the clock, or the next good frame would start too late.
    EXPECT_EQ(encoder->TickTotal(), 0);
}

TEST(VideoEncodingStrategy, NoEncoderOpensThrowsAndAddsNoStream) {
    // Low has two encoders to try and Best only one; both lists have to end in the same exception.
    for (Quality_t quality : {Quality_t::Low, Quality_t::Best}) {
        LogCapture log;
        video::VideoInfo_t const info = VideoInfo(0, 0, {1, 30}, {30, 1});  // no encoder takes 0x0
        auto output = video::ffmpeg::OpenOutput(*Output(OutputDir("VideoNoEncoder") + "/out.mp4", info, {}));
        try {
            VideoEncodingStrategy_t encoder(output, video::VideoMetadata_t(info), quality);
            FAIL() << "no exception";
        } catch (video::VideoExportException_t const& e) {
            EXPECT_EQ(e.Message(), "Could not open video encoder");
        }
        // A stream left behind by a failed attempt would end up in the file as an empty track.
        EXPECT_EQ(output->FormatContext().nb_streams, 0u);
        EXPECT_EQ(log.Count("libx264", base::system::LogLevel::Error), 1) << log.Dump();
    }
}

// Without the NVIDIA driver "h264_nvenc" fails to open, so Low and Medium fall back; High and
// Best never try it. libx264 leaves the tabled "bitrate" entry unused, which is named.
TEST(VideoEncodingStrategy, QualityChoosesEncodersInOrder) {
    // The value 7 is no named quality and is expected to behave like Low and Medium.
    struct Case {
        Quality_t quality;
        bool triesNvenc;
    } const cases[] = {{Quality_t::Low, true}, {Quality_t::Medium, true}, {Quality_t::High, false}, {Quality_t::Best, false},
                       {static_cast<Quality_t>(7), true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.quality));
        std::vector<std::string> expected = {"libx264"};
        // Order matters: the hardware encoder is tried first and libx264 is what remains when it
        // does not open.
        if (c.triesNvenc) expected.insert(expected.begin(), "h264_nvenc");
        EXPECT_EQ(VideoEncodingStrategy_t::EncoderNames(c.quality), expected);
        LogCapture log;
        auto encoder = MakeEncoder("VideoQuality", VideoInfo(64, 48, {1, 30}, {30, 1}), c.quality);
        EXPECT_EQ(encoder->EncoderName(), "libx264");
        EXPECT_EQ(log.Count("h264_nvenc could not be opened", base::system::LogLevel::Trace), c.triesNvenc ? 1 : 0);
        // The unused bitrate is expected for the same qualities that try h264_nvenc, so one flag
        // drives both counts; High and Best must give no such warning.
        EXPECT_EQ(log.Count("WARNING: libx264 left these options unused: bitrate=60000000", base::system::LogLevel::Warning),
                  c.triesNvenc ? 1 : 0)
            << log.Dump();
    }
}

}  // namespace
