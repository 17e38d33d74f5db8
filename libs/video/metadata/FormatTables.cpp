/*
 * Translates pixel and sample formats between the host's enumerations and FFmpeg's, and answers
 * small questions about an open container's streams and time stamps. Both directions of a
 * conversion scan the same table, so one row keeps them in step, and a value without a row becomes
 * Unknown or NONE. The stream choosers share one search that passes over attached pictures, and
 * the audio choice starts from the video choice. Nothing here keeps state between calls.
 */
#include "video/metadata/FormatTables.h"

#include <array>
#include <utility>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

namespace video::ffmpeg {
namespace {

// One row per host value; every value of the enumerations has a row. The video rows come from
// the list that declares the enumeration.
constexpr std::pair<VideoFormat_t, AVPixelFormat> kVideoFormats[] = {
    {VideoFormat_t::Unknown, AV_PIX_FMT_NONE},
#define VIDEO_FORMAT(name, ffmpeg) {VideoFormat_t::name, AV_PIX_FMT_##ffmpeg},
#include "video/VideoFormats.inc"
#undef VIDEO_FORMAT
};

// The count is written out by hand: adding a row without raising it does not compile, while a
// count above the number of rows would leave zeroed pairs at the end that the searches could
// match.
constexpr std::array<std::pair<AudioFormat_t, AVSampleFormat>, 13> kAudioFormats{{
    {AudioFormat_t::Unknown, AV_SAMPLE_FMT_NONE},
    {AudioFormat_t::U8, AV_SAMPLE_FMT_U8},
    {AudioFormat_t::S16, AV_SAMPLE_FMT_S16},
    {AudioFormat_t::S32, AV_SAMPLE_FMT_S32},
    {AudioFormat_t::Float, AV_SAMPLE_FMT_FLT},
    {AudioFormat_t::Double, AV_SAMPLE_FMT_DBL},
    {AudioFormat_t::U8Planar, AV_SAMPLE_FMT_U8P},
    {AudioFormat_t::S16Planar, AV_SAMPLE_FMT_S16P},
    {AudioFormat_t::S32Planar, AV_SAMPLE_FMT_S32P},
    {AudioFormat_t::FloatPlanar, AV_SAMPLE_FMT_FLTP},
    {AudioFormat_t::DoublePlanar, AV_SAMPLE_FMT_DBLP},
    {AudioFormat_t::S64, AV_SAMPLE_FMT_S64},
    {AudioFormat_t::S64Planar, AV_SAMPLE_FMT_S64P},
}};

// The fallback's type comes from the table's declared member type and takes no part in deduction,
// so it must convert to what the rows hold. The first matching row wins.
template <typename Table, typename Key>
auto Lookup(Table const& table, Key key, decltype(table[0].second) fallback) {
    for (auto const& row : table)
        if (row.first == key) return row.second;
    return fallback;
}

template <typename Table, typename Value>
auto ReverseLookup(Table const& table, Value value, decltype(table[0].first) fallback) {
    for (auto const& row : table)
        if (row.second == value) return row.first;
    return fallback;
}

// The best stream of a kind that is a real stream of samples: attached pictures (cover art)
// are stills stored as a single packet, never the file's video.
int BestStream(AVFormatContext const& context, AVMediaType type, int related) {
    auto& mutableContext = const_cast<AVFormatContext&>(context);  // av_find_best_stream only reads
    // FFmpeg's choice is only a first candidate, as it may name a cover picture. No decoder is
    // asked for, so a stream counts even if this build cannot decode it.
    int best = av_find_best_stream(&mutableContext, type, -1, related, nullptr, 0);
    auto usable = [&](int index) {
        AVStream const* stream = context.streams[index];
        return stream->codecpar->codec_type == type && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
    };
    if (best >= 0 && usable(best)) return best;
    // The fallback takes the first usable stream in container order and ignores the related
    // stream. With cover art at 0 and a film at 1, a best of 0 is turned down and 1 is returned.
    for (unsigned int i = 0; i < context.nb_streams; ++i)
        if (usable(static_cast<int>(i))) return static_cast<int>(i);
    return -1;
}

}  // namespace

AVPixelFormat ToFfmpegVideoFormat(VideoFormat_t format) {
    return Lookup(kVideoFormats, format, AV_PIX_FMT_NONE);
}

AVSampleFormat ToFfmpegAudioFormat(AudioFormat_t format) {
    return Lookup(kAudioFormats, format, AV_SAMPLE_FMT_NONE);
}

VideoFormat_t FromFfmpegVideoFormat(AVPixelFormat format) {
    return ReverseLookup(kVideoFormats, format, VideoFormat_t::Unknown);
}

AudioFormat_t FromFfmpegAudioFormat(AVSampleFormat format) {
    return ReverseLookup(kAudioFormats, format, AudioFormat_t::Unknown);
}

bool IsValidAudioFormat(AudioFormat_t format) { return ToFfmpegAudioFormat(format) != AV_SAMPLE_FMT_NONE; }

AudioInfo_t ToAudioInfo(AudioMetadataIntf_t const& audio) {
    // The library's own class hands over its whole record. Any other implementation is read
    // through the interface, so a field added to AudioInfo_t must also be copied below or it keeps
    // its default there.
    if (auto const* own = dynamic_cast<AudioMetadata_t const*>(&audio)) return own->Info();
    AudioInfo_t info;
    info.streamIndex = audio.StreamIndex();
    info.sampleRate = audio.SampleRate();
    info.channels = audio.Channels();
    info.format = audio.Format();
    info.bitsPerSample = audio.BitsPerSample();
    info.channelLayout = audio.ChannelLayout();
    info.bitRate = audio.BitRate();
    info.spatialAudio = audio.SpatialAudio();
    info.timeBase = audio.TimeBase();
    info.codecName = audio.CodecName();
    info.duration = audio.Duration();
    return info;
}

base::containers::optional<int> VideoStreamIndex(AVFormatContext const& context) {
    int index = BestStream(context, AVMEDIA_TYPE_VIDEO, -1);
    // Index 0 is a real stream, so only a negative result means there is none.
    if (index < 0) return {};
    return index;
}

base::containers::optional<int> AudioStreamIndex(AVFormatContext const& context) {
    // Prefer the audio of the chosen video's program, as players do.
    int index = BestStream(context, AVMEDIA_TYPE_AUDIO, VideoStreamIndex(context).value_or(-1));
    if (index < 0) return {};
    return index;
}

std::optional<std::int64_t> FirstPacketTimeStamp(AVStream const& stream) {
    std::optional<std::int64_t> first;
    if (stream.start_time != AV_NOPTS_VALUE) first = stream.start_time;
    // The look-up only reads the index; FFmpeg declares it on a stream it may change.
    if (AVIndexEntry const* entry = avformat_index_get_entry(const_cast<AVStream*>(&stream), 0)) {
        // The earlier of the two times wins. A start time of 0 with a first entry at -1024 gives
        // -1024; with a first entry at 512 it stays 0.
        if (entry->timestamp != AV_NOPTS_VALUE && (!first || entry->timestamp < *first)) first = entry->timestamp;
    }
    return first;
}

void ScalePacketTime(AVRational codecTimeBase, AVStream const& stream, AVPacket& packet) {
    // The packet is changed in place, so call this once per packet: a pts of 1 in 1/25 becomes
    // 3600 in 1/90000, and a second call would scale it again.
    av_packet_rescale_ts(&packet, codecTimeBase, stream.time_base);
}

}  // namespace video::ffmpeg
