// The audio and the video reader of one clip share one demuxer and are used from two threads,
// as the host's pipeline does; both seek to the same targets (a seek by either moves the shared
// container). Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <random>
#include <thread>

#include "DecodeSupport.h"
#include "support/FrameIndex.h"
#include "video/ffmpeg/DemuxerManager.h"
#include "video/ffmpeg/SampleReaderFactory.h"
#include "video/metadata/MediaDescriptions.h"

namespace {

namespace vt = vff::test;

// What one reader delivered after one seek: the content index of its first few samples (frame
// numbers, or the ramp index of each block's first sample) and the first time stamp.
struct Landing {
    std::vector<long> indices;
    double time = -1.0;
    bool contiguous = true;  // audio: each block starts where the one before ended
};

Landing VideoLanding(video::SeekableSourceIntf_t& reader, double t) {
    reader.Seek(t);
    Landing landing;
    vt::Samples_t const frames = vt::ReadAll(reader, 4);
    for (auto const& frame : frames) landing.indices.push_back(vt::FrameIndex(*frame));
    if (!frames.empty()) landing.time = frames.front()->TimeStamp();
    return landing;
}

Landing AudioLanding(video::SeekableSourceIntf_t& reader, double t) {
    reader.Seek(t);
    Landing landing;
    vt::Samples_t const blocks = vt::ReadAll(reader, 4);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        landing.indices.push_back(vt::FirstRampIndex(*blocks[i]));
        if (i > 0) landing.contiguous &= landing.indices[i] == (landing.indices[i - 1] + vt::SampleCount(*blocks[i - 1])) % 65536;
    }
    if (!blocks.empty()) landing.time = blocks.front()->TimeStamp();
    return landing;
}

TEST(DecodeConcurrency, AudioAndVideoReadersSeekTogether) {
    auto manager = std::make_shared<video::ffmpeg::DemuxerManager_t>();
    video::ffmpeg::VideoSampleReaderFactory_t videoFactory(manager);
    video::ffmpeg::AudioSampleReaderFactory_t audioFactory(manager, vt::StereoS16Format());
    double const start = 0.5;
    auto clip = vt::Clip("h264_pcm.mov", start, 3.5);
    auto video = videoFactory.Reader(clip);
    auto audio = audioFactory.Reader(clip);
    ASSERT_TRUE(video && audio);

    std::mt19937 random(7);
    std::uniform_real_distribution<double> pick(0.0, 2.8);
    std::vector<double> targets(20);
    for (double& t : targets) t = pick(random);
    std::vector<double> const again(targets.begin(), targets.begin() + 5);  // seek back: the same again
    targets.insert(targets.end(), again.begin(), again.end());

    std::vector<Landing> videoLandings(targets.size()), audioLandings(targets.size());
    std::barrier together(2);
    std::thread videoThread([&] {
        for (std::size_t i = 0; i < targets.size(); ++i) {
            together.arrive_and_wait();
            videoLandings[i] = VideoLanding(*video, targets[i]);
        }
    });
    for (std::size_t i = 0; i < targets.size(); ++i) {
        together.arrive_and_wait();
        audioLandings[i] = AudioLanding(*audio, targets[i]);
    }
    videoThread.join();

    for (std::size_t i = 0; i < targets.size(); ++i) {
        double const t = targets[i];
        Landing const& v = videoLandings[i];
        Landing const& a = audioLandings[i];
        ASSERT_EQ(v.indices.size(), 4u) << t;
        ASSERT_EQ(a.indices.size(), 4u) << t;
        long const frame = static_cast<long>(std::floor((start + t) * 25 + 1e-9));
        EXPECT_EQ(v.indices, (std::vector<long>{frame, frame + 1, frame + 2, frame + 3})) << t;
        EXPECT_NEAR(v.time, t, 1e-6);
        EXPECT_NEAR(a.indices[0], std::lround((start + t) * 48000) % 65536, 1) << t;
        EXPECT_TRUE(a.contiguous) << t;
        EXPECT_NEAR(a.time, t, 1e-4);
        if (i >= 20) {
            EXPECT_EQ(v.indices, videoLandings[i - 20].indices) << t;
            EXPECT_EQ(a.indices, audioLandings[i - 20].indices) << t;
        }
    }
}

}  // namespace
