// Stream reader strategies: each ties one elementary stream of a demuxer to the decoder that
// suits it. The pipeline core's readers own one each and ask it for a packet reader
// (StreamReader) and a decoder for those packets (StreamDecoder), in either order and again
// after a seek. The first packet reader fixes the stream: the decoder is built from the codec
// parameters and time base of that reader's own stream, so cover art or a second audio track
// never hands the decoder another stream's codec. Used by one reader at a time; no locks of
// their own (the stream table is read under the demuxer's container lock).
//
// A strategy the factories build also goes on with the reading a previous clip's reader of the
// same stream left behind (ContinueReadings): its packet reader and decoder then wrap the ones
// taken over, and are left behind in turn when the reader goes.
#pragma once

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/d3d9/ComPtr.h"
#include "platform/d3d9/Device.h"
#include "video/Metadata.h"
#include "video/StreamReader.h"
#include "video/ffmpeg/DecodingStrategy.h"
#include "video/ffmpeg/Demuxer.h"
#include "video/ffmpeg/Export.h"

namespace video::ffmpeg {

class ClipReading_t;
class ReadingPark_t;

// The family's common part: the packet reader, and the template every decoder's codec
// context is filled from.
class VIDEO_FFMPEG_EXPORT DemuxerStreamReaderStrategy_t : public StreamReaderStrategyIntf_t {
public:
    ~DemuxerStreamReaderStrategy_t() override;

    // 1: A new packet reader for the stream; the first one also fixes the decoder's template.
    // Throws FfmpegErrorException_t with AVERROR_DECODER_NOT_FOUND when the open container has
    // no stream of the kind, VideoException_t "Cannot open audio stream" / "Cannot open video
    // stream" when it has one but the demuxer gives no reader, and what opening the container
    // throws.
    std::unique_ptr<EncodedSampleReaderIntf_t> StreamReader() override;

    // Makes the first packet reader and the first decoder go on with the reading that `park`
    // holds for `key` (ReadingKey: the location, the stream and its decoding), and leaves this
    // strategy's reading there once its reader, decoder and the strategy have all gone. Call
    // before the first StreamReader or StreamDecoder.
    void ContinueReadings(std::shared_ptr<ReadingPark_t> park, std::string key);

protected:
    enum class Kind_t { Audio, Video };

    DemuxerStreamReaderStrategy_t(std::shared_ptr<Demuxer_t> demuxer, Kind_t kind);

    // A new codec context holding the stream's codec parameters, packet time base and frame
    // rate, for a decoder to take over. Prepares the template first when needed; throws
    // FfmpegErrorException_t with AVERROR_DECODER_NOT_FOUND when there is none (no open
    // container), instead of building a decoder from nothing.
    CodecContextPtr NewCodecContext();
    double TimeBase() const { return timeBase_; }
    // The stamp of the stream's first packet (the stream's time base), where the container
    // knows it; meaningful once the template is set.
    std::optional<std::int64_t> FirstStamp() const { return firstStamp_; }
    // The decoder StreamDecoder returns: the one a previous clip left (flushed or going on),
    // else the one `build` makes.
    std::unique_ptr<DecodingStrategyIntf_t> Decoder(std::function<std::unique_ptr<DecodingStrategyIntf_t>()> const& build);

private:
    std::unique_ptr<Demuxer_t::StreamReader_t> OwnReader();
    void PrepareTemplate(int streamIndex);
    bool HasStreamOfKind() const;

    std::shared_ptr<Demuxer_t> demuxer_;
    CodecParametersPtr template_;  // set once, never replaced
    double timeBase_ = 0.0;        // seconds per tick of the stream; meaningful once template_ is set
    Rational_t packetTimeBase_;    // the stream's time base as FFmpeg gives it
    std::optional<std::int64_t> firstStamp_;  // of the stream's first packet; likewise
    Rational_t frameRate_;         // the stream's average frame rate; 0/1 when unknown
    Kind_t kind_;
    std::shared_ptr<ClipReading_t> reading_;  // empty unless ContinueReadings was called
};

// Audio stream, decoded by AudioDecodingStrategy_t.
class VIDEO_FFMPEG_EXPORT AudioDemuxerStreamReaderStrategy_t : public DemuxerStreamReaderStrategy_t {
public:
    explicit AudioDemuxerStreamReaderStrategy_t(std::shared_ptr<Demuxer_t> const& demuxer);
    ~AudioDemuxerStreamReaderStrategy_t() override;

    std::unique_ptr<DecodingStrategyIntf_t> StreamDecoder() override;  // 2
};

// Video stream, decoded in software by SoftwareVideoDecodingStrategy_t with `decoderThreads`
// worker threads (0: one per processor).
class VIDEO_FFMPEG_EXPORT VideoDemuxerStreamReaderStrategy_t : public DemuxerStreamReaderStrategy_t {
public:
    explicit VideoDemuxerStreamReaderStrategy_t(std::shared_ptr<Demuxer_t> demuxer, int decoderThreads = 0);
    ~VideoDemuxerStreamReaderStrategy_t() override;

    std::unique_ptr<DecodingStrategyIntf_t> StreamDecoder() override;  // 2

private:
    int decoderThreads_;
};

// Video stream, decoded through DXVA2 on the strategy's device by DXVAVideoDecodingStrategy_t.
class VIDEO_FFMPEG_EXPORT DxvaStreamReaderStrategy_t : public DemuxerStreamReaderStrategy_t {
public:
    DxvaStreamReaderStrategy_t(ATL::CComPtr<IDirect3DDevice9Ex> device, std::shared_ptr<Demuxer_t> demuxer);
    ~DxvaStreamReaderStrategy_t() override;

    std::unique_ptr<DecodingStrategyIntf_t> StreamDecoder() override;  // 2

private:
    ATL::CComPtr<IDirect3DDevice9Ex> device_;  // one reference of its own
};

}  // namespace video::ffmpeg
