#include "video/ffmpeg/Frame.h"

#include <exception>
#include <new>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

#include "base/system/Log.h"
#include "video/VideoException.h"
#include "video/ffmpeg/FfmpegOwners.h"

namespace video::ffmpeg {
namespace {

// Storage comes in two kinds: reference-counted buffers (decoders, av_frame_get_buffer, filter
// graphs), which av_frame_free releases, and one block from av_image_alloc (buf[0] empty),
// which av_frame_free does not free: data[0] is that block's start.
void FreeFrame(AVFrame* frame) {
    if (!frame) return;
    if (!frame->buf[0] && frame->data[0]) av_freep(&frame->data[0]);
    FramePtr::deleter_type{}(frame);
}

// Set while this thread is inside a pool's ReturnSample: a wrapper that dies there (the pool
// dropped it, or let go of another frame) frees its storage instead of returning it again.
thread_local int returningDepth = 0;

class ReturningScope {
public:
    ReturningScope() { ++returningDepth; }
    ~ReturningScope() { --returningDepth; }
    ReturningScope(ReturningScope const&) = delete;
    ReturningScope& operator=(ReturningScope const&) = delete;
};

constexpr unsigned char kPlanes = AV_NUM_DATA_POINTERS;

}  // namespace

Frame_t::Frame_t(std::weak_ptr<SampleReturnIntf_t> pool) : frame_(av_frame_alloc()), pool_(std::move(pool)) {
    if (!frame_) throw std::bad_alloc();
}

Frame_t::Frame_t(AVFrame* frame, std::weak_ptr<SampleReturnIntf_t> pool)
    : frame_(frame), pool_(std::move(pool)) {}

Frame_t::~Frame_t() {
    std::shared_ptr<SampleReturnIntf_t> pool = returningDepth == 0 ? pool_.lock() : nullptr;
    if (pool && frame_) {
        ReturnToPool(*pool);
        return;
    }
    FreeFrame(frame_);
}

void Frame_t::ReturnToPool(SampleReturnIntf_t& pool) noexcept {
    ReturningScope scope;
    std::shared_ptr<MediaSampleIntf_t> wrapper;
    try {
        auto recycled = std::shared_ptr<Frame_t>(new Frame_t(frame_, pool_));
        frame_ = nullptr;  // the picture now belongs to the wrapper
        recycled->DataSize(dataSize_);
        wrapper = std::move(recycled);
        pool.ReturnSample(wrapper);
    } catch (std::exception const& e) {
        base::system::Log(base::system::LogLevel::Error, std::string("ReturnSample failed: ") + e.what());
    } catch (...) {
        base::system::Log(base::system::LogLevel::Error, std::string("ReturnSample failed"));
    }
    // If the pool did not keep it, the wrapper dies here, inside the scope, and frees.
    wrapper.reset();
    FreeFrame(frame_);  // only when the wrapper could not be made
}

AudioFrame_t::AudioFrame_t() : Frame_t() {}

AudioFrame_t::~AudioFrame_t() = default;

std::unique_ptr<AudioDataLockIntf_t> AudioFrame_t::Lock(unsigned char plane) {
    auto lock = std::make_unique<AudioDataLock_t>(*Frame(), plane);
    if (!lock->Data()) return nullptr;
    return lock;
}

AudioDataLock_t::AudioDataLock_t(AVFrame& frame, unsigned char plane) : frame_(frame), plane_(plane) {}

AudioDataLock_t::~AudioDataLock_t() = default;

unsigned char* AudioDataLock_t::Data() { return plane_ < kPlanes ? frame_.data[plane_] : nullptr; }

unsigned int AudioDataLock_t::DataLength() {
    if (plane_ >= kPlanes) return 0;
    auto format = static_cast<AVSampleFormat>(frame_.format);
    auto bytes = static_cast<unsigned int>(av_get_bytes_per_sample(format));
    auto channels =
        av_sample_fmt_is_planar(format) ? 1u : static_cast<unsigned int>(frame_.ch_layout.nb_channels);
    return bytes * channels * static_cast<unsigned int>(frame_.nb_samples);
}

void AudioDataLock_t::DataLength(unsigned int bytes) {
    auto format = static_cast<AVSampleFormat>(frame_.format);
    int bytesPerSample = av_get_bytes_per_sample(format);
    int channels = av_sample_fmt_is_planar(format) ? 1 : frame_.ch_layout.nb_channels;
    if (bytesPerSample <= 0 || channels <= 0) {
        VIDEO_THROW(VideoException_t, "audio frame has no usable sample format or channel count");
    }
    if (bytes > PlaneCapacity()) {
        VIDEO_THROW(VideoException_t, "audio data length exceeds the plane's storage");
    }
    frame_.nb_samples = static_cast<int>(bytes / static_cast<unsigned int>(bytesPerSample) /
                                         static_cast<unsigned int>(channels));
    frame_.linesize[0] = static_cast<int>(bytes);
}

// Bytes that every plane can hold. Reference-counted planes know their buffer's size (and keep
// it when linesize[0] is lowered); otherwise linesize[0] is what the producer declared.
unsigned int AudioDataLock_t::PlaneCapacity() const {
    AVBufferRef const* buffer = frame_.buf[0];
    std::uint8_t const* data = frame_.data[0];
    if (!data) return 0;
    if (buffer && data >= buffer->data && data < buffer->data + buffer->size) {
        return static_cast<unsigned int>(buffer->data + buffer->size - data);
    }
    return frame_.linesize[0] > 0 ? static_cast<unsigned int>(frame_.linesize[0]) : 0;
}

AVFramePtr_t GetAVFramePtr() {
    AVFrame* frame = av_frame_alloc();
    if (!frame) throw std::bad_alloc();
    return AVFramePtr_t(frame, [](AVFrame* f) { FreeFrame(f); });
}

AVFilterGraphPtr_t GetAVFilterGraphPtr() {
    AVFilterGraph* graph = avfilter_graph_alloc();
    if (!graph) throw std::bad_alloc();
    return AVFilterGraphPtr_t(graph, FilterGraphPtr::deleter_type{});
}

AVFrame* FrameOf(MediaSampleIntf_t const* sample) {
    auto const* frame = dynamic_cast<Frame_t const*>(sample);
    return frame ? frame->Frame() : nullptr;
}

}  // namespace video::ffmpeg
