/*
 * Buffers audio samples so that blocks of one length can be read back in another. A failed
 * allocation is logged, not thrown, so the methods test fifo_: writes and reads then return an
 * error and the size is 0.
 */
#include "video/ffmpeg/AudioFifo.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include "base/system/Log.h"
#include "video/metadata/FormatTables.h"

namespace video::ffmpeg {

using base::system::Log;
using base::system::LogLevel;

// Room for one sample is enough to start with, as writing enlarges the FIFO.
AudioFifo_t::AudioFifo_t(int channels, AudioFormat_t format, int frameSize)
    : fifo_(av_audio_fifo_alloc(ToFfmpegAudioFormat(format), channels, 1)), frameSize_(frameSize) {
    if (!fifo_) Log(LogLevel::Error, "Could not allocate FIFO\n");
}

AudioFifo_t::~AudioFifo_t() {
    Log(LogLevel::Trace, "AudioFifo destructed \n");
    AudioFifoPtr::deleter_type{}(fifo_);
}

int AudioFifo_t::AddSamplesToFifo(void** data, int samples) {
    // The comparison also catches the negative codes of a failed write.
    if (!fifo_ || av_audio_fifo_write(fifo_, data, samples) < samples) {
        Log(LogLevel::Error, "Could not write data to FIFO\n");
        return AVERROR_EXIT;
    }
    return 0;
}

int AudioFifo_t::AudioFifoSize() const { return fifo_ ? av_audio_fifo_size(fifo_) : 0; }

bool AudioFifo_t::EnoughDataForOneFrame() const { return fifo_ && AudioFifoSize() >= frameSize_; }

int AudioFifo_t::ReadAudioFromFifo(AVFrame* frame, int samples) {
    if (!fifo_ || !frame) return AVERROR(EINVAL);
    // Returns the count read, which is below `samples` when the FIFO holds fewer.
    return av_audio_fifo_read(fifo_, reinterpret_cast<void**>(frame->extended_data), samples);
}

void AudioFifo_t::Flush() {
    if (fifo_) av_audio_fifo_reset(fifo_);
}

}  // namespace video::ffmpeg
