/*
 * Produces silent audio between a start and an end time, block by block, in the format it is
 * given. The constructor checks a clone of that format and works out a full block's duration and
 * plane size once. NextSample stamps each block with the current time and moves that time on,
 * until it reaches the end and returns null; Seek moves the same time within the range.
 */
#include "video/ffmpeg/SilentAudioSource.h"

#include <algorithm>
#include <cmath>

#include "video/VideoException.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/FfmpegOwners.h"
#include "video/ffmpeg/Frame.h"
#include "video/ffmpeg/impl/ChannelLayout.h"
#include "video/metadata/FormatTables.h"

namespace video::ffmpeg {

namespace {

// Frame_t reaches planes 0 to 7 only, and so do its consumers.
constexpr int kMaxChannels = 8;

void CheckFormat(AudioMetadataIntf_t const& format) {
    if (format.SampleRate() <= 0)
        VIDEO_THROW(VideoException_t, "SilentAudioSource_t: the sample rate must be positive");
    if (format.Channels() <= 0 || format.Channels() > kMaxChannels)
        VIDEO_THROW(VideoException_t, "SilentAudioSource_t: only 1 to 8 channels are supported");
    if (ToFfmpegAudioFormat(format.Format()) == AV_SAMPLE_FMT_NONE)
        VIDEO_THROW(VideoException_t, "SilentAudioSource_t: unknown sample format");
}


// Bytes of one plane of `samples` samples: one channel's when planar, all channels' otherwise.
int PlaneBytes(int samples, int channels, AVSampleFormat format) {
    return samples * av_get_bytes_per_sample(format) * (av_sample_fmt_is_planar(format) ? 1 : channels);
}

}  // namespace

SilentAudioSource_t::SilentAudioSource_t(double start, double end, AudioMetadataIntf_t const& format)
    : start_(start), end_(end), current_(start), format_(format.Clone()) {
    // Must come before the division by the sample rate below.
    CheckFormat(*format_);
    blockDuration_ = (1.0 / static_cast<unsigned int>(format_->SampleRate())) * samplesPerBlock_;
    av_samples_get_buffer_size(&planeSize_, format_->Channels(), static_cast<int>(samplesPerBlock_),
                               ToFfmpegAudioFormat(format_->Format()), 0);
}

SilentAudioSource_t::~SilentAudioSource_t() = default;

double SilentAudioSource_t::StartTime() const { return start_; }
double SilentAudioSource_t::EndTime() const { return end_; }
double SilentAudioSource_t::CurrentTime() const { return current_; }

void SilentAudioSource_t::Seek(double seconds) {
    // Seeking to the end or beyond leaves nothing to read: the next NextSample returns null.
    current_ = seconds < start_ ? start_ : std::min(seconds, end_);
}

void SilentAudioSource_t::Flush() {}

// A full block, or the samples left up to the end (0 when less than half a sample is left).
int SilentAudioSource_t::BlockSamples() const {
    double const left = (end_ - current_) * format_->SampleRate();
    // At 48000 Hz, 0.01 s left gives 480 samples, if a block holds more than that.
    return left >= samplesPerBlock_ ? static_cast<int>(samplesPerBlock_) : static_cast<int>(std::lround(left));
}

std::shared_ptr<MediaSampleIntf_t> SilentAudioSource_t::NextSample() {
    if (!(end_ > current_)) return {};
    int const samples = BlockSamples();
    if (samples <= 0) {
        // Drops the sliver too short for a sample, so that later calls stop at the first test.
        current_ = end_;
        return {};
    }
    auto block = std::make_shared<AudioFrame_t>();
    AVFrame& frame = *block->Frame();
    AVSampleFormat const sampleFormat = ToFfmpegAudioFormat(format_->Format());
    // av_frame_get_buffer sizes the planes from the format, sample count and channel layout, so
    // these are set before it.
    frame.format = sampleFormat;
    frame.sample_rate = format_->SampleRate();
    frame.nb_samples = samples;
    SetDescribedLayout(frame.ch_layout, format_->ChannelLayout(), format_->Channels());
    // Reference-counted planes (extended_data set): av_frame_unref frees each exactly once, and
    // FFmpeg can reference or copy the block.
    CHECK_FFMPEG(av_frame_get_buffer(&frame, 0));
    // The new buffers hold undefined bytes, and silence is not zero in every format: unsigned
    // 8-bit samples rest at 0x80.
    av_samples_set_silence(frame.extended_data, 0, samples, format_->Channels(), sampleFormat);

    bool const full = samples == static_cast<int>(samplesPerBlock_);
    double const duration = full ? blockDuration_ : static_cast<double>(samples) / format_->SampleRate();
    block->TimeStamp(current_);
    block->Duration(duration);
    block->DataSize(full ? planeSize_ : PlaneBytes(samples, format_->Channels(), sampleFormat));
    // A short block ends exactly at end_, with no rounding remainder to yield another. A remainder
    // rounded up to a full block may pass end_ by a fraction of a sample, which also ends the
    // reading.
    current_ = full ? current_ + duration : end_;
    return block;
}

}  // namespace video::ffmpeg
