/*
 * Regroups audio blocks of varying length into frames of a fixed sample count, each stamped from a
 * running clock. ProcessSample checks a block, lets Anchor start the clock, stores the samples in
 * the FIFO and has Emit push as many full frames as it holds; a null sample drains the rest
 * through EmitRemainder instead. layout_ keeps the format of the last accepted block, so the
 * remainder can still be described when no block is at hand. Flush and EmitRemainder both empty
 * the FIFO and stop the clock, which the next block with a finite time starts again.
 */
#include <cmath>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "base/system/Log.h"
#include "video/ffmpeg/AudioFifo.h"
#include "video/ffmpeg/Frame.h"
#include "video/metadata/FormatTables.h"

namespace video::ffmpeg {

using base::system::Log;
using base::system::LogLevel;

namespace {

// Sets only what describes the samples; count, time stamps and buffers stay with the caller. The
// old layout is released first because a custom channel order owns memory.
void CopyAudioFormat(AVFrame& to, AVFrame const& from) {
    to.format = from.format;
    av_channel_layout_uninit(&to.ch_layout);
    av_channel_layout_copy(&to.ch_layout, &from.ch_layout);
    to.sample_rate = from.sample_rate;
}

}  // namespace

// fifo_ and frameDuration_ read metadata_, not the moved-from parameter, so the class must declare
// metadata_ before them. At 48000 Hz a frame size of 1024 gives a duration of 1024 / 48000, about
// 0.0213 s.
AudioFrameAccumTransform_t::AudioFrameAccumTransform_t(std::unique_ptr<AudioMetadataIntf_t> metadata,
                                                       int frameSize)
    : metadata_(std::move(metadata)),
      fifo_(std::make_unique<AudioFifo_t>(metadata_->Channels(), metadata_->Format(), frameSize)),
      frameDuration_(static_cast<double>(frameSize) /
                     static_cast<double>(static_cast<unsigned int>(metadata_->SampleRate()))),
      layout_(av_frame_alloc()) {
    Log(LogLevel::Trace,
        "video::ffmpeg::AudioFrameAccumTransform_t::AudioFrameAccumTransform_t constructed\n");
}

AudioFrameAccumTransform_t::~AudioFrameAccumTransform_t() {
    Log(LogLevel::Trace,
        "video::ffmpeg::AudioFrameAccumTransform_t::~AudioFrameAccumTransform_t destructed\n");
    nextTimeStamp_.reset();
}

void AudioFrameAccumTransform_t::ProcessSample(std::shared_ptr<MediaSampleIntf_t> const& sample) {
    if (!sample) {
        EmitRemainder();
        return;
    }
    auto frame = std::dynamic_pointer_cast<Frame_t>(sample);
    if (!frame || !frame->Frame()) {
        Log(LogLevel::Failure, "video::ffmpeg::AudioFrameAccumTransform_t::ProcessSample no sample!");
        return;
    }
    // Flush leaves reportedNoFifo_ set, so the error is logged once rather than for each dropped
    // block.
    if (!fifo_->Valid() || !layout_) {
        if (!reportedNoFifo_)
            Log(LogLevel::Error, "video::ffmpeg::AudioFrameAccumTransform_t has no FIFO; audio dropped\n");
        reportedNoFifo_ = true;
        return;
    }
    AVFrame const& block = *frame->Frame();
    if (!Accepts(block)) return;
    // Must come before the add: Anchor counts back over the samples already held, and with this
    // block among them the clock would start a block early.
    Anchor(frame->TimeStamp());
    fifo_->AddSamplesToFifo(reinterpret_cast<void**>(block.extended_data), block.nb_samples);
    CopyAudioFormat(*layout_, block);
    Emit(*layout_, fifo_->GetNumOfFrames());
}

// A block of another format or channel count would be read with the wrong plane count or
// sample size.
bool AudioFrameAccumTransform_t::Accepts(AVFrame const& block) const {
    // A block of zero samples is accepted and can still start the clock.
    if (block.format == ToFfmpegAudioFormat(metadata_->Format()) &&
        block.ch_layout.nb_channels == metadata_->Channels() && block.extended_data && block.nb_samples >= 0)
        return true;
    Log(LogLevel::Error,
        "video::ffmpeg::AudioFrameAccumTransform_t::ProcessSample a block of format %d with %d channels "
        "does not match the FIFO; dropped\n",
        block.format, block.ch_layout.nb_channels);
    return false;
}

// Samples held before the first finite time precede it on the clock.
void AudioFrameAccumTransform_t::Anchor(double time) {
    // Once the clock runs, block times are ignored: output times advance by sample count even if
    // the input's times jump.
    if (nextTimeStamp_ || !std::isfinite(time)) return;
    // With 480 samples held at 48000 Hz and a block at 1.0 s, the clock starts at 0.99 s.
    nextTimeStamp_ = time - fifo_->AudioFifoSize() / static_cast<double>(metadata_->SampleRate());
}

void AudioFrameAccumTransform_t::Emit(AVFrame const& layout, int size) {
    double const rate = static_cast<double>(static_cast<unsigned int>(metadata_->SampleRate()));
    // With a size of 1024 and 2500 samples held, two frames go out and 452 samples stay. Until the
    // clock has started nothing leaves and samples pile up. A size of 0 would always be satisfied
    // and never end the loop.
    while (nextTimeStamp_ && size > 0 && fifo_->AudioFifoSize() >= size) {
        auto out = std::make_shared<AudioFrame_t>();
        AVFrame* frame = out->Frame();
        if (!frame) {
            Log(LogLevel::Error,
                "video::ffmpeg::AudioFrameAccumTransform_t could not allocate an output frame\n");
            return;
        }
        // Format, layout and count must be set before GetBuffer, which works out the plane sizes
        // from them.
        CopyAudioFormat(*frame, layout);
        frame->nb_samples = size;
        if (int result = GetBuffer(*frame); result < 0) {
            Log(LogLevel::Error, "Could allocate output frame samples (error '%d')\n", result);
            return;
        }
        // A failed read may leave the FIFO as it was: leave the loop rather than spin.
        if (fifo_->ReadAudioFromFifo(frame, size) != size) {
            Log(LogLevel::Failure,
                "video::ffmpeg::AudioFrameAccumTransform_t::ProcessSample ReadAudioFromFifo failed!");
            return;
        }
        double const duration = size == fifo_->GetNumOfFrames() ? frameDuration_ : size / rate;
        // Bytes over all channels: 16 bits, 2 channels and 1024 samples give 2 * 2 * 1024 = 4096.
        out->DataSize(metadata_->BitsPerSample() / 8 * metadata_->Channels() * size);
        out->TimeStamp(*nextTimeStamp_);
        out->Duration(duration);
        Pipeline().Push(out);
        *nextTimeStamp_ += duration;
    }
}

// Full frames take their planes from a pool (one frame is made for every frame size of audio);
// a short last frame, or more planes than AVFrame::data holds, get buffers of their own.
int AudioFrameAccumTransform_t::GetBuffer(AVFrame& frame) {
    auto const format = static_cast<AVSampleFormat>(frame.format);
    int const channels = frame.ch_layout.nb_channels;
    int const planes = av_sample_fmt_is_planar(format) ? channels : 1;
    int lineSize = 0;
    // The size call is made for lineSize, the bytes of one plane: 1024 planar float samples take
    // 4096.
    if (frame.nb_samples != fifo_->GetNumOfFrames() || planes > AV_NUM_DATA_POINTERS ||
        av_samples_get_buffer_size(&lineSize, channels, frame.nb_samples, format, 0) < 0)
        return av_frame_get_buffer(&frame, 0);
    // Buffers of one pool share one size, so another line size needs a new pool. If creating it
    // fails, planes_ stays null, the loop below returns ENOMEM and the next frame tries again.
    if (!planes_ || planeSize_ != lineSize) {
        planes_.reset(av_buffer_pool_init(lineSize, nullptr));
        planeSize_ = lineSize;
    }
    for (int plane = 0; plane < planes; ++plane) {
        frame.buf[plane] = planes_ ? av_buffer_pool_get(planes_.get()) : nullptr;
        if (!frame.buf[plane]) {
            // Gives back the planes already taken for this frame.
            av_frame_unref(&frame);
            return AVERROR(ENOMEM);
        }
        frame.data[plane] = frame.buf[plane]->data;
    }
    frame.extended_data = frame.data;
    frame.linesize[0] = lineSize;
    return 0;
}

// End of a clip's input: the samples short of a frame come out as one short last frame, so no
// tail is lost.
void AudioFrameAccumTransform_t::EmitRemainder() {
    int const held = fifo_->AudioFifoSize();
    if (held > 0 && layout_) {
        // If no block ever had a finite time, everything received is still held and leaves as one
        // frame starting at 0.
        if (!nextTimeStamp_) nextTimeStamp_ = 0.0;
        Emit(*layout_, held);
    }
    // Runs even when Emit gave up early, so leftovers cannot run into the next clip.
    fifo_->Flush();
    nextTimeStamp_.reset();
}

// Discards the held samples, where EmitRemainder would push them first.
void AudioFrameAccumTransform_t::Flush() {
    AbstractTransform_t::Flush();
    fifo_->Flush();
    nextTimeStamp_.reset();
}

}  // namespace video::ffmpeg
