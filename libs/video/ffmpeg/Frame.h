// Decoded samples: Frame_t wraps one AVFrame (a picture or a block of audio) with the
// pipeline's time stamp and duration in seconds, the byte size of an audio payload, and an
// optional pool to which the picture goes back instead of being freed. AudioFrame_t adds byte
// access to its sample planes (planes 0 to 7) through AudioDataLock_t.
#pragma once

#include <functional>
#include <memory>

#include "video/MediaSample.h"
#include "video/Pools.h"
#include "video/ffmpeg/Export.h"

struct AVFrame;
struct AVFilterGraph;

namespace video::ffmpeg {

class VIDEO_FFMPEG_EXPORT Frame_t : public MediaSampleIntf_t {
public:
    explicit Frame_t(std::weak_ptr<SampleReturnIntf_t> pool = {});
    Frame_t(Frame_t const&) = delete;
    Frame_t& operator=(Frame_t const&) = delete;
    // Returns the picture to a live pool as a new wrapper, or frees its storage. A wrapper that
    // dies while its pool is taking a frame back frees its storage instead, so a pool that drops
    // what it is given cannot recurse.
    ~Frame_t() override;

    void TimeStamp(double seconds) override { timeStamp_ = seconds; }  // 1
    double TimeStamp() const override { return timeStamp_; }           // 2
    void Duration(double seconds) override { duration_ = seconds; }    // 3
    double Duration() const override { return duration_; }             // 4

    AVFrame* Frame() const { return frame_; }
    int DataSize() const { return dataSize_; }
    void DataSize(int bytes) { dataSize_ = bytes; }

    // Makes the frame free its storage when it dies instead of returning it; pools call this
    // before they drop a frame they will not keep.
    void DetachPool() { pool_.reset(); }

private:
    // Takes over an existing AVFrame without allocating; used to recycle into a pool.
    Frame_t(AVFrame* frame, std::weak_ptr<SampleReturnIntf_t> pool);
    // Hands the picture to the pool in a new wrapper; exceptions of the pool are logged.
    void ReturnToPool(SampleReturnIntf_t& pool) noexcept;

    AVFrame* frame_;
    double timeStamp_ = 0.0;
    double duration_ = 0.0;
    int dataSize_ = 0;
    std::weak_ptr<SampleReturnIntf_t> pool_;
};

class VIDEO_FFMPEG_EXPORT AudioFrame_t : public Frame_t, public LockableAudioFrameIntf_t {
public:
    AudioFrame_t();
    ~AudioFrame_t() override;

    // Empty when the plane holds no data.
    std::unique_ptr<AudioDataLockIntf_t> Lock(unsigned char plane) override;
};

class VIDEO_FFMPEG_EXPORT AudioDataLock_t : public AudioDataLockIntf_t {
public:
    AudioDataLock_t(AVFrame& frame, unsigned char plane);
    ~AudioDataLock_t() override;

    unsigned char* Data() override;      // 1: empty for planes 8 and above
    unsigned int DataLength() override;  // 2: bytes of one plane
    // 3: declares how many bytes of the existing plane hold samples (nb_samples, linesize[0]).
    // Throws VideoException_t for a frame that is not usable audio or a length beyond the
    // plane's storage.
    void DataLength(unsigned int bytes) override;

private:
    unsigned int PlaneCapacity() const;

    AVFrame& frame_;
    unsigned char plane_;
};

using AVFramePtr_t = std::unique_ptr<AVFrame, std::function<void(AVFrame*)>>;
using AVFilterGraphPtr_t = std::unique_ptr<AVFilterGraph, std::function<void(AVFilterGraph*)>>;

// A new AVFrame that frees itself: its deleter unreferences the frame and, for storage that is
// not reference-counted, frees data[0]. Use it only for frames whose storage they own.
VIDEO_FFMPEG_EXPORT AVFramePtr_t GetAVFramePtr();
// A new filter graph that frees itself with avfilter_graph_free.
VIDEO_FFMPEG_EXPORT AVFilterGraphPtr_t GetAVFilterGraphPtr();

// The AVFrame behind a sample, or null when the sample is not a Frame_t.
VIDEO_FFMPEG_EXPORT AVFrame* FrameOf(MediaSampleIntf_t const* sample);

}  // namespace video::ffmpeg
