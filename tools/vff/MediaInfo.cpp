/*
 * Opens a media location with FFmpeg and turns what the container declares into times, one-line
 * texts and JSON. OpenMedia does the opening and works out the starts, ends and key frames of the
 * chosen video and audio streams; Describe and DescribeJson then read the still open handle to add
 * the other streams. The times worked out here are in seconds, moved so that the container's start
 * is 0. The Summary functions report a written file, either from metadata that ReadBack gathered
 * or by opening the file again.
 */
#include "MediaInfo.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/pixdesc.h>
}

#include "Error.h"
#include "Interrupt.h"
#include "Logging.h"
#include "base/string/WStrToStr.h"
#include "video/ffmpeg/ColorDescription.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/metadata/AVFormatContextHandle.h"
#include "video/metadata/FormatTables.h"
#include "video/metadata/RawMovieMetaDataProvider.h"

namespace vff {
namespace {

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string RationalText(video::Rational_t r) { return std::to_string(r.num) + "/" + std::to_string(r.den); }

// A zero on either side means no usable rate and is caught before the division. 25/1 gives 25 fps
// and 30000/1001 gives 29.970 fps; the fraction is not reduced, so 50/2 gives 25.000 fps.
std::string RateText(video::Rational_t r) {
    if (r.den == 0 || r.num == 0) return "unknown rate";
    double fps = double(r.num) / r.den;
    return (r.den == 1 ? std::to_string(r.num) : Fixed(fps, 3)) + " fps";
}

std::string PixelFormatName(video::VideoFormat_t format) {
    char const* name = av_get_pix_fmt_name(video::ffmpeg::ToFfmpegVideoFormat(format));
    return name ? name : "unknown";
}

std::string SampleFormatName(video::AudioFormat_t format) {
    char const* name = av_get_sample_fmt_name(video::ffmpeg::ToFfmpegAudioFormat(format));
    return name ? name : "unknown";
}

std::string LayoutName(video::AudioMetadataIntf_t const& audio) {
    AVChannelLayout layout{};
    // Without a channel mask FFmpeg's default layout for the channel count is taken, such as
    // stereo for 2.
    if (audio.ChannelLayout() != 0)
        av_channel_layout_from_mask(&layout, video::ChannelMask(audio.ChannelLayout()));
    else
        av_channel_layout_default(&layout, audio.Channels());
    char text[128] = "unknown";
    av_channel_layout_describe(&layout, text, sizeof text);
    av_channel_layout_uninit(&layout);
    // A layout without a name of its own is described as "3 channels (FL+FR+BL)"; the line
    // gives the count already.
    std::string name = text;
    // For 3 channels the prefix is 12 characters long, so of the 21 characters of "3 channels
    // (FL+FR+BL)" the 8 between the brackets are kept. A name such as stereo lacks the prefix and
    // stays whole.
    std::string const counted = std::to_string(audio.Channels()) + " channels (";
    if (name.starts_with(counted) && name.ends_with(")"))
        name = name.substr(counted.size(), name.size() - counted.size() - 1);
    return name;
}

// Rounds to the nearest kilobit: 127600 gives (127600 + 500) / 1000 = 128. A rate of 0 counts as
// unknown and adds nothing.
std::string BitRateText(unsigned int bitRate) {
    return bitRate ? ", " + std::to_string((bitRate + 500) / 1000) + " kb/s" : "";
}

// How the display matrix shows the pictures upright (a phone's), when it says anything: the
// left-right flip first, then the clockwise turn, marked where export does not apply it.
std::string OrientationText(video::VideoMetadataIntf_t const& v) {
    std::string text = v.Mirrored() ? ", mirrored" : "";
    if (int const rotation = v.Rotation()) {
        text += ", rotated " + std::to_string(rotation) + " degrees clockwise";
        if (rotation % 90 != 0) text += " (not applied)";
    }
    return text;
}

nlohmann::json ColorJson(video::ColorDescription_t const& color) {
    video::ffmpeg::ColorNames_t names = video::ffmpeg::ColorDescriptionNames(color);
    return {{"primaries", names.primaries}, {"transfer", names.transfer}, {"matrix", names.matrix},
            {"range", names.range}};
}

// BitRateText and OrientationText bring their own leading comma, so an unknown bit rate or an
// upright picture leaves no empty place in the line.
std::string VideoLine(video::VideoMetadataIntf_t const& v) {
    return "video: stream " + std::to_string(v.StreamIndex()) + ", " + v.CodecName() + ", " +
           std::to_string(v.Width()) + "x" + std::to_string(v.Height()) + ", " + PixelFormatName(v.Format()) +
           ", " + RateText(v.FrameRate()) + ", time base " + RationalText(v.TimeBase()) +
           BitRateText(v.BitRate()) + ", colour " +
           video::ffmpeg::ColorDescriptionText(v.ColorDescription()) + OrientationText(v);
}

std::string AudioLine(video::AudioMetadataIntf_t const& a) {
    std::string const channels = std::to_string(a.Channels()) + (a.Channels() == 1 ? " channel (" : " channels (");
    return "audio: stream " + std::to_string(a.StreamIndex()) + ", " + a.CodecName() + ", " +
           std::to_string(a.SampleRate()) + " Hz, " + channels + LayoutName(a) + "), " + SampleFormatName(a.Format()) +
           BitRateText(a.BitRate());
}

// The start of a stream on the file's time line (the container's start is 0 there).
double DeclaredStart(AVFormatContext const& context, std::optional<int> index) {
    if (!index || *index < 0 || *index >= static_cast<int>(context.nb_streams)) return 0.0;
    AVStream const& stream = *context.streams[*index];
    if (stream.start_time == AV_NOPTS_VALUE || context.start_time == AV_NOPTS_VALUE) return 0.0;
    // The stream counts in its own time base and the container in microseconds (AV_TIME_BASE), so
    // both become seconds first. A stream start of 135000 at 1/90000 is 1.5 s; with a container
    // start of 1400000, or 1.4 s, the result is 0.1 s.
    return double(stream.start_time) * av_q2d(stream.time_base) - double(context.start_time) / AV_TIME_BASE;
}

// Where a stream ends on the container's time line by its "DURATION" tag (HH:MM:SS.fraction),
// which Matroska muxers write for every track, since Matroska keeps no length of a track.
std::optional<double> TaggedEnd(AVStream const& stream) {
    AVDictionaryEntry const* tag = av_dict_get(stream.metadata, "DURATION", nullptr, 0);
    int hours = 0, minutes = 0;
    double seconds = 0.0;
    char rest = 0;
    // The %c catches text after the seconds: a well-formed tag fills three fields, trailing
    // characters make it four, and fewer than three means a malformed tag. The width in %6d keeps
    // the hours within an int.
    if (!tag || std::sscanf(tag->value, "%6d:%2d:%lf%c", &hours, &minutes, &seconds, &rest) != 3)
        return std::nullopt;
    // The seconds are tested as a negated range so that NaN, which %lf can read, is refused too.
    if (hours < 0 || minutes < 0 || minutes >= 60 || !(seconds >= 0.0 && seconds < 60.0)) return std::nullopt;
    // A tag of "00:01:30.500" gives 0 + 60 + 30.5 = 90.5. An end of 0 is treated like a missing
    // tag.
    double const end = hours * 3600.0 + minutes * 60.0 + seconds;
    return end > 0.0 ? std::optional<double>(end) : std::nullopt;
}

// The end of a stream on the file's time line: its own length, or where its tag says it ends
// (an audio track of a Matroska file that stops before the video), or else the file's length.
double DeclaredEnd(AVFormatContext const& context, std::optional<int> index) {
    if (!index || *index < 0 || *index >= static_cast<int>(context.nb_streams)) return 0.0;
    AVStream const& stream = *context.streams[*index];
    double const offset = DeclaredStart(context, index);
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0)
        return offset + double(stream.duration) * av_q2d(stream.time_base);
    double const fileStart =
        context.start_time != AV_NOPTS_VALUE ? double(context.start_time) / AV_TIME_BASE : 0.0;
    // The tag's end lies on the container's time line, so the container's start comes off: 90.5
    // with a start of 0.5 gives 90. An end at or before that start is ignored, and the file's
    // length is tried next.
    if (auto end = TaggedEnd(stream); end && *end > fileStart) return *end - fileStart;
    // The container's duration is already a length counted from its start, so nothing is
    // subtracted. The 0 below means that no end is declared.
    if (context.duration != AV_NOPTS_VALUE && context.duration > 0) return double(context.duration) / AV_TIME_BASE;
    return 0.0;
}

// One picture read by an image demuxer ("image2" for a file name, "png_pipe", "jpeg_pipe"...
// by content); a numbered sequence counts its pictures in its duration.
bool IsSinglePicture(AVFormatContext const& context, std::optional<int> index) {
    if (!index || !context.iformat || *index < 0 || *index >= static_cast<int>(context.nb_streams)) return false;
    std::string format = context.iformat->name;
    if (format != "image2" && !format.ends_with("_pipe")) return false;
    AVStream const& stream = *context.streams[*index];
    // nb_frames is 0 where the demuxer does not know the count, so 0 passes as well as 1. A
    // numbered sequence of 50 pictures has a duration of 50 and fails here.
    return stream.nb_frames <= 1 && (stream.duration == AV_NOPTS_VALUE || stream.duration <= 1);
}

// Gives the key frames' times in the order of the demuxer's index. An empty list means that the
// index offers none or is not relied on, not that the stream has no key frames.
std::vector<double> IndexedKeyFrames(AVFormatContext const& context, std::optional<int> index) {
    std::vector<double> times;
    if (!index || !context.iformat || *index < 0 || *index >= static_cast<int>(context.nb_streams)) return times;
    // Such formats index what they happened to read: an index with holes.
    if (context.iformat->flags & (AVFMT_GENERIC_INDEX | AVFMT_TS_DISCONT)) return times;
    AVStream* stream = context.streams[*index];
    double const timeBase = av_q2d(stream->time_base);
    double const start = context.start_time != AV_NOPTS_VALUE ? double(context.start_time) / AV_TIME_BASE : 0.0;
    int const entries = avformat_index_get_entries_count(stream);
    for (int i = 0; i < entries; ++i) {
        AVIndexEntry const* entry = avformat_index_get_entry(stream, i);
        // An index may list other frames too, so the flag is tested. An entry at 180000 in 1/90000
        // is 2 s; with a container start of 0.5 s it is stored as 1.5.
        if (entry && (entry->flags & AVINDEX_KEYFRAME)) times.push_back(double(entry->timestamp) * timeBase - start);
    }
    return times;
}

// Gives the stream the metadata chose for video or audio. The helpers above accept the empty value
// and answer it with 0, false or an empty list.
std::optional<int> StreamOf(video::FileMetadataIntf_t const& file, bool video) {
    if (video && file.VideoMetadata()) return file.VideoMetadata()->StreamIndex();
    if (!video && file.AudioMetadata()) return file.AudioMetadata()->StreamIndex();
    return std::nullopt;
}

// Gives the rate twice: frameRate as the exact fraction and fps as a decimal, which is 0 where the
// denominator is 0.
nlohmann::json VideoJson(video::VideoMetadataIntf_t const& v) {
    video::Rational_t rate = v.FrameRate();
    return {{"stream", v.StreamIndex()},
            {"codec", v.CodecName()},
            {"width", v.Width()},
            {"height", v.Height()},
            {"pixelFormat", PixelFormatName(v.Format())},
            {"frameRate", RationalText(rate)},
            {"fps", rate.den ? double(rate.num) / rate.den : 0.0},
            {"timeBase", RationalText(v.TimeBase())},
            {"bitRate", v.BitRate()},
            {"duration", v.Duration()},
            {"rotation", v.Rotation()},
            {"mirrored", v.Mirrored()},
            {"colour", ColorJson(v.ColorDescription())}};
}

nlohmann::json AudioJson(video::AudioMetadataIntf_t const& a) {
    return {{"stream", a.StreamIndex()},
            {"codec", a.CodecName()},
            {"sampleRate", a.SampleRate()},
            {"channels", a.Channels()},
            {"channelLayout", LayoutName(a)},
            {"sampleFormat", SampleFormatName(a.Format())},
            {"timeBase", RationalText(a.TimeBase())},
            {"bitRate", a.BitRate()},
            {"duration", a.Duration()}};
}

char const* StreamKind(AVStream const& stream) {
    char const* kind = av_get_media_type_string(stream.codecpar->codec_type);
    return kind ? kind : "unknown";
}

// A cover picture is a video stream of one picture that no export reads.
bool IsAttachedPicture(AVStream const& stream) { return (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) != 0; }

// The codec's name; for a stream FFmpeg decodes nothing of (a QuickTime timecode track), the
// tag the file gives it ("tmcd") where that is four printable characters.
std::string CodecName(AVStream const& stream) {
    AVCodecParameters const& codec = *stream.codecpar;
    if (codec.codec_id == AV_CODEC_ID_NONE && codec.codec_tag) {
        std::string tag;
        // The first character sits in the lowest byte: 0x64636d74 is read as 74, 6d, 63, 64, which
        // spells tmcd.
        for (int shift = 0; shift < 32; shift += 8) tag += char((codec.codec_tag >> shift) & 0xff);
        // Only letters and digits pass; another byte leads to the codec id's name instead. The
        // cast is needed because isalnum is undefined for a negative char.
        if (std::all_of(tag.begin(), tag.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            return tag;
    }
    return avcodec_get_name(codec.codec_id);
}

// The start time code a stream carries ("01:00:00:00"), empty without one.
std::string TimeCode(AVStream const& stream) {
    AVDictionaryEntry const* tag = av_dict_get(stream.metadata, "timecode", nullptr, 0);
    return tag && tag->value ? tag->value : "";
}

std::string StreamLine(OpenedMedia const& media, int index) {
    AVStream const& stream = *media.handle->FormatContext().streams[index];
    // Asks for the stream as video, then as audio; one that is neither gets a general line from
    // its type, codec and time code. index must lie within the file's streams.
    video::ffmpeg::RawMovieMetaDataProvider_t provider(media.handle, 0.0, {});
    if (auto v = provider.VideoMetadataOf(index))
        return VideoLine(*v) + (IsAttachedPicture(stream) ? ", attached picture" : "");
    if (auto a = provider.AudioMetadataOf(index)) return AudioLine(*a);
    std::string const timeCode = TimeCode(stream);
    return std::string(StreamKind(stream)) + ": stream " + std::to_string(index) + ", " + CodecName(stream) +
           (timeCode.empty() ? "" : ", timecode " + timeCode);
}

nlohmann::json StreamJson(OpenedMedia const& media, int index) {
    AVStream const& stream = *media.handle->FormatContext().streams[index];
    video::ffmpeg::RawMovieMetaDataProvider_t provider(media.handle, 0.0, {});
    // These two fields serve a stream that is neither video nor audio. For the others the whole
    // object is replaced, so the type and time code must be set after that.
    nlohmann::json json = {{"stream", index}, {"codec", CodecName(stream)}};
    if (auto v = provider.VideoMetadataOf(index)) {
        json = VideoJson(*v);
        json["attachedPicture"] = IsAttachedPicture(stream);
    } else if (auto a = provider.AudioMetadataOf(index)) {
        json = AudioJson(*a);
    }
    json["type"] = StreamKind(stream);
    if (std::string const timeCode = TimeCode(stream); !timeCode.empty()) json["timecode"] = timeCode;
    return json;
}

}  // namespace

video::ffmpeg::AVFormatContextOptions_t InputOptions() {
    video::ffmpeg::AVFormatContextOptions_t options;
    if (char const* ca = std::getenv("VFF_CA_FILE"); ca && *ca) options.caFile = ca;
    options.interrupt = InterruptFlag();
    return options;
}

OpenedMedia OpenMedia(std::string const& location) {
    std::string shown = base::string::RedactLocation(location);
    // Clears the line left by an earlier failure, which could otherwise be quoted as the reason
    // for this one.
    ForgetFfmpegError();
    try {
        OpenedMedia media;
        media.handle = std::make_shared<video::ffmpeg::AVFormatContextHandle_t>(location, InputOptions());
        video::ffmpeg::RawMovieMetaDataProvider_t provider(media.handle, 0.0, {});
        media.metadata = provider.Metadata();
        AVFormatContext const& context = media.handle->FormatContext();
        media.singlePicture = IsSinglePicture(context, StreamOf(*media.metadata, true));
        media.videoStart = DeclaredStart(context, StreamOf(*media.metadata, true));
        media.audioStart = DeclaredStart(context, StreamOf(*media.metadata, false));
        media.videoEnd = DeclaredEnd(context, StreamOf(*media.metadata, true));
        media.audioEnd = DeclaredEnd(context, StreamOf(*media.metadata, false));
        // A length estimated from the bit rate, or taken from a format whose time stamps may jump,
        // such as MPEG-TS, can differ from the true one.
        media.lengthUncertain = context.duration_estimation_method == AVFMT_DURATION_FROM_BITRATE ||
                                (context.iformat && (context.iformat->flags & AVFMT_TS_DISCONT));
        media.keyFrames = IndexedKeyFrames(context, StreamOf(*media.metadata, true));
        return media;
    } catch (video::ffmpeg::FfmpegErrorException_t const& error) {
        // Tested first because an interrupted open can arrive as an FFmpeg error too, whose text
        // would hide the real cause.
        if (Interrupted()) throw Error("cannot open " + shown + ": interrupted");
        std::string reason = video::ffmpeg::FfmpegErrorText(error.Code());
        std::string detail = LastFfmpegError();
        // FFmpeg's own last error line is often the telling one ("certificate failed
        // verification", "HTTP error 404"); it may already hold the code's text. A line about
        // this very location is the library's own reason ("not a regular file but a FIFO").
        detail = base::string::RedactLocation(detail);
        // shown is already redacted, so detail had to be redacted as well for the prefix to match.
        // A line that holds the reason replaces it; an unrelated one is added, as in "Invalid data
        // found when processing input (moov atom not found)".
        if (detail.starts_with(shown + ": "))
            reason = detail.substr(shown.size() + 2);
        else if (detail.find(reason) != std::string::npos)
            reason = detail;
        else if (!detail.empty())
            reason += " (" + detail + ")";
        throw Error("cannot open " + shown + ": " + reason);
    } catch (std::exception const& error) {
        // Takes the other standard exceptions, so that callers get an Error with the redacted
        // location. The Errors thrown in the handler above do not pass through here, since sibling
        // handlers do not catch each other's exceptions.
        throw Error("cannot open " + shown + ": " + MessageOf(error));
    }
}

std::string Describe(OpenedMedia const& media, std::string const& location) {
    video::FileMetadataIntf_t const& file = *media.metadata;
    std::ostringstream out;
    std::string format = file.ContainerFormat().empty() ? "unknown container" : file.ContainerFormat();
    out << base::string::RedactLocation(location) << ": " << format << ", " << Fixed(file.Duration(), 2)
        << " s, starts at " << Fixed(file.StartTime(), 3) << " s\n";
    AVFormatContext const& context = media.handle->FormatContext();
    auto chosenVideo = StreamOf(file, true);
    auto chosenAudio = StreamOf(file, false);
    if (chosenVideo) out << "  " << StreamLine(media, *chosenVideo) << "\n";
    if (chosenAudio) out << "  " << StreamLine(media, *chosenAudio) << "\n";
    if (!chosenVideo && !chosenAudio) out << "  no video or audio stream\n";
    // An empty optional differs from every index, so without a chosen stream nothing is left out.
    for (int index = 0; index < static_cast<int>(context.nb_streams); ++index)
        if (index != chosenVideo && index != chosenAudio) out << "  " << StreamLine(media, index) << "\n";
    return out.str();
}

nlohmann::json DescribeJson(OpenedMedia const& media, std::string const& location) {
    video::FileMetadataIntf_t const& file = *media.metadata;
    // video and audio start as null so that both keys exist even without such a stream. The
    // streams array lists every stream in file order, the chosen ones included.
    nlohmann::json json = {{"location", base::string::RedactLocation(location)},
                           {"format", file.ContainerFormat()},
                           {"duration", file.Duration()},
                           {"startTime", file.StartTime()},
                           {"video", nullptr},
                           {"audio", nullptr},
                           {"streams", nlohmann::json::array()}};
    if (auto v = file.VideoMetadata()) json["video"] = VideoJson(*v);
    if (auto a = file.AudioMetadata()) json["audio"] = AudioJson(*a);
    AVFormatContext const& context = media.handle->FormatContext();
    for (int index = 0; index < static_cast<int>(context.nb_streams); ++index)
        json["streams"].push_back(StreamJson(media, index));
    return json;
}

// Needs the metadata alone and no open handle, so it also serves a file that was read back
// earlier. A typical result is "video h264 1920x1080 25 fps, audio aac 48000 Hz 2 ch".
std::string DescribeStreams(video::FileMetadataIntf_t const& file) {
    std::string text;
    if (auto v = file.VideoMetadata())
        text += "video " + v->CodecName() + " " + std::to_string(v->Width()) + "x" + std::to_string(v->Height()) +
                " " + RateText(v->FrameRate());
    if (auto a = file.AudioMetadata()) {
        if (!text.empty()) text += ", ";
        text += "audio " + a->CodecName() + " " + std::to_string(a->SampleRate()) + " Hz " +
                std::to_string(a->Channels()) + " ch";
    }
    return text.empty() ? "no streams" : text;
}

}  // namespace vff

namespace vff {

std::string Summary(std::string const& path, double wallSeconds) {
    OpenedMedia written = OpenMedia(path);
    return Summary(path, *written.metadata, written.metadata->Duration(), wallSeconds);
}

// A null written, which ReadBack returns for an output written in place, falls back to opening
// path, so the file must be complete there by then.
std::string Summary(std::string const& path, video::FileMetadataIntf_t const* written, double wallSeconds) {
    return written ? Summary(path, *written, written->Duration(), wallSeconds) : Summary(path, wallSeconds);
}

std::shared_ptr<video::FileMetadataIntf_t const> ReadBack(OutputFile const& output) {
    if (output.InPlace()) return nullptr;
    // Reads the file under the path it is being written to, so the writing has to be finished
    // before this call. A file that cannot be opened makes OpenMedia throw.
    return OpenMedia(output.WritePath()).metadata;
}

std::string Summary(std::string const& path, video::FileMetadataIntf_t const& written, double duration,
                    double wallSeconds) {
    // The test keeps a time of 0 from becoming the divisor. 10 s of media in 4 s gives 2.5x real
    // time.
    std::string speed = wallSeconds > 0 ? Fixed(duration / wallSeconds, 1) + "x real time" : "instant";
    return "wrote " + path + ": " + DescribeStreams(written) + "; " + Fixed(duration, 2) + " s in " +
           Fixed(wallSeconds, 2) + " s (" + speed + ")";
}

}  // namespace vff
