// Conversions between the host's formats and FFmpeg's, and small container helpers the back
// end relies on.
#pragma once

#include <cstdint>
#include <optional>

#include "base/containers/Optional.h"
#include "video/Metadata.h"
#include "video/metadata/Export.h"
#include "video/metadata/MediaDescriptions.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
#include <libavutil/samplefmt.h>
}

struct AVFormatContext;
struct AVStream;
struct AVPacket;

namespace video::ffmpeg {

VIDEO_METADATA_EXPORT AVPixelFormat ToFfmpegVideoFormat(VideoFormat_t format);
VIDEO_METADATA_EXPORT AVSampleFormat ToFfmpegAudioFormat(AudioFormat_t format);
VIDEO_METADATA_EXPORT VideoFormat_t FromFfmpegVideoFormat(AVPixelFormat format);
VIDEO_METADATA_EXPORT AudioFormat_t FromFfmpegAudioFormat(AVSampleFormat format);
// True when the format converts to a real FFmpeg format that the filters accept.
VIDEO_METADATA_EXPORT bool IsValidAudioFormat(AudioFormat_t format);

VIDEO_METADATA_EXPORT AudioInfo_t ToAudioInfo(AudioMetadataIntf_t const& audio);

// The stream RawMovieMetaDataProvider_t describes as video (never an attached picture).
VIDEO_METADATA_EXPORT base::containers::optional<int> VideoStreamIndex(AVFormatContext const& context);
VIDEO_METADATA_EXPORT base::containers::optional<int> AudioStreamIndex(AVFormatContext const& context);

// The time stamp of the stream's first packet (its time base), as far as the container knows it
// before reading: its first index entry (which also covers packets the stream's start time
// leaves out, such as priming), else its start time; empty when neither is known.
VIDEO_METADATA_EXPORT std::optional<std::int64_t> FirstPacketTimeStamp(AVStream const& stream);

// Rescales pts, dts and duration from `codecTimeBase` to the stream's time base (NOPTS kept).
VIDEO_METADATA_EXPORT void ScalePacketTime(AVRational codecTimeBase, AVStream const& stream,
                                           AVPacket& packet);

inline AVRational ToAVRational(Rational_t r) { return AVRational{r.num, r.den}; }
inline Rational_t FromAVRational(AVRational r) { return Rational_t{r.num, r.den}; }

}  // namespace video::ffmpeg
