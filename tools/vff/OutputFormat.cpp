/*
 * Turns an output path and the settings into the checks and descriptions an export needs before it
 * writes anything. The path alone picks the container through ContainerFor, and the container's
 * default audio codec picks the encoder, so the checks and the descriptions agree as long as they
 * get the same path. CheckEncodable and OutputAudio also share EncoderSampleFormat: the format
 * tried on the encoder is the one later described. MovesBackInItsOutput learns how a muxer behaves
 * by running it against a DiscardedOutput, so no file is touched. No state is kept between calls.
 */
#include "OutputFormat.h"

#include <algorithm>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include "Error.h"
#include "base/string/WStrToStr.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/FfmpegOwners.h"
#include "video/metadata/FormatTables.h"
#include "video/metadata/MediaDescriptions.h"

namespace vff {
namespace {

// The container the library picks for this name: by extension, MPEG program stream otherwise.
AVOutputFormat const* ContainerFor(std::string const& path) {
    // Goes by the name only: the file need not exist and is not opened.
    AVOutputFormat const* format = av_guess_format(nullptr, path.c_str(), nullptr);
    return format ? format : av_guess_format("mpeg", nullptr, nullptr);
}

// An encoder without a list states no restriction, so planar float is taken. With a list, planar
// float wins wherever it stands in it, and otherwise the first entry is used; AV_SAMPLE_FMT_NONE
// ends the list.
AVSampleFormat EncoderSampleFormat(AVCodec const& encoder) {
    if (!encoder.sample_fmts) return AV_SAMPLE_FMT_FLTP;
    for (AVSampleFormat const* f = encoder.sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
        if (*f == AV_SAMPLE_FMT_FLTP) return *f;  // what the filters and fades handle best
    return encoder.sample_fmts[0];
}

// Null has two causes: the container has no default audio codec, or this build of the library has
// no encoder for it. Callers treat both as an output without audio.
AVCodec const* AudioEncoderFor(AVOutputFormat const& container) {
    return container.audio_codec == AV_CODEC_ID_NONE ? nullptr : avcodec_find_encoder(container.audio_codec);
}

// `end` is the value that closes the array, not a position, so the array must contain it or the
// loop runs on. With 0 as the end, {48000, 44100, 0} gives "48000, 44100".
template <typename T, typename Count>
std::string Listed(T const* values, T end, Count count) {
    std::string text;
    for (T const* v = values; !(*v == end); ++v) text += (text.empty() ? "" : ", ") + std::to_string(count(*v));
    return text;
}

// A missing list means the encoder names no limits, so any rate passes here and CheckEncoderOpens
// has the last word.
void CheckSampleRate(AVCodec const& encoder, int rate, std::string const& where) {
    if (!encoder.supported_samplerates) return;
    for (int const* r = encoder.supported_samplerates; *r; ++r)
        if (*r == rate) return;
    throw Error(where + ".sampleRate: " + std::to_string(rate) + " is not a rate the " + encoder.name +
                " encoder takes (" + Listed(encoder.supported_samplerates, 0, [](int r) { return r; }) + ")");
}

// Compares the number of channels only, not which speakers they are. The list ends with an entry
// of zero channels.
void CheckChannels(AVCodec const& encoder, int channels, std::string const& where) {
    if (!encoder.ch_layouts) return;
    for (AVChannelLayout const* l = encoder.ch_layouts; l->nb_channels; ++l)
        if (l->nb_channels == channels) return;
    std::string counts;
    for (AVChannelLayout const* l = encoder.ch_layouts; l->nb_channels; ++l)
        counts += (counts.empty() ? "" : ", ") + std::to_string(l->nb_channels);
    throw Error(where + ".channels: " + std::to_string(channels) + " is not a channel count the " + encoder.name +
                " encoder takes (" + counts + ")");
}

// The encoder opened as the writer will open it: some refuse a combination that each value
// alone passes (libvorbis: 160 kb/s at 8000 Hz stereo, 8 channels).
void CheckEncoderOpens(AVCodec const& encoder, AVOutputFormat const& container, OutputSettings const& settings,
                       std::string const& where) {
    // Without a context there is nothing to try, so the settings pass and the check is skipped.
    video::ffmpeg::CodecContextPtr context(avcodec_alloc_context3(&encoder));
    if (!context) return;
    context->sample_fmt = EncoderSampleFormat(encoder);
    context->sample_rate = settings.sampleRate;
    context->bit_rate = settings.audioBitRate;
    // One tick per sample: at 48000 Hz a time stamp of 48000 is one second.
    context->time_base = {1, settings.sampleRate};
    av_channel_layout_default(&context->ch_layout, settings.channels);
    // Must be set before the encoder is opened, which is when it decides whether its headers go
    // into extradata or into the stream.
    if (container.flags & AVFMT_GLOBALHEADER) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    video::ffmpeg::Dictionary options;
    options.Set("strict", "-2");  // as the writer: experimental encoders allowed
    int result = avcodec_open2(context.get(), &encoder, options.Address());
    // The library's error does not say which value was at fault, so the message names all three
    // fields.
    if (result < 0)
        throw Error(where + ": the " + encoder.name + " encoder does not take " + std::to_string(settings.sampleRate) +
                    " Hz, " + std::to_string(settings.channels) + " channels at " +
                    std::to_string(settings.audioBitRate) + " b/s (sampleRate, channels, audioBitRate): " +
                    video::ffmpeg::FfmpegErrorText(result));
}

// Bytes that go nowhere, for trying a muxer's header; `seekable` lets it move back.
class DiscardedOutput {
public:
    explicit DiscardedOutput(bool seekable) {
        auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferBytes));
        // Once the context exists the buffer belongs to it; if it could not be made, the buffer is
        // still ours and is freed below. `this` is handed to the callbacks, so the object must
        // stay at its address while the context is in use. A null seek callback is what makes the
        // output unseekable.
        if (buffer)
            io_.reset(avio_alloc_context(buffer, kBufferBytes, 1, this, nullptr, &Write, seekable ? &Seek : nullptr));
        if (!io_) av_free(buffer);
    }
    AVIOContext* Io() const { return io_.get(); }

private:
    static constexpr int kBufferBytes = 4096;
    // Claims every byte as written. end_ is the furthest point reached, not the sum of the writes:
    // 100 bytes, a seek to 40 and 20 more leave position_ at 60 and end_ at 100.
    static int Write(void* opaque, std::uint8_t*, int size) {
        auto* self = static_cast<DiscardedOutput*>(opaque);
        self->position_ += size;
        self->end_ = std::max(self->end_, self->position_);
        return size;
    }
    static std::int64_t Seek(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<DiscardedOutput*>(opaque);
        // AVSEEK_FORCE is a flag that may be added to whence; left in, it would defeat the
        // comparisons below.
        whence &= ~AVSEEK_FORCE;
        // A question about the size, not a move: position_ stays as it is.
        if (whence == AVSEEK_SIZE) return self->end_;
        std::int64_t const base = whence == SEEK_CUR ? self->position_ : whence == SEEK_END ? self->end_ : 0;
        // A refused seek leaves position_ unchanged. Seeking past the end is allowed, and end_
        // grows only with the next write.
        if (base + offset < 0) return AVERROR(EINVAL);
        return self->position_ = base + offset;
    }

