/*
 * Turns audio frames into encoded packets, for a stream of an output container or, standing alone,
 * as AAC. Both factories open the encoder before they build the object, whose constructor adds a
 * rebatcher when the codec insists on one frame size. Encode checks a frame, sends it straight or
 * through the FIFO, then hands back at most one packet; a sample without a frame empties the FIFO
 * and drains the encoder instead. Time stamps come from the running count of samples sent, not
 * from the incoming frames.
 */
#include "video/ffmpeg/AudioEncodingStrategy.h"


extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
}

#include "base/system/Log.h"
#include "video/VideoException.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/Frame.h"
#include "video/ffmpeg/impl/ChannelLayout.h"
#include "video/ffmpeg/impl/EncoderSession.h"
#include "video/metadata/FormatTables.h"

namespace video::ffmpeg {
namespace {

// Host frames may fill data[] without extended_data.
std::uint8_t* const* Planes(AVFrame const& frame) { return frame.extended_data ? frame.extended_data : frame.data; }

}  // namespace

// Re-batches audio into frames of one fixed size for encoders that accept no other (libvorbis
// 64, mp2 1152, ac3 1536 samples) while the pipeline delivers 1024-sample blocks.
class AudioRebatcher_t {
public:
    explicit AudioRebatcher_t(AVCodecContext const& context)
        : fifo_(av_audio_fifo_alloc(context.sample_fmt, context.ch_layout.nb_channels, context.frame_size)),
          context_(context) {
        if (!fifo_) THROW_FFMPEG_ERROR(AVERROR(ENOMEM));
    }

    bool Empty() const { return av_audio_fifo_size(fifo_.get()) == 0; }

    void Push(AVFrame const& frame) {
        // The casts only satisfy the C signature; the samples are copied into the FIFO and the
        // frame stays as it was.
        int const written = av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(const_cast<std::uint8_t**>(Planes(frame))),
                                                frame.nb_samples);
        // The FIFO grows as needed, so a short count or a negative one means it could not grow.
        CHECK_FFMPEG(written < frame.nb_samples ? AVERROR(ENOMEM) : 0);
    }

    // A frame of exactly the encoder's size, or with `flush` whatever is left; empty when the
    // FIFO holds too little.
    FramePtr Pop(bool flush) {
        int const available = av_audio_fifo_size(fifo_.get());
        // With an encoder frame of 1152 and blocks of 1024: the first block gives nothing, the
        // second makes 2048, of which 1152 go out and 896 stay for the next block or the flush.
        int const count = available >= context_.frame_size ? context_.frame_size : (flush ? available : 0);
        if (count == 0) return nullptr;
        FramePtr frame(av_frame_alloc());
        if (!frame) THROW_FFMPEG_ERROR(AVERROR(ENOMEM));
        // av_frame_get_buffer sizes the planes from the sample count, format and layout, so these
        // are set before it.
        frame->nb_samples = count;
        frame->format = context_.sample_fmt;
        frame->sample_rate = context_.sample_rate;
        CHECK_FFMPEG(av_channel_layout_copy(&frame->ch_layout, &context_.ch_layout));
        CHECK_FFMPEG(av_frame_get_buffer(frame.get(), 0));
        // extended_data reaches every plane, also with planar audio of more than the eight
        // channels that data[] can hold.
        CHECK_FFMPEG(av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->extended_data), count));
        return frame;
    }

private:
    AudioFifoPtr fifo_;
    // Held by reference: the encoder context must outlive this object.
    AVCodecContext const& context_;
};

