// Decoders: they turn the encoded packets of one stream into time-stamped decoded samples. The
// pipeline core's readers feed packets with Decode, take the samples with NextSample and call
// Flush after a seek; the stream reader strategies build them from a codec context that holds
// the stream's codec parameters, and the stream's time base.
//
// Every frame a packet yields is queued. Decode with an empty pointer or with a packet without
// payload is the drain request: the frames the decoder still holds (frame threads hold about
// one per thread) come out. Flush resets the decoder, a drained one included; the samples
// already queued stay queued. A video decoder also resets itself when a packet goes back in
// decoding time (another reader of the shared container seeked it back), so the packets that
// follow are decoded afresh from their key frame. An audio decoder skips a packet it has decoded
// since its last flush (the same packet again: byte position, decoding time and size),
// so no block comes twice and the decoder goes on from its newest state; a new packet that goes
// back in time is decoded on, as the ffmpeg CLI decodes it. Frame times are
// best_effort_timestamp x time base, on the file's time line as the packets are; an unknown time
// continues from the previous frame's end. Audio blocks are placed on whole samples as the
// ffmpeg CLI places them: a block continues from the end of the one before while its stamp
// allows it (a coarse time base such as Matroska's milliseconds would otherwise make blocks
// overlap or leave gaps of a fraction of a tick).
// A decoder is used by one thread at a time and takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/d3d9/ComPtr.h"
#include "platform/d3d9/Device.h"
#include "video/SampleSource.h"
#include "video/ffmpeg/Export.h"
#include "video/ffmpeg/FfmpegOwners.h"
#include "video/pipeline/SamplePipeline.h"

namespace video::ffmpeg {

class AudioClock_t;
class DecodedPackets_t;
class DecodingLoop_t;

// The decoders' name for the owner of a codec context (the same type as CodecContextPtr).
using OwnedCodecContext_t = CodecContextPtr;

class VIDEO_FFMPEG_EXPORT AudioDecodingStrategy_t : public DecodingStrategyIntf_t {
public:
    // Opens the decoder for the context's codec_id. Throws FfmpegErrorException_t with
    // AVERROR_DECODER_NOT_FOUND (not logged) when there is none, or the logged error of
    // avcodec_open2. A context whose channel order is unspecified gets the default layout for
    // its channel count before opening, so its frames carry a real layout. `firstStamp` is the
    // stream's first packet's stamp (in the packets' time base) where known: the blocks' times
    // follow the CLI's, which decodes from that packet.
    AudioDecodingStrategy_t(CodecContextPtr context, double timeBase,
                            std::optional<std::int64_t> firstStamp = std::nullopt);
    ~AudioDecodingStrategy_t() override;

    std::shared_ptr<MediaSampleIntf_t> NextSample() override;             // 1
    // 2: A packet that fails to decode is logged and reported as VideoException_t after the
    // frames it did yield are queued; the decoder stays usable. A sample of another class than
    // EncodedPacket_t is ignored.
    void Decode(std::shared_ptr<EncodedSampleIntf_t> const& packet) override;
    void Flush() override;                                                // 3

private:
    void Queue(AVFrame& frame);
    bool AcceptsRate(int sampleRate);
    // Opens the decoder anew, in place of a flush (see Flush).
    void Reopen();

    CodecContextPtr context_;
    AVCodec const* decoder_ = nullptr;
    CodecParametersPtr parameters_;  // the stream's, as given, for opening anew
    AVRational packetTimeBase_{0, 1};
    double timeBase_;
    SamplePipeline_t samples_;
    int sampleRate_ = 0;        // the context's rate right after opening
    int streamRate_ = 0;        // the stream's own rate, from its codec parameters
    bool rateWarned_ = false;   // a frame at another rate has been logged
    std::unique_ptr<DecodingLoop_t> loop_;
    std::unique_ptr<AudioClock_t> clock_;  // places the blocks' times as the ffmpeg CLI does
    std::unique_ptr<DecodedPackets_t> decoded_;  // since the last flush, to skip one that comes again
};

// The video decoders' common part: the decode loop, frame times, NextSample and Flush.
class VIDEO_FFMPEG_EXPORT VideoDecodingStrategy_t : public DecodingStrategyIntf_t {
public:
    ~VideoDecodingStrategy_t() override = 0;

    std::shared_ptr<MediaSampleIntf_t> NextSample() override;             // 1
    // 2: A packet that fails to decode is logged; no exception, no sample for it. Anything that
    // is not an EncodedPacket_t is taken as the drain request.
    void Decode(std::shared_ptr<EncodedSampleIntf_t> const& packet) override;
    void Flush() override;                                                // 3

protected:
    VideoDecodingStrategy_t(CodecContextPtr context, double timeBase);

    // The settings both video decoders apply before opening.
    void ConfigureContext();
    // Finds the decoder for the context's codec_id; throws AVERROR_DECODER_NOT_FOUND (not
    // logged) when there is none.
    void FindDecoder();
    void OpenDecoder();
    // Makes the decoder decode what follows a seek as a fresh one would; this one flushes.
    virtual void Restart();
    // Flushes the decode loop's own state (the decoder is flushed with it).
    void FlushLoop();

    CodecContextPtr context_;
    AVCodec const* decoder_ = nullptr;
    double timeBase_;
    SamplePipeline_t samples_;

private:
    void Queue(AVFrame& frame);
    double FrameDuration(AVFrame const& frame) const;

    std::unique_ptr<DecodingLoop_t> loop_;
    double lastDuration_ = 0.0;   // the last queued frame's duration
};

// Decodes video in software, with FFmpeg's own threads: `threads`, or one per processor for 0
// (CodecThreadCount).
class VIDEO_FFMPEG_EXPORT SoftwareVideoDecodingStrategy_t : public VideoDecodingStrategy_t {
public:
    SoftwareVideoDecodingStrategy_t(CodecContextPtr context, double timeBase, int threads = 0);
    ~SoftwareVideoDecodingStrategy_t() override;

protected:
    // MPEG-4 Part 2 is opened anew (see the definition); other codecs are flushed.
    void Restart() override;

private:
    void Open();
    void Close();

    int threads_;
    CodecParametersPtr parameters_;  // the stream's, as given, for opening anew
    AVRational packetTimeBase_{0, 1};
    AVRational frameRate_{0, 1};
};

// Decodes video through DXVA2 on a Direct3D 9Ex device: av_dxva2_init before opening,
// av_dxva2_uninit after closing (also when opening fails). Keeps no device reference after
// construction. Frames stay as the decoder returns them (hardware surfaces when the device has
// hardware; software pictures otherwise).
class VIDEO_FFMPEG_EXPORT DXVAVideoDecodingStrategy_t : public VideoDecodingStrategy_t {
public:
    DXVAVideoDecodingStrategy_t(ATL::CComPtr<IDirect3DDevice9Ex> device, CodecContextPtr context,
                                double timeBase);
    ~DXVAVideoDecodingStrategy_t() override;
};

}  // namespace video::ffmpeg
