// Performs an export: Open creates the output file, an audio encoder (when the output has audio,
// stream 0) and the H.264 encoder (the next stream) and writes the header; each frame write
// encodes one decoded frame and writes its packet through FFmpeg's interleaving; FinishWriting
// drains both encoders, writes the trailer, closes the file and lets the metadata writer
// post-process it. Takes no locks: its operations must not run concurrently.
#pragma once

#include <memory>
#include <optional>

#include "video/Pools.h"
#include "video/Writers.h"
#include "video/ffmpeg/AudioEncodingStrategy.h"
#include "video/ffmpeg/Export.h"
#include "video/ffmpeg/OutputFileConfiguration.h"
#include "video/ffmpeg/VideoEncodingStrategy.h"
#include "video/metadata/AVFormatContextHandle.h"

namespace video::ffmpeg {

class VIDEO_FFMPEG_EXPORT StreamWriterStrategy_t : public StreamWriterStrategyIntf_t {
public:
    // `encoderThreads`: the H.264 encoder's worker threads, 0 for one per processor
    // (CodecThreadCount). `outputOptions` go to OpenOutput with every output this writer opens.
    explicit StreamWriterStrategy_t(std::shared_ptr<MetadataWriterIntf_t> metadataWriter, int encoderThreads = 0,
                                    OutputOptions_t outputOptions = {});
    StreamWriterStrategy_t(StreamWriterStrategy_t const&) = delete;
    StreamWriterStrategy_t& operator=(StreamWriterStrategy_t const&) = delete;
    // Writes no trailer: an export that was not finished is closed as it stands.
    ~StreamWriterStrategy_t() override;

    // Starts a new export; whatever an earlier Open set up is released first. Throws
    // VideoExportException_t for a description without video (before any file is created) or
    // when no container can be set up. On any failure the output is closed again.
    void Open(std::unique_ptr<FileMetadataIntf_t> file, Quality_t quality) override;  // 1
    // Samples that are empty or not Frame_t are ignored; so is audio when the output has none.
    // Before a successful Open, or after a failed step, they throw VideoExportException_t;
    // after FinishWriting, FinishedWritingException_t. A failed write closes the output.
    void WriteAudioFrame(std::shared_ptr<MediaSampleIntf_t> const& sample) override;  // 2
    void WriteVideoFrame(std::shared_ptr<MediaSampleIntf_t> const& sample) override;  // 3
    // A second call does nothing. A failure closes the output and leaves the writer failed: no
    // second trailer is ever written.
    void FinishWriting() override;  // 4

    std::optional<int> AudioStreamIndex() const { return audioStreamIndex_; }
    std::optional<int> VideoStreamIndex() const { return videoStreamIndex_; }

private:
    enum class State_t { Closed, Open, Finished, Failed };

    void OpenOutputAndEncoders(FileMetadataIntf_t const& file, Quality_t quality);
    void CheckWritable() const;
    void Write(EncodedSampleIntf_t& packet, int streamIndex, Rational_t timeBase);
    template <typename Encoder>
    void Drain(Encoder& encoder, int streamIndex);
    void Complete();
    void Release();
    // Runs a step; if it throws, the output is closed and the writer takes `onFailure`.
    template <typename Step>
    void Guarded(State_t onFailure, Step&& step);

    std::shared_ptr<AVFormatContextHandle_t> output_;
    std::unique_ptr<FileMetadataIntf_t> file_;
    std::unique_ptr<VideoEncodingStrategy_t> videoEncoder_;
    std::unique_ptr<AudioEncodingStrategy_t> audioEncoder_;
    std::shared_ptr<MetadataWriterIntf_t> metadataWriter_;
    std::optional<int> audioStreamIndex_;
    std::optional<int> videoStreamIndex_;
    State_t state_ = State_t::Closed;
    int encoderThreads_;  // Finished stands for the finished flag
    OutputOptions_t outputOptions_;
};

}  // namespace video::ffmpeg