namespace {

// Frames built with the old fields only still carry their channel count there.
int ChannelCount(AVFrame const& frame) {
    if (frame.ch_layout.nb_channels > 0) return frame.ch_layout.nb_channels;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return frame.channels;
#pragma GCC diagnostic pop
}


// The description's time base, unless it cannot number consecutive frames: a tick longer than
// the shortest encoder frame (1024 samples) gives two frames one pts, and the muxer refuses the
// stream. Such a time base (or none) becomes one over the sample rate.
AVRational EncoderTimeBase(AudioMetadataIntf_t const& audio) {
    constexpr double kShortestFrameSamples = 1024.0;
    Rational_t const timeBase = audio.TimeBase();
    AVRational const perSample{1, audio.SampleRate()};
    if (timeBase.num <= 0 || timeBase.den <= 0) return perSample;
    // The product is the samples in one tick: 1/1000 at 48000 Hz gives 48 and is kept, 1/25 gives
    // 1920 and is replaced by 1/48000.
    if (static_cast<double>(timeBase.num) / timeBase.den * audio.SampleRate() > kShortestFrameSamples) {
        base::system::Log(base::system::LogLevel::Warning,
                          "WARNING: audio time base %d/%d is coarser than one frame; using 1/%d",
                          timeBase.num, timeBase.den, audio.SampleRate());
        return perSample;
    }
    return ToAVRational(timeBase);
}

// Runs before avcodec_open2, which reads these fields and fixes the frame size from them.
void Configure(AVCodecContext& context, AudioMetadataIntf_t const& audio) {
    context.sample_fmt = ToFfmpegAudioFormat(audio.Format());
    context.bit_rate = static_cast<std::int64_t>(audio.BitRate());
    context.sample_rate = audio.SampleRate();
    SetDescribedLayout(context.ch_layout, audio.ChannelLayout(), audio.Channels());
    context.time_base = EncoderTimeBase(audio);
}

CodecContextPtr OpenEncoder(AVCodec const& codec, AudioMetadataIntf_t const& audio, bool globalHeader) {
    CodecContextPtr context(avcodec_alloc_context3(&codec));
    if (!context) THROW_FFMPEG_ERROR(AVERROR(ENOMEM));
    Configure(*context, audio);
    // Some containers keep the codec's headers once, in the file header, rather than in the
    // packets; the encoder must know this when it opens.
    if (globalHeader) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    Dictionary options;
    options.Set("strict", "-2");  // lets FFmpeg's experimental encoders be used
    CHECK_FFMPEG(avcodec_open2(context.get(), &codec, options.Address()));
    return context;
}

// Takes an opened context: the extradata and frame size copied into the stream's parameters are
// filled in by opening the encoder.
AVStream& AddStream(AVFormatContext& container, AVCodecContext const& context) {
    AVStream* stream = avformat_new_stream(&container, nullptr);
    if (!stream) VIDEO_THROW(VideoExportException_t, "Could not allocate stream\n");
    // nb_streams already counts the new stream, so the first one gets id 0.
    stream->id = static_cast<int>(container.nb_streams) - 1;
    stream->time_base = context.time_base;
    CHECK_FFMPEG(avcodec_parameters_from_context(stream->codecpar, &context));
    return *stream;
}

// A frame size of 0, as PCM encoders have, means that blocks of any length are accepted.
bool NeedsFixedFrames(AVCodecContext const& context) {
    return context.frame_size > 0 && !(context.codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
}

}  // namespace

std::unique_ptr<AudioEncodingStrategy_t> AudioEncodingStrategy_t::CreateForFile(AVFormatContextHandle_t& output,
                                                                               AudioMetadataIntf_t const& audio) {
    AVFormatContext& container = output.FormatContext();
    AVCodec const* codec = avcodec_find_encoder(container.oformat->audio_codec);
    if (!codec) VIDEO_THROW(VideoExportException_t, "Could not find audio encoder");
    CodecContextPtr context = OpenEncoder(*codec, audio, container.oformat->flags & AVFMT_GLOBALHEADER);
    // The stream is added while the context is still held here; the next statement moves it into
    // the session.
    int const index = AddStream(container, *context).index;
    return std::unique_ptr<AudioEncodingStrategy_t>(
        new AudioEncodingStrategy_t(std::make_unique<EncoderSession_t>(std::move(context)), index));
}

std::unique_ptr<AudioEncodingStrategy_t> AudioEncodingStrategy_t::CreateStandAlone(AudioMetadataIntf_t const& audio) {
    AVCodec const* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) THROW_FFMPEG_ERROR(AVERROR_ENCODER_NOT_FOUND);
    // -1 stands for no stream, as there is no container.
    return std::unique_ptr<AudioEncodingStrategy_t>(
        new AudioEncodingStrategy_t(std::make_unique<EncoderSession_t>(OpenEncoder(*codec, audio, false)), -1));
}

