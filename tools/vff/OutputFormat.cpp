#include "OutputFormat.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "base/string/WStrToStr.h"
#include "video/metadata/FormatTables.h"
#include "video/metadata/MediaDescriptions.h"

namespace vff {
namespace {

// The container the library picks for this name: by extension, MPEG program stream otherwise.
AVOutputFormat const* ContainerFor(std::string const& path) {
    AVOutputFormat const* format = av_guess_format(nullptr, path.c_str(), nullptr);
    return format ? format : av_guess_format("mpeg", nullptr, nullptr);
}

AVSampleFormat EncoderSampleFormat(AVCodec const& encoder) {
    if (!encoder.sample_fmts) return AV_SAMPLE_FMT_FLTP;
    for (AVSampleFormat const* f = encoder.sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
        if (*f == AV_SAMPLE_FMT_FLTP) return *f;  // what the filters and fades handle best
    return encoder.sample_fmts[0];
}

}  // namespace

std::unique_ptr<video::VideoMetadataIntf_t> OutputVideo(OutputSettings const& settings) {
    video::VideoInfo_t info;
    info.streamIndex = 0;
    info.width = static_cast<unsigned int>(settings.width);
    info.height = static_cast<unsigned int>(settings.height);
    info.format = video::VideoFormat_t::YUV420P;
    info.frameRate = settings.frameRate;
    info.timeBase = {settings.frameRate.den, settings.frameRate.num};
    info.bitRate = settings.videoBitRate;
    info.codecName = "h264";
    return std::make_unique<video::VideoMetadata_t>(info);
}

std::unique_ptr<video::AudioMetadataIntf_t> OutputAudio(OutputSettings const& settings, std::string const& path) {
    AVOutputFormat const* container = ContainerFor(path);
    if (!container || container->audio_codec == AV_CODEC_ID_NONE) return nullptr;
    AVCodec const* encoder = avcodec_find_encoder(container->audio_codec);
    if (!encoder) return nullptr;
    AVSampleFormat format = EncoderSampleFormat(*encoder);
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, settings.channels);
    video::AudioInfo_t info;
    info.streamIndex = 0;
    info.sampleRate = settings.sampleRate;
    info.channels = settings.channels;
    info.format = video::ffmpeg::FromFfmpegAudioFormat(format);
    info.bitsPerSample = av_get_bytes_per_sample(format) * 8;
    info.channelLayout = layout.order == AV_CHANNEL_ORDER_NATIVE ? static_cast<int>(layout.u.mask) : 0;
    info.bitRate = settings.audioBitRate;
    info.timeBase = {1, settings.sampleRate};
    info.codecName = encoder->name;
    av_channel_layout_uninit(&layout);
    return std::make_unique<video::AudioMetadata_t>(info);
}

std::unique_ptr<video::FileMetadataIntf_t> OutputDescription(OutputSettings const& settings, std::string const& path) {
    return std::make_unique<video::FileMetadata_t>(base::string::StrToWStr(path), OutputVideo(settings),
                                                   OutputAudio(settings, path));
}

}  // namespace vff
