// Re-batching of audio into encoder-sized frames. AudioFifo_t is a small wrapper of FFmpeg's
// AVAudioFifo; AudioFrameAccumTransform_t sits at the end of a clip's audio chain, appends every
// block to its FIFO and emits a frame of exactly the frame size whenever one is held.
//
// Output times run on their own clock: the first block with a finite time after construction or
// Flush anchors it at T0, and frame k carries T0 + k * frame size / rate. An empty sample marks
// the end of the clip's input: what is held comes out as one short last frame, and the clock
// is anchored anew by the next block. Flush (a seek) drops what is held.
#pragma once

#include <memory>

#include "base/containers/Optional.h"
#include "video/Metadata.h"
#include "video/ffmpeg/Export.h"
#include "video/ffmpeg/FfmpegOwners.h"
#include "video/pipeline/AbstractTransform.h"

namespace video::ffmpeg {

// Without a FIFO (its allocation failed) every operation reports failure: writes return
// AVERROR_EXIT, reads AVERROR(EINVAL), the size is 0.
class VIDEO_FFMPEG_EXPORT AudioFifo_t {
public:
    AudioFifo_t(int channels, AudioFormat_t format, int frameSize);
    AudioFifo_t(AudioFifo_t const&) = delete;
    AudioFifo_t& operator=(AudioFifo_t const&) = delete;
    ~AudioFifo_t();

    // Returns 0, or AVERROR_EXIT when not every sample was written.
    int AddSamplesToFifo(void** data, int samples);
    int AudioFifoSize() const;
    bool EnoughDataForOneFrame() const;
    // Reads into the frame's plane pointers (extended_data); the number read or an FFmpeg error.
    int ReadAudioFromFifo(AVFrame* frame, int samples);
    void Flush();
    int GetNumOfFrames() const { return frameSize_; }
    void SetNumOfFrames(int frameSize) { frameSize_ = frameSize; }

    bool Valid() const { return fifo_ != nullptr; }

private:
    // Owned, null when its allocation failed. Raw by the class's documented layout: the
    // destructor is the one place that frees it.
    AVAudioFifo* fifo_;
    int frameSize_;
};

class VIDEO_FFMPEG_EXPORT AudioFrameAccumTransform_t : public AbstractTransform_t {
public:
    AudioFrameAccumTransform_t(std::unique_ptr<AudioMetadataIntf_t> metadata, int frameSize);
    ~AudioFrameAccumTransform_t() override;

    void ProcessSample(std::shared_ptr<MediaSampleIntf_t> const& sample) override;
    void Flush() override;

    int FrameSize() const { return fifo_->GetNumOfFrames(); }
    AudioMetadataIntf_t const& Metadata() const { return *metadata_; }

private:
    bool Accepts(AVFrame const& frame) const;
    void Anchor(double time);
    // Emits frames of `size` samples while the FIFO holds that many.
    void Emit(AVFrame const& layout, int size);
    void EmitRemainder();
    int GetBuffer(AVFrame& frame);

    std::unique_ptr<AudioMetadataIntf_t> metadata_;
    std::unique_ptr<AudioFifo_t> fifo_;
    base::containers::optional<double> nextTimeStamp_;
    double frameDuration_;
    // The format of the last accepted block, which the short last frame takes.
    FramePtr layout_;
    // Planes of full frames, reused as the frames downstream are released.
    BufferPoolPtr planes_;
    int planeSize_ = 0;
    bool reportedNoFifo_ = false;
};

}  // namespace video::ffmpeg
