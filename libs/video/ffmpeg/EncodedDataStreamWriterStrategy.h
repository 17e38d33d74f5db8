// Copies already-encoded packets into an output container the host prepared (typically with
// OpenOutput): H.264 video in Annex B form as MediaEncodedPacket_t, and audio packets that name
// their own stream (added by the host before Open). The video stream is described from the
// output's video description; video packets are re-timed from their durations, pts = dts, so
// the stream must not hold B-frames (a host's low-latency encoder). The SPS and PPS of the first
// video packet become the stream's extradata; a stream that does not begin with them is refused.
// Takes no locks: its operations must not run concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "video/Writers.h"
#include "video/ffmpeg/Export.h"
#include "video/metadata/AVFormatContextHandle.h"

struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace video::ffmpeg {

class VIDEO_FFMPEG_EXPORT EncodedDataStreamWriterStrategy_t : public EncodedDataStreamWriterStrategyIntf_t {
public:
    explicit EncodedDataStreamWriterStrategy_t(std::shared_ptr<AVFormatContextHandle_t> output);
    EncodedDataStreamWriterStrategy_t(EncodedDataStreamWriterStrategy_t const&) = delete;
    EncodedDataStreamWriterStrategy_t& operator=(EncodedDataStreamWriterStrategy_t const&) = delete;
    ~EncodedDataStreamWriterStrategy_t() override;

    // Adds and describes the H.264 stream (the quality is not used) and resets the counters.
    // The container header is written with the first video packet, once its parameter sets are
    // known (Matroska needs them in the header). Throws FfmpegErrorException_t (-1) without a
    // container, VideoExportException_t when the format takes video but the description has
    // none, when no video stream results, or when this container was already written.
    void Open(std::unique_ptr<FileMetadataIntf_t> file, Quality_t quality) override;  // 1
    // Writes an EncodedPacket_t to the audio stream it names, with its time stamps taken in the
    // time base that stream had at Open (converted if the muxer chose another). Packets before
    // the first video packet wait for the header. Other samples are only counted.
    void WriteAudioFrame(std::shared_ptr<EncodedSampleIntf_t> const& packet) override;  // 2
    // Throws NullPacketException_t for a sample that is not a MediaEncodedPacket_t, and
    // SpsPpsNotFoundPacketException_t (nothing written) when the first video packet carries no
    // SPS and PPS.
    void WriteVideoFrame(std::shared_ptr<EncodedSampleIntf_t> const& packet) override;  // 3
    // Writes the trailer once; logs the video ticks and the audio packets written.
    void FinishWriting() override;  // 4

    // True when, among the NAL units behind 4-byte start codes, an SPS and then a PPS come
    // before any coded slice. Packets of 5 bytes or fewer give false (logged).
    static bool IsSpsPpsFrameType(unsigned char const* data, long size);
    // The packet's first SPS and first PPS unit, each with its 4-byte start code, as the
    // stream's extradata wants them; empty unless IsSpsPpsFrameType holds and both are found.
    // A unit ends at the next start code of either length.
    static std::vector<unsigned char> ParameterSets(unsigned char const* data, long size);

    int VideoStreamIndex() const { return videoStreamIndex_; }
    // Ticks of the video time base written so far.
    std::int64_t TickTotal() const { return tickTotal_; }

private:
    enum class State_t { Closed, Open, Finished, Failed };

    void DescribeVideoStream(AVFormatContext& container, VideoMetadataIntf_t const& video);
    void CheckWritable() const;
    void CheckAudioStream(int index) const;
    std::int64_t Ticks(double seconds) const;
    void WriteHeader();
    void WriteAudio(EncodedSampleIntf_t const& packet);
    void SetExtradata(AVStream& stream, AVPacket& packet, std::vector<unsigned char> const& parameterSets);
    template <typename Step>
    void Guarded(Step&& step);

    int videoStreamIndex_ = 0;
    std::int64_t audioPacketCount_ = 0;
    std::int64_t tickTotal_ = 0;
    std::shared_ptr<AVFormatContextHandle_t> output_;
    State_t state_ = State_t::Closed;  // Finished stands for the finished flag
    Rational_t videoTimeBase_;        // the codec time base of the video description
    std::int64_t videoPacketCount_ = 0;
    std::optional<int> addedStream_;  // the video stream this writer added to the container
    bool headerWritten_ = false;
    std::vector<Rational_t> openTimeBases_;  // each stream's time base at Open
    std::vector<std::shared_ptr<EncodedSampleIntf_t>> pendingAudio_;  // waiting for the header
    std::vector<unsigned char> parameterSets_;  // the SPS and PPS in the extradata
};

}  // namespace video::ffmpeg
