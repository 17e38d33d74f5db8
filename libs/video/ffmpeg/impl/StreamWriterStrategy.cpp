/*
 * Encodes audio and video frames and interleaves the packets into one output container. Open
 * builds the container and encoders and writes the header; the write methods then pass in one
 * frame at a time, and FinishWriting drains the encoders, writes the trailer and hands the file's
 * path to the metadata writer. A state field gates the writing calls, and an exception during
 * guarded work releases the container and encoders, after which writing needs a new Open.
 */
#include "video/ffmpeg/StreamWriterStrategy.h"

#include "base/system/Log.h"
#include "video/VideoException.h"
#include "video/ffmpeg/EncodedPacket.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/FfmpegOwners.h"
#include "video/ffmpeg/Frame.h"
#include "video/ffmpeg/OutputFileConfiguration.h"
#include "video/metadata/FormatTables.h"

namespace video::ffmpeg {

using base::system::Log;
using base::system::LogLevel;

StreamWriterStrategy_t::StreamWriterStrategy_t(std::shared_ptr<MetadataWriterIntf_t> metadataWriter,
                                               int encoderThreads, OutputOptions_t outputOptions)
    : metadataWriter_(std::move(metadataWriter)), encoderThreads_(encoderThreads),
      outputOptions_(std::move(outputOptions)) {}

StreamWriterStrategy_t::~StreamWriterStrategy_t() = default;

void StreamWriterStrategy_t::Open(std::unique_ptr<FileMetadataIntf_t> file, Quality_t quality) {
    // Nothing of an earlier export may leak into this one: an export without audio after one
    // with audio must get video stream 0.
    Release();
    audioStreamIndex_.reset();
    videoStreamIndex_.reset();
    state_ = State_t::Closed;
    file_ = std::move(file);
    // Checked before the container exists, so a refused export creates no file.
    if (!file_ || !file_->VideoMetadata())
        VIDEO_THROW(VideoExportException_t, "StreamWriterStrategy_t: the output description has no video");
    // A failure here leaves the writer Closed, not Failed, so a later write reports that it was
    // not opened.
    Guarded(State_t::Closed, [&] { OpenOutputAndEncoders(*file_, quality); });
    state_ = State_t::Open;
}

void StreamWriterStrategy_t::OpenOutputAndEncoders(FileMetadataIntf_t const& file, Quality_t quality) {
    output_ = OpenOutput(file, outputOptions_);
    if (!output_) VIDEO_THROW(VideoExportException_t, "StreamWriterStrategy_t: no output container could be set up");
    // Audio comes first, so with audio the video stream is number 1, and without it number 0.
    if (auto audio = file.AudioMetadata()) {
        audioEncoder_ = AudioEncodingStrategy_t::CreateForFile(*output_, *audio);
        audioStreamIndex_ = audioEncoder_->StreamIndex();
    }
    // The metadata writer gets a copy because file_ stays here: Complete still needs its path.
    if (metadataWriter_) metadataWriter_->SetMetadata(file.Clone());
    videoEncoder_ = std::make_unique<VideoEncodingStrategy_t>(output_, *file.VideoMetadata(), quality, encoderThreads_);
    videoStreamIndex_ = videoEncoder_->StreamIndex();
    // The header fixes the set of streams, so both encoders must have added theirs by now.
    CHECK_FFMPEG(avformat_write_header(&output_->FormatContext(), nullptr));
}

void StreamWriterStrategy_t::WriteAudioFrame(std::shared_ptr<MediaSampleIntf_t> const& sample) {
    CheckWritable();
    // A sample without a frame must not reach Encode, which would take it as the signal to drain.
    // Audio is dropped when the output has no audio stream.
    if (!FrameOf(sample.get()) || !audioEncoder_) return;
    Guarded(State_t::Failed, [&] {
        if (auto packet = audioEncoder_->Encode(sample)) Write(*packet, *audioStreamIndex_, audioEncoder_->TimeBase());
    });
}

void StreamWriterStrategy_t::WriteVideoFrame(std::shared_ptr<MediaSampleIntf_t> const& sample) {
    CheckWritable();
    if (!FrameOf(sample.get())) return;
    Guarded(State_t::Failed, [&] {
        // An encoder may hold frames back, so a frame can yield no packet; those still held come
        // out in FinishWriting.
        if (auto packet = videoEncoder_->Encode(sample)) Write(*packet, *videoStreamIndex_, videoEncoder_->TimeBase());
    });
}

void StreamWriterStrategy_t::FinishWriting() {
    // Repeating the call after success does nothing, whereas CheckWritable would throw.
    if (state_ == State_t::Finished) return;
    CheckWritable();
    Guarded(State_t::Failed, [&] {
        Log(LogLevel::Trace, std::string("Flushing the audio encoder"));
        if (audioEncoder_) Drain(*audioEncoder_, *audioStreamIndex_);
        Log(LogLevel::Trace, std::string("Flushing the video encoder"));
        Drain(*videoEncoder_, *videoStreamIndex_);
        Complete();
    });
}

void StreamWriterStrategy_t::CheckWritable() const {
    switch (state_) {
        case State_t::Open: return;
        case State_t::Finished: throw FinishedWritingException_t();
        case State_t::Closed: VIDEO_THROW(VideoExportException_t, "StreamWriterStrategy_t: not opened");
        case State_t::Failed: VIDEO_THROW(VideoExportException_t, "StreamWriterStrategy_t: the export failed and was closed");
    }
}

void StreamWriterStrategy_t::Write(EncodedSampleIntf_t& packet, int streamIndex, Rational_t timeBase) {
    AVPacket* data = PacketOf(&packet);
    AVFormatContext& container = output_->FormatContext();
    data->stream_index = streamIndex;
    // The muxer replaced the stream's time base when the header was written.
    ScalePacketTime(ToAVRational(timeBase), *container.streams[streamIndex], *data);
    // Takes over the packet's reference and may buffer it to order the streams by decoding time,
    // so the packet's data must not be used afterwards.
    CHECK_FFMPEG(av_interleaved_write_frame(&container, data));
}

// Each Encode(nullptr) returns one remaining packet, and null once the encoder is empty, which
// ends the loop.
template <typename Encoder>
void StreamWriterStrategy_t::Drain(Encoder& encoder, int streamIndex) {
    while (auto packet = encoder.Encode(nullptr)) Write(*packet, streamIndex, encoder.TimeBase());
}

void StreamWriterStrategy_t::Complete() {
    // The trailer needs the container still open and every drained packet already written.
    CHECK_FFMPEG(av_write_trailer(&output_->FormatContext()));
    // The video encoder holds this writer's last reference to the container: the file is closed
    // when it goes, before the metadata writer sees it.
    output_.reset();
    audioEncoder_.reset();
    videoEncoder_.reset();
    if (metadataWriter_) metadataWriter_->WriteMetadata(file_->Path());
    // Set last: if the metadata writer throws, Guarded marks the export Failed instead.
    state_ = State_t::Finished;
}

// Leaves state_, file_ and the stream indices alone; the callers set those. Calling it with
// nothing open is harmless.
void StreamWriterStrategy_t::Release() {
    output_.reset();
    audioEncoder_.reset();
    videoEncoder_.reset();
}

// Runs the step and, on any exception, releases everything, enters the given state and rethrows
// the same exception to the caller.
template <typename Step>
void StreamWriterStrategy_t::Guarded(State_t onFailure, Step&& step) {
    try {
        step();
    } catch (...) {
        // Closing the output keeps no half-open file or encoder behind; removing the partial
        // file is the host's decision.
        Release();
        state_ = onFailure;
        throw;
    }
}

}  // namespace video::ffmpeg
