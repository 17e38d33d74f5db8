// Frame_t recycling into pools (including pools that drop, throw or clear themselves, and
// returns from another thread), AudioDataLock_t, and the self-releasing FFmpeg objects.
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "support/LogCapture.h"
#include "video/VideoException.h"
#include "video/ffmpeg/Frame.h"
#include "video/ffmpeg/FrameAllocationStrategy.h"

namespace {

using video::MediaSampleIntf_t;
using video::ffmpeg::AudioDataLock_t;
using video::ffmpeg::AudioFrame_t;
using video::ffmpeg::Frame_t;
using video::ffmpeg::FrameOf;

// A pool that records what comes back and behaves as its mode says.
class TestPool : public video::SampleReturnIntf_t {
public:
    // Keep stores the sample, Drop stores nothing, Throw fails after recording the call, and
    // ClearSelf lets go of the earlier samples before it stores the new one.
    enum class Mode { Keep, Drop, Throw, ClearSelf };
    explicit TestPool(Mode mode) : mode_(mode) {}

    void ReturnSample(std::shared_ptr<MediaSampleIntf_t> const& sample) override {
        // Declared outside the guarded block so that swapped-out samples are destroyed after the
        // mutex is released. Their destructors could call back into this pool, and locking the
        // non-recursive mutex twice on one thread would hang or worse.
        std::vector<std::shared_ptr<MediaSampleIntf_t>> dropped;
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++returns_;
            // Recording comes before the mode is looked at, so calls that drop or throw are still
            // counted, and the four records stay in step with each other.
            frames_.push_back(FrameOf(sample.get()));
            dataSizes_.push_back(dynamic_cast<Frame_t&>(*sample).DataSize());
            threads_.push_back(std::this_thread::get_id());
            if (mode_ == Mode::Throw) throw std::runtime_error("pool is full");
            if (mode_ == Mode::Drop) return;
            // A careless pool: it lets go of what it held without detaching, while inside
            // ReturnSample.
            if (mode_ == Mode::ClearSelf) dropped.swap(kept_);
            kept_.push_back(sample);
        }
    }
    // Drops every kept frame the documented way: detached first, so they free their storage.
    void Clear() {
        // The same pattern as in ReturnSample: take the samples out under the lock, then detach
        // and destroy them without it. A sample destroyed here has no pool left and so does not
        // come back.
        std::vector<std::shared_ptr<MediaSampleIntf_t>> dropped;
        {
            std::lock_guard<std::mutex> guard(lock_);
            dropped.swap(kept_);
        }
        for (auto& sample : dropped) dynamic_cast<Frame_t&>(*sample).DetachPool();
    }
    // Hands the oldest kept frame out again, as a pool's AcquireSample would.
    std::shared_ptr<MediaSampleIntf_t> Take() {
        std::lock_guard<std::mutex> guard(lock_);
        if (kept_.empty()) return nullptr;
        // The copy followed by the erase leaves the caller as the sole owner as far as the pool
        // goes, so the caller's reset is what sends the sample back.
        auto sample = kept_.front();
        kept_.erase(kept_.begin());
        return sample;
    }
    int Returns() const {
        std::lock_guard<std::mutex> guard(lock_);
        return returns_;
    }
    std::vector<AVFrame*> Frames() const {
        std::lock_guard<std::mutex> guard(lock_);
        return frames_;
    }
    std::vector<int> DataSizes() const {
        std::lock_guard<std::mutex> guard(lock_);
        return dataSizes_;
    }
    std::vector<std::thread::id> Threads() const {
        std::lock_guard<std::mutex> guard(lock_);
        return threads_;
    }
    std::size_t Kept() const {
        std::lock_guard<std::mutex> guard(lock_);
        return kept_.size();
    }

private:
    Mode mode_;
    mutable std::mutex lock_;  // guards everything below (returns come from any thread)
    int returns_ = 0;
    std::vector<AVFrame*> frames_;
    std::vector<int> dataSizes_;
    std::vector<std::thread::id> threads_;
    std::vector<std::shared_ptr<MediaSampleIntf_t>> kept_;
};

// A pooled 64x48 picture in one av_image_alloc block, as the allocation strategy makes them.
std::shared_ptr<Frame_t> PooledPicture(std::shared_ptr<TestPool> const& pool) {
    video::ffmpeg::FrameAllocationStrategy_t strategy(64, 48, video::VideoFormat_t::YUV420P);
    // The pool has to be set before AllocateFrame, because a strategy gives it to the pictures it
    // makes from then on.
    strategy.Pool(pool);
    return std::dynamic_pointer_cast<Frame_t>(strategy.AllocateFrame());
}

