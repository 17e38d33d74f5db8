/*
 * Implements a reference-counted device that holds its own reference to an optional FFmpeg
 * hardware device and a locked list of setup calls. CreateDevice9Ex hands the first reference to a
 * CComPtr, and the Release that reaches zero deletes the object.
 */
#include "platform/d3d9/Device.h"

#include <atomic>
#include <mutex>

#include "video/ffmpeg/FfmpegOwners.h"

IDirect3DDevice9Ex::~IDirect3DDevice9Ex() = default;

namespace {

class Device9Ex_t final : public IDirect3DDevice9Ex {
public:
    explicit Device9Ex_t(AVBufferRef* hardware)
        : hardware_(hardware ? av_buffer_ref(hardware) : nullptr) {}

    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        // Kept in a local, since references_ is gone after the delete and other threads may change
        // it before.
        ULONG const left = --references_;
        if (left == 0) delete this;
        return left;
    }
    ULONG RefCount() const override { return references_.load(); }
    AVBufferRef* HardwareDevice() const override { return hardware_.get(); }

    std::vector<std::string> SetupCalls() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void RecordSetupCall(std::string call) override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }

private:
    ~Device9Ex_t() override = default;

    std::atomic<ULONG> references_{1};
    video::ffmpeg::BufferRefPtr hardware_;  // one reference of its own, or null
    mutable std::mutex mutex_;  // guards calls_ (decoders may be set up on any thread)
    std::vector<std::string> calls_;
};

}  // namespace

ATL::CComPtr<IDirect3DDevice9Ex> CreateDevice9Ex(AVBufferRef* hardware) {
    ATL::CComPtr<IDirect3DDevice9Ex> device;
    // Attach adds no reference: the count starts at 1, and an AddRef would make it 2 and leak the
    // device.
    device.Attach(new Device9Ex_t(hardware));
    return device;
}