AudioEncodingStrategy_t::AudioEncodingStrategy_t(std::unique_ptr<EncoderSession_t> session, int streamIndex)
    : session_(std::move(session)), streamIndex_(streamIndex) {
    // Reads the context through the member, since the parameter has been moved from.
    if (NeedsFixedFrames(session_->Context())) rebatcher_ = std::make_unique<AudioRebatcher_t>(session_->Context());
}

AudioEncodingStrategy_t::~AudioEncodingStrategy_t() = default;

Rational_t AudioEncodingStrategy_t::TimeBase() const { return FromAVRational(session_->Context().time_base); }

// Encoders hold frames back, so null after a frame means only that no packet is ready yet, and a
// packet returned may belong to an earlier frame.
std::shared_ptr<EncodedSampleIntf_t> AudioEncodingStrategy_t::Encode(std::shared_ptr<MediaSampleIntf_t> const& sample) {
    if (AVFrame* frame = FrameOf(sample.get())) {
        EncodeFrame(*frame);
    } else {
        // The short rest goes in before the drain, because an encoder takes no more frames once
        // told of the end.
        SendBatches(true);
        session_->Drain();
    }
    PacketPtr packet = session_->Next();
    if (!packet) return nullptr;
    return ToEncodedPacket(std::move(packet), session_->Context().time_base);
}

void AudioEncodingStrategy_t::EncodeFrame(AVFrame& frame) {
    if (frame.nb_samples <= 0) return;
    // Checked before counting, so a refused frame leaves the total and the FIFO untouched.
    CheckFrame(frame);
    sampleTotal_ += frame.nb_samples;
    // The shortcut needs an empty FIFO, else this frame would overtake older samples still waiting
    // there.
    if (!rebatcher_ || (rebatcher_->Empty() && frame.nb_samples == session_->Context().frame_size)) {
        SendFrame(frame);
        return;
    }
    rebatcher_->Push(frame);
    SendBatches(false);
}

void AudioEncodingStrategy_t::CheckFrame(AVFrame const& frame) const {
    AVCodecContext const& context = session_->Context();
    // A frame with rate 0 has none set and is taken to be at the encoder's rate.
    bool const rateDiffers = frame.sample_rate != 0 && frame.sample_rate != context.sample_rate;
    if (!Planes(frame)[0] || frame.format != context.sample_fmt ||
        ChannelCount(frame) != context.ch_layout.nb_channels || rateDiffers)
        VIDEO_THROW(VideoExportException_t, "AudioEncodingStrategy_t: the frame's format differs from the encoder's");
}

void AudioEncodingStrategy_t::SendFrame(AVFrame& frame) {
    // On the direct path the frame is the caller's own, and its pts is overwritten below.
    FrameFieldsRestorer_t restorer(frame);
    // After 2048 samples at 48000 Hz a time base of 1/1000 gives 42.67, rounded to 43. Rescaling
    // the whole count each time keeps rounding errors from adding up.
    frame.pts = av_rescale_q(sentSamples_, AVRational{1, session_->Context().sample_rate}, session_->Context().time_base);
    sentSamples_ += frame.nb_samples;
    session_->Send(frame);
}

// Without flush, less than one encoder frame stays behind for the next block.
void AudioEncodingStrategy_t::SendBatches(bool flush) {
    if (!rebatcher_) return;
    while (FramePtr batch = rebatcher_->Pop(flush)) SendFrame(*batch);
}

}  // namespace video::ffmpeg
