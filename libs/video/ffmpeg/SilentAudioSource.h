// Silence of a given length in a given audio format, as a seekable sample source: the audio
// reader factory hands it out for a clip whose audio is muted, played at another speed, or
// absent while the clip has video, so that the audio time line has no holes. It yields blocks
// of 1024 silent samples on its own time line; the last block is shortened to end exactly at
// the end, so silent clips never push the audio ahead of the video.
#pragma once

#include <memory>

#include "video/Metadata.h"
#include "video/SampleSource.h"
#include "video/ffmpeg/Export.h"

namespace video::ffmpeg {

class VIDEO_FFMPEG_EXPORT SilentAudioSource_t : public SeekableSourceIntf_t {
public:
    // Throws VideoException_t for a format it cannot fill: a sample rate that is not positive,
    // no channels or more than eight, or a sample format FFmpeg does not know.
    SilentAudioSource_t(double start, double end, AudioMetadataIntf_t const& format);
    ~SilentAudioSource_t() override;

    double StartTime() const override;     // 1
    double EndTime() const override;       // 2
    double CurrentTime() const override;   // 3: the time stamp of the next block
    void Seek(double seconds) override;    // 4: clamped to [start, end]
    void Flush() override;                 // 5: nothing to drop
    // The next block (reference-counted buffers, set to the format's silence: 0x80 for
    // unsigned 8-bit), or empty once the end is reached.
    std::shared_ptr<MediaSampleIntf_t> NextSample() override;

private:
    int BlockSamples() const;

    double start_;
    double end_;
    double current_;
    int planeSize_ = 0;               // bytes of one plane of a full block
    double samplesPerBlock_ = 1024.0;
    double blockDuration_;
    std::unique_ptr<AudioMetadataIntf_t> format_;
};

}  // namespace video::ffmpeg