    video::ffmpeg::CustomIoContextPtr io_;
    std::int64_t position_ = 0;
    std::int64_t end_ = 0;
};

// Whether `format` writes its header for one stream of its default video codec (or audio, for
// an audio container) into the output.
bool WritesHeader(AVOutputFormat const& format, bool seekable) {
    // Declared before the context so that it is destroyed after it.
    DiscardedOutput output(seekable);
    AVFormatContext* raw = nullptr;
    // A trial that cannot be set up counts as a header written, so MovesBackInItsOutput then
    // answers false and refuses nothing.
    if (!output.Io() || avformat_alloc_output_context2(&raw, &format, nullptr, nullptr) < 0) return true;
    video::ffmpeg::OutputContextPtr context(raw);
    context->pb = output.Io();
    // Tells the library that the I/O context is the caller's and not its own to close.
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVStream* stream = avformat_new_stream(context.get(), nullptr);
    if (!stream) return true;
    AVCodecParameters& par = *stream->codecpar;
    if (format.video_codec != AV_CODEC_ID_NONE) {
        par.codec_type = AVMEDIA_TYPE_VIDEO;
        par.codec_id = format.video_codec;
        par.width = 320;
        par.height = 240;
        par.format = AV_PIX_FMT_YUV420P;
        stream->time_base = {1, 25};
    } else {
        par.codec_type = AVMEDIA_TYPE_AUDIO;
        par.codec_id = format.audio_codec;
        par.sample_rate = 48000;
        av_channel_layout_default(&par.ch_layout, 2);
        stream->time_base = {1, 48000};
    }
    int const result = avformat_write_header(context.get(), nullptr);
    context->pb = nullptr;  // the output's own, freed with it
    return result >= 0;
}

}  // namespace