TEST(Frame, RecyclingTable) {
    struct Case {
        char const* what;
        TestPool::Mode mode;
        int pictures;      // dropped one after the other
        int returns;       // ReturnSample calls in all
        std::size_t kept;  // pictures the pool holds at the end
        int errorLines;
    } const cases[] = {
        {"a live pool takes the picture back", TestPool::Mode::Keep, 2, 2, 2, 0},
        {"a pool that drops what it gets: freed, no second return", TestPool::Mode::Drop, 2, 2, 0, 0},
        {"a pool that throws: logged, freed", TestPool::Mode::Throw, 1, 1, 0, 1},
        {"a pool that clears itself inside ReturnSample: no recursion", TestPool::Mode::ClearSelf, 3, 3, 1,
         0},
    };
    for (Case const& c : cases) {
        vff::test::LogCapture log;
        auto pool = std::make_shared<TestPool>(c.mode);
        std::vector<AVFrame*> pictures;
        for (int i = 0; i < c.pictures; ++i) {
            auto frame = PooledPicture(pool);
            // A different size for each picture (100, 101, 102) lets the pool's records show which
            // one came back, and that its data size is still readable during ReturnSample.
            frame->DataSize(100 + i);
            frame->TimeStamp(1.0);
            // The address is noted for comparison and not dereferenced later: in the Drop and
            // Throw modes the picture is already freed when the checks run. The wrapper itself
            // goes out of scope at the end of this round, which triggers the return.
            pictures.push_back(frame->Frame());
        }
        EXPECT_EQ(pool->Returns(), c.returns) << c.what;
        // The returned sample must carry the very AVFrame that was handed out, in the order of
        // release, and not a copy of it.
        EXPECT_EQ(pool->Frames(), pictures) << c.what;
        std::vector<int> sizes;
        for (int i = 0; i < c.pictures; ++i) sizes.push_back(100 + i);
        EXPECT_EQ(pool->DataSizes(), sizes) << c.what;
        // With ClearSelf the second return lets go of the first picture and the third lets go of
        // the second, so one is left. The count of 3 returns above shows that the two let go did
        // not come back once more.
        EXPECT_EQ(pool->Kept(), c.kept) << c.what;
        EXPECT_EQ(log.Count("ReturnSample failed", base::system::LogLevel::Error), c.errorLines) << c.what;
        pool->Clear();  // detached: storage freed, nothing returned again
        EXPECT_EQ(pool->Returns(), c.returns) << c.what;
    }
}

TEST(Frame, RecycledWrapperStartsAtZeroTimesAndDiesWithItsPool) {
    auto pool = std::make_shared<TestPool>(TestPool::Mode::Keep);
    auto frame = PooledPicture(pool);
    frame->TimeStamp(4.0);
    frame->Duration(0.04);
    // Last reference gone: the picture moves into the pool, to be taken out again below.
    frame.reset();
    auto wrapper = pool->Take();
    ASSERT_TRUE(wrapper);
    // The 4.0 and 0.04 set above must not leak into the next use, or a picture handed out again
    // would carry an old position.
    EXPECT_EQ(wrapper->TimeStamp(), 0.0);
    EXPECT_EQ(wrapper->Duration(), 0.0);
    // A recycled picture must not turn up as a lockable audio frame, since callers can tell the
    // kinds apart by this cast.
    EXPECT_EQ(dynamic_cast<video::LockableAudioFrameIntf_t*>(wrapper.get()), nullptr);
    // Handed out and dropped again: back to the pool a second time.
    wrapper.reset();
    EXPECT_EQ(pool->Returns(), 2);
    pool.reset();  // the kept wrapper dies with its pool and frees the picture
}

TEST(Frame, PoolGoneFirstFreesTheStorageWithoutReturning) {
    auto pool = std::make_shared<TestPool>(TestPool::Mode::Keep);
    auto frame = PooledPicture(pool);
    std::weak_ptr<TestPool> watch = pool;
    pool.reset();
    // The pool is destroyed while the frame still lives, which proves that the frame holds no
    // owning reference to it. An owning one would form a cycle with a pool that keeps its frames.
    ASSERT_TRUE(watch.expired());
    frame.reset();  // no pool: av_image_alloc block freed (LeakSanitizer checks it)
}

