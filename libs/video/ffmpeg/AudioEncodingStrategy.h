// Encodes the audio of an export. CreateForFile adds an audio stream to an output container and
// uses the container's default audio encoder (StreamWriterStrategy_t does this); CreateStandAlone
// opens an AAC encoder that belongs to no container, for the host. The presentation time of
// each frame is the number of samples encoded before it; no frame is ever dropped.
#pragma once

#include <cstdint>
#include <memory>

#include "video/Metadata.h"
#include "video/Writers.h"
#include "video/ffmpeg/Export.h"
#include "video/metadata/AVFormatContextHandle.h"

struct AVFrame;

namespace video::ffmpeg {

class EncoderSession_t;
class AudioRebatcher_t;

class VIDEO_FFMPEG_EXPORT AudioEncodingStrategy_t : public EncodingStrategyIntf_t {
public:
    // Throws VideoExportException_t "Could not find audio encoder" when the format's default
    // audio codec has no encoder, and FfmpegErrorException_t when the encoder refuses the
    // description. The stream is added only once the encoder is open.
    static std::unique_ptr<AudioEncodingStrategy_t> CreateForFile(AVFormatContextHandle_t& output,
                                                                  AudioMetadataIntf_t const& audio);
    static std::unique_ptr<AudioEncodingStrategy_t> CreateStandAlone(AudioMetadataIntf_t const& audio);

    AudioEncodingStrategy_t(AudioEncodingStrategy_t const&) = delete;
    AudioEncodingStrategy_t& operator=(AudioEncodingStrategy_t const&) = delete;
    ~AudioEncodingStrategy_t() override;

    // At most one packet per call, in the encoder's time base. Frames of any length are taken:
    // an encoder that needs frames of exactly its frame size gets them re-batched, and the
    // remainder goes as a short last frame when the drain starts. An empty sample, or one that
    // is not a Frame_t, drains the encoder: call it until it returns empty. Throws
    // VideoExportException_t for a frame whose sample format or channel count differs from the
    // encoder's.
    std::shared_ptr<EncodedSampleIntf_t> Encode(std::shared_ptr<MediaSampleIntf_t> const& sample) override;

    // The stream's index in the container; -1 for the stand-alone form.
    int StreamIndex() const { return streamIndex_; }
    // The encoder's time base, in which the packets are stamped.
    Rational_t TimeBase() const;
    // Samples per channel handed to Encode so far.
    std::int64_t SampleTotal() const { return sampleTotal_; }

private:
    AudioEncodingStrategy_t(std::unique_ptr<EncoderSession_t> session, int streamIndex);

    void EncodeFrame(AVFrame& frame);
    void CheckFrame(AVFrame const& frame) const;
    void SendFrame(AVFrame& frame);
    void SendBatches(bool flush);

    std::unique_ptr<EncoderSession_t> session_;
    std::int64_t sampleTotal_ = 0;
    std::int64_t sentSamples_ = 0;  // the clock: samples already given to the encoder
    int streamIndex_ = -1;
    std::unique_ptr<AudioRebatcher_t> rebatcher_;  // empty when the encoder takes any frame size
};

}  // namespace video::ffmpeg