bool MovesBackInItsOutput(std::string const& path) {
    AVOutputFormat const* format = ContainerFor(path);
    if (!format || (format->flags & AVFMT_NOFILE)) return false;
    // The second trial rules out muxers that refuse the sample stream for some other reason:
    // failing both ways gives false, and only failing without seeking but succeeding with it gives
    // true.
    return !WritesHeader(*format, false) && WritesHeader(*format, true);
}

std::string ContainerName(std::string const& path) { return ContainerFor(path)->name; }

void CheckEncodable(OutputSettings const& settings, std::string const& path, std::string const& pathField,
                    std::string const& where) {
    AVOutputFormat const* container = ContainerFor(path);
    // 0: the container surely cannot hold it; negative: it does not say, so the writer finds out.
    if (avformat_query_codec(container, AV_CODEC_ID_H264, FF_COMPLIANCE_NORMAL) == 0)
        throw Error(pathField + ": a " + container->name + " file (" + path + ") cannot hold H.264 video");
    // Without an audio encoder the audio settings are not looked at. The two list checks come
    // first because they can name the one field at fault and the values allowed; opening the
    // encoder then catches bad combinations.
    if (AVCodec const* encoder = AudioEncoderFor(*container)) {
        CheckSampleRate(*encoder, settings.sampleRate, where);
        CheckChannels(*encoder, settings.channels, where);
        CheckEncoderOpens(*encoder, *container, settings, where);
    }
}

std::unique_ptr<video::VideoMetadataIntf_t> OutputVideo(OutputSettings const& settings) {
    video::VideoInfo_t info;
    info.streamIndex = 0;
    info.width = static_cast<unsigned int>(settings.width);
    info.height = static_cast<unsigned int>(settings.height);
    info.format = video::VideoFormat_t::YUV420P;
    info.frameRate = settings.frameRate;
    // The frame rate inverted, one tick per frame: 30000/1001 frames a second gives ticks of
    // 1001/30000 s.
    info.timeBase = {settings.frameRate.den, settings.frameRate.num};
    info.bitRate = settings.videoBitRate;
    info.codecName = "h264";
    return std::make_unique<video::VideoMetadata_t>(info);
}

std::unique_ptr<video::AudioMetadataIntf_t> OutputAudio(OutputSettings const& settings, std::string const& path) {
    AVOutputFormat const* container = ContainerFor(path);
    AVCodec const* encoder = container ? AudioEncoderFor(*container) : nullptr;
    if (!encoder) return nullptr;
    AVSampleFormat format = EncoderSampleFormat(*encoder);
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, settings.channels);
    video::AudioInfo_t info;
    info.streamIndex = 0;
    info.sampleRate = settings.sampleRate;
    info.channels = settings.channels;
    info.format = video::ffmpeg::FromFfmpegAudioFormat(format);
    // Bytes to bits: planar float has 4 bytes a sample, so 32.
    info.bitsPerSample = av_get_bytes_per_sample(format) * 8;
    // The mask is meaningful only in native order, where stereo gives 3 (front left 1, front right
    // 2). A channel count without a standard layout gets 0.
    info.channelLayout = layout.order == AV_CHANNEL_ORDER_NATIVE ? static_cast<int>(layout.u.mask) : 0;
    info.bitRate = settings.audioBitRate;
    info.timeBase = {1, settings.sampleRate};
    info.codecName = encoder->name;
    av_channel_layout_uninit(&layout);
    return std::make_unique<video::AudioMetadata_t>(info);
}

// The audio part may be null, for a container that gets no audio.
std::unique_ptr<video::FileMetadataIntf_t> OutputDescription(OutputSettings const& settings, std::string const& path) {
    return std::make_unique<video::FileMetadata_t>(base::string::StrToWStr(path), OutputVideo(settings),
                                                   OutputAudio(settings, path));
}

}  // namespace vff
