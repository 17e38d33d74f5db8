#include "video/metadata/RawMovieMetaDataProvider.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
}

#include "base/string/WStrToStr.h"
#include "video/metadata/AVFormatContextHandle.h"
#include "video/metadata/FormatTables.h"
#include "video/metadata/MediaDescriptions.h"

namespace video::ffmpeg {
namespace {

double Seconds(std::int64_t ticks, AVRational timeBase) {
    return ticks == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(ticks) * av_q2d(timeBase);
}

double StreamDuration(AVFormatContext const& context, AVStream const& stream) {
    if (stream.duration != AV_NOPTS_VALUE) return Seconds(stream.duration, stream.time_base);
    return Seconds(context.duration, AV_TIME_BASE_Q);
}

unsigned int BitRate(std::int64_t bitRate) {
    if (bitRate <= 0) return 0;
    return bitRate > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(bitRate);
}

Rational_t FrameRate(AVStream const& stream) {
    AVRational rate = stream.avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = stream.r_frame_rate;
    return FromAVRational(rate);
}

// The layout as a mask that agrees with the channel count; unknown or disagreeing layouts (a
// WAV that only says "2 channels") become the default layout for the count, which the encoders
// and filters accept. Only masks below 2^31 fit the host's int.
int ChannelLayoutMask(AVChannelLayout const& layout) {
    int channels = layout.nb_channels;
    if (layout.order == AV_CHANNEL_ORDER_NATIVE && layout.u.mask < (1ull << 31) &&
        std::popcount(layout.u.mask) == channels)
        return static_cast<int>(layout.u.mask);
    AVChannelLayout fallback{};
    av_channel_layout_default(&fallback, channels);
    std::uint64_t mask = fallback.order == AV_CHANNEL_ORDER_NATIVE ? fallback.u.mask : 0;
    av_channel_layout_uninit(&fallback);
    return mask < (1ull << 31) ? static_cast<int>(mask) : 0;
}

// Engaged only when the stream itself says its channels are a sound field.
base::containers::optional<SpatialAudio_t> SpatialAudio(AVChannelLayout const& layout) {
    if (layout.order != AV_CHANNEL_ORDER_AMBISONIC) return {};
    SpatialAudio_t spatial;
    spatial.ambisonicOrder =
        static_cast<int>(std::floor(std::sqrt(static_cast<double>(layout.nb_channels)))) - 1;
    spatial.ordering = SpatialAudio_t::Ordering_t::ACN;
    spatial.normalization = SpatialAudio_t::Normalization_t::SN3D;
    return spatial;
}

// The clockwise turn the stream's display matrix asks for, in whole degrees from 0 to 359, and
// whether it mirrors the pictures first. The matrix holds the counter-clockwise angle; the ffmpeg
// CLI turns the pictures the other way. A mirroring matrix (negative determinant) reads as a turn
// of its own to av_display_rotation_get (a plain left-right flip as 180 degrees): the turn is
// taken from the matrix with the flip undone, so that flip and turn together are what it shows.
void SetOrientation(AVStream const& stream, VideoInfo_t& info) {
    auto const* side = reinterpret_cast<std::int32_t const*>(
        av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (!side) return;
    std::int32_t matrix[9];
    std::copy_n(side, 9, matrix);
    bool const mirrored =
        static_cast<double>(matrix[0]) * matrix[4] - static_cast<double>(matrix[1]) * matrix[3] < 0;
    if (mirrored) {
        // The stored x axis is the first row: negated, it undoes the flip.
        matrix[0] = -matrix[0];
        matrix[1] = -matrix[1];
    }
    double const angle = -av_display_rotation_get(matrix);
    if (!std::isfinite(angle)) return;
    long const degrees = std::lround(angle);
    info.rotation = static_cast<int>(((degrees % 360) + 360) % 360);
    info.mirrored = mirrored;
}

// A damaged file can leave a code point outside FFmpeg's C enumeration; reading the field as
// that enumeration would then be undefined, so its bytes are read as the int they are.
template <typename Enum>
int CodePoint(Enum const& field) {
    static_assert(sizeof(Enum) == sizeof(int));
    int value;
    std::memcpy(&value, &field, sizeof value);
    return value;
}

// The stream's own tags (container or bitstream), code point for code point.
ColorDescription_t StreamColor(AVCodecParameters const& codec) {
    return ColorDescription_t{static_cast<ColorPrimaries_t>(CodePoint(codec.color_primaries)),
                              static_cast<ColorTransfer_t>(CodePoint(codec.color_trc)),
                              static_cast<ColorMatrix_t>(CodePoint(codec.color_space)),
                              static_cast<ColorRange_t>(CodePoint(codec.color_range))};
}

std::unique_ptr<VideoMetadataIntf_t> DescribeVideo(AVFormatContext const& context, int index) {
    AVStream const& stream = *context.streams[index];
    AVCodecParameters const& codec = *stream.codecpar;
    VideoInfo_t info;
    info.streamIndex = index;
    info.width = static_cast<unsigned int>(codec.width);
    info.height = static_cast<unsigned int>(codec.height);
    info.format = FromFfmpegVideoFormat(static_cast<AVPixelFormat>(codec.format));
    info.timeBase = FromAVRational(stream.time_base);
    info.frameRate = FrameRate(stream);
    info.bitRate = BitRate(codec.bit_rate);
    info.codecName = avcodec_get_name(codec.codec_id);
    info.duration = StreamDuration(context, stream);
    AVRational sar = av_guess_sample_aspect_ratio(const_cast<AVFormatContext*>(&context),
                                                  const_cast<AVStream*>(&stream), nullptr);
    if (sar.num > 0 && sar.den > 0) info.sampleAspectRatio = FromAVRational(sar);
    SetOrientation(stream, info);
    info.color = StreamColor(codec);
    return std::make_unique<VideoMetadata_t>(std::move(info));
}

std::unique_ptr<AudioMetadataIntf_t> DescribeAudio(AVFormatContext const& context, int index) {
    AVStream const& stream = *context.streams[index];
    AVCodecParameters const& codec = *stream.codecpar;
    auto format = static_cast<AVSampleFormat>(codec.format);
    AudioInfo_t info;
    info.streamIndex = index;
    info.sampleRate = codec.sample_rate;
    info.channels = codec.ch_layout.nb_channels;
    info.format = FromFfmpegAudioFormat(format);
    // The storage size: a 24-bit FLAC decodes into 32-bit samples, and byte counts follow it.
    info.bitsPerSample = av_get_bytes_per_sample(format) * 8;
    info.channelLayout = ChannelLayoutMask(codec.ch_layout);
    info.bitRate = BitRate(codec.bit_rate);
    info.spatialAudio = SpatialAudio(codec.ch_layout);
    info.timeBase = FromAVRational(stream.time_base);
    info.codecName = avcodec_get_name(codec.codec_id);
    info.duration = StreamDuration(context, stream);
    return std::make_unique<AudioMetadata_t>(std::move(info));
}

bool IsStreamOfType(AVFormatContext const& context, int index, AVMediaType type) {
    return index >= 0 && index < static_cast<int>(context.nb_streams) && context.streams[index]->codecpar->codec_type == type;
}

}  // namespace

RawMovieMetaDataProvider_t::RawMovieMetaDataProvider_t(std::shared_ptr<AVFormatContextHandle_t> handle,
                                                       double,
                                                       base::containers::optional<std::set<std::type_index>>)
    : handle_(std::move(handle)) {}

RawMovieMetaDataProvider_t::~RawMovieMetaDataProvider_t() = default;

std::unique_ptr<FileMetadataIntf_t> RawMovieMetaDataProvider_t::Metadata() const {
    AVFormatContext const& context = handle_->FormatContext();
    auto video = VideoStreamIndex(context);
    auto audio = AudioStreamIndex(context);
    auto file = std::make_unique<FileMetadata_t>(base::string::StrToWStr(handle_->Location()),
                                                 video ? DescribeVideo(context, *video) : nullptr,
                                                 audio ? DescribeAudio(context, *audio) : nullptr);
    file->SetDuration(Seconds(context.duration, AV_TIME_BASE_Q));
    file->SetStartTime(Seconds(context.start_time, AV_TIME_BASE_Q));
    if (context.iformat) file->SetContainerFormat(context.iformat->name);
    return file;
}

std::unique_ptr<VideoMetadataIntf_t> RawMovieMetaDataProvider_t::VideoMetadataOf(int index) const {
    AVFormatContext const& context = handle_->FormatContext();
    return IsStreamOfType(context, index, AVMEDIA_TYPE_VIDEO) ? DescribeVideo(context, index) : nullptr;
}

std::unique_ptr<AudioMetadataIntf_t> RawMovieMetaDataProvider_t::AudioMetadataOf(int index) const {
    AVFormatContext const& context = handle_->FormatContext();
    return IsStreamOfType(context, index, AVMEDIA_TYPE_AUDIO) ? DescribeAudio(context, index) : nullptr;
}

}  // namespace video::ffmpeg