TEST(FrameConcurrency, LastReferenceDroppedOnAnotherThreadReturnsOnceOnThatThread) {
    auto pool = std::make_shared<TestPool>(TestPool::Mode::Keep);
    for (int round = 0; round < 20; ++round) {
        std::shared_ptr<MediaSampleIntf_t> frame = PooledPicture(pool);
        AVFrame* picture = FrameOf(frame.get());
        std::thread::id dropper;
        // The sample is moved into the lambda, so this thread keeps no reference and the reset
        // below drops the last one. The lambda must be mutable to reset what it captured.
        std::thread other([sample = std::move(frame), &dropper]() mutable {
            dropper = std::this_thread::get_id();
            sample.reset();
        });
        // Joining makes the write to dropper and the return visible here, so both can be read
        // without a race.
        other.join();
        // The pool keeps every sample and none is taken out, so the count must rise by exactly one
        // a round; a double return would show at once.
        ASSERT_EQ(pool->Returns(), round + 1);
        EXPECT_EQ(pool->Frames().back(), picture);
        EXPECT_EQ(pool->Threads().back(), dropper);
    }
    pool->Clear();
}

// An audio frame with reference-counted planes.
std::shared_ptr<AudioFrame_t> AudioBlock(AVSampleFormat format, int channels, int samples) {
    auto frame = std::make_shared<AudioFrame_t>();
    AVFrame* f = frame->Frame();
    f->format = format;
    av_channel_layout_default(&f->ch_layout, channels);
    f->nb_samples = samples;
    // Without a format or channels FFmpeg cannot size a buffer, so such a frame gets its sample
    // count but no planes. The error rows of the length table rely on this.
    if (format != AV_SAMPLE_FMT_NONE && channels > 0) {
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_GE(av_frame_get_buffer(f, 0), 0);
    }
    return frame;
}

TEST(AudioDataLock, LengthsAndLocksTable) {
    struct Case {
        char const* what;
        AVSampleFormat format;
        int channels;
        // Lengths follow from samples, channels and sample size: 1024 * 2 * 2 = 4096 for s16
        // stereo, 1024 * 4 = 4096 for each fltp plane, and 1024 * 6 * 4 = 24576 for s32 5.1.
        // Padding in the buffer does not count.
        unsigned int plane0, plane1;
        // Whether plane 1 can be locked. Interleaved audio has all its channels in plane 0, so
        // Lock(1) yields nothing there.
        bool locks1;
    } const cases[] = {
        {"s16 stereo interleaved", AV_SAMPLE_FMT_S16, 2, 4096, 4096, false},
        {"fltp stereo planar", AV_SAMPLE_FMT_FLTP, 2, 4096, 4096, true},
        {"s32 5.1 interleaved", AV_SAMPLE_FMT_S32, 6, 24576, 24576, false},
    };
    for (Case const& c : cases) {
        auto frame = AudioBlock(c.format, c.channels, 1024);
        auto lock0 = frame->Lock(0);
        ASSERT_TRUE(lock0) << c.what;
        EXPECT_EQ(lock0->Data(), frame->Frame()->data[0]) << c.what;
        EXPECT_EQ(lock0->DataLength(), c.plane0) << c.what;
        // Built directly, without going through Lock: for interleaved audio the length is still
        // computed for plane 1, although Lock refuses that plane.
        EXPECT_EQ(AudioDataLock_t(*frame->Frame(), 1).DataLength(), c.plane1) << c.what;
        EXPECT_EQ(static_cast<bool>(frame->Lock(1)), c.locks1) << c.what;
        // AVFrame has eight data pointers, 0 to 7, so 8 is the first index outside the array and
        // must not be read.
        AudioDataLock_t beyond(*frame->Frame(), 8);
        EXPECT_EQ(beyond.Data(), nullptr) << c.what;
        EXPECT_EQ(beyond.DataLength(), 0u) << c.what;
        EXPECT_FALSE(frame->Lock(8)) << c.what;
    }
}

TEST(AudioDataLock, SetLengthTable) {
    struct Case {
        char const* what;
        AVSampleFormat format;
        int channels;
        std::vector<unsigned int> lengths;  // set one after the other
        bool throws;                        // the last one
        // The new length is turned back into a sample count: 400 bytes of s16 stereo / (2 * 2) =
        // 100, and 2048 bytes of one fltp plane / 4 = 512. Where the call throws, the original
        // 1024 must remain.
        int samples;                        // nb_samples afterwards
        // Read for the rows that succeed; the throwing rows compare with the value saved before
        // the call, so their entries play no part.
        int linesize;                       // linesize[0] afterwards
    } const cases[] = {
        {"400 bytes of s16 stereo", AV_SAMPLE_FMT_S16, 2, {400}, false, 100, 400},
        {"shrink, then back to the full plane", AV_SAMPLE_FMT_S16, 2, {400, 4096}, false, 1024, 4096},
        {"planar: per plane", AV_SAMPLE_FMT_FLTP, 2, {2048}, false, 512, 2048},
        {"beyond the plane's storage", AV_SAMPLE_FMT_S16, 2, {1 << 20}, true, 1024, -1},
        {"no sample format", AV_SAMPLE_FMT_NONE, 2, {400}, true, 1024, 0},
        {"interleaved with no channels", AV_SAMPLE_FMT_S16, 0, {400}, true, 1024, 0},
    };
    for (Case const& c : cases) {
        auto frame = AudioBlock(c.format, c.channels, 1024);
        AVFrame* f = frame->Frame();
        // Saved because FFmpeg chooses the alignment, and with it the initial linesize, on its
        // own.
        int linesizeBefore = f->linesize[0];
        AudioDataLock_t lock(*f, 0);
        // Sets all lengths but the last. Growing from 400 back to 4096 must work, so the limit is
        // the plane's storage and not the length set before. Writing i + 1 avoids subtracting from
        // an unsigned size.
        for (std::size_t i = 0; i + 1 < c.lengths.size(); ++i) lock.DataLength(c.lengths[i]);
        if (c.throws) {
            EXPECT_THROW(lock.DataLength(c.lengths.back()), video::VideoException_t) << c.what;
            // A refused length leaves the frame as it was, in linesize here and in nb_samples
            // below, so that the two cannot disagree.
            EXPECT_EQ(f->linesize[0], linesizeBefore) << c.what;
        } else {
            lock.DataLength(c.lengths.back());
            EXPECT_EQ(f->linesize[0], c.linesize) << c.what;
        }
        EXPECT_EQ(f->nb_samples, c.samples) << c.what;
    }
}

// Nothing is asserted about the release itself; a leak or a double free shows when the test runs
// under a sanitizer.
TEST(Frame, SelfReleasingFrameFreesImageStorageAndGraphIsFreed) {
    for (int i = 0; i < 3; ++i) {
        auto frame = video::ffmpeg::GetAVFramePtr();
        // This block hangs on data[0] with no buf entry, so freeing the AVFrame alone would leak
        // it. The next frame is the opposite case: its planes belong to buf[0], and freeing
        // data[0] as well would release them wrongly.
        ASSERT_GE(av_image_alloc(frame->data, frame->linesize, 64, 48, AV_PIX_FMT_YUV420P, 1), 0);
        auto counted = video::ffmpeg::GetAVFramePtr();
        counted->format = AV_PIX_FMT_YUV420P;
        counted->width = 64;
        counted->height = 48;
        ASSERT_GE(av_frame_get_buffer(counted.get(), 0), 0);
        auto graph = video::ffmpeg::GetAVFilterGraphPtr();
        ASSERT_TRUE(graph);
    }
}

TEST(Frame, FrameOfSeesThroughTheInterfaceOnlyForFrames) {
    auto audio = std::make_shared<AudioFrame_t>();
    std::shared_ptr<MediaSampleIntf_t> sample = audio;
    EXPECT_EQ(FrameOf(sample.get()), audio->Frame());
    EXPECT_NE(dynamic_cast<video::LockableAudioFrameIntf_t*>(sample.get()), nullptr);
    // A sample that fulfils the interface but has no AVFrame behind it; FrameOf must answer null
    // for it and not cast blindly.
    struct Other : MediaSampleIntf_t {
        void TimeStamp(double) override {}
        double TimeStamp() const override { return 0; }
        void Duration(double) override {}
        double Duration() const override { return 0; }
    } other;
    EXPECT_EQ(FrameOf(&other), nullptr);
    EXPECT_EQ(FrameOf(nullptr), nullptr);
}

}  // namespace
