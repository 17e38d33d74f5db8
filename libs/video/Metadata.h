// Descriptions of media files and their streams, as the host hands them to the media
// libraries, and the value types they carry. Virtual operations are declared in slot order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/Export.h"
#include "base/containers/Optional.h"

namespace video {

// A rational laid out like FFmpeg's AVRational: callers copy the members unchanged.
struct Rational_t {
    std::int32_t num = 0;
    std::int32_t den = 1;

    friend bool operator==(Rational_t const&, Rational_t const&) = default;
};

// The host's pixel formats: one for every pixel format FFmpeg names (VideoFormats.inc), so a
// description never has to say Unknown for a picture FFmpeg decodes. The back end converts them
// with ToFfmpegVideoFormat.
enum class VideoFormat_t : int {
    Unknown = 0,
#define VIDEO_FORMAT(name, ffmpeg) name,
#include "video/VideoFormats.inc"
#undef VIDEO_FORMAT
};

// The host's sample formats. The back end converts them with ToFfmpegAudioFormat.
enum class AudioFormat_t : int {
    Unknown = 0,
    U8,
    S16,
    S32,
    Float,
    Double,
    U8Planar,
    S16Planar,
    S32Planar,
    FloatPlanar,
    DoublePlanar,
    S64,
    S64Planar,
};

// A sound-field (ambisonic) description of an audio stream.
struct SpatialAudio_t {
    int ambisonicOrder = 1;
    // Channel ordering and normalisation of the B-format signal.
    enum class Ordering_t { ACN, FuMa } ordering = Ordering_t::ACN;
    enum class Normalization_t { SN3D, N3D, FuMa } normalization = Normalization_t::SN3D;

    friend bool operator==(SpatialAudio_t const&, SpatialAudio_t const&) = default;
};

// A video stream's colour description, in the code points of ITU-T H.273 that FFmpeg's
// AVColorPrimaries, AVColorTransferCharacteristic, AVColorSpace and AVColorRange use as well
// (any other code point is held by its number). Unspecified where the stream does not say.
enum class ColorPrimaries_t : int { BT709 = 1, Unspecified = 2, BT470BG = 5, SMPTE170M = 6, BT2020 = 9 };
enum class ColorTransfer_t : int { BT709 = 1, Unspecified = 2, SMPTE170M = 6, PQ = 16, HLG = 18 };
enum class ColorMatrix_t : int { RGB = 0, BT709 = 1, Unspecified = 2, BT470BG = 5, SMPTE170M = 6, BT2020NCL = 9 };
enum class ColorRange_t : int { Unspecified = 0, Limited = 1, Full = 2 };

struct ColorDescription_t {
    ColorPrimaries_t primaries = ColorPrimaries_t::Unspecified;
    ColorTransfer_t transfer = ColorTransfer_t::Unspecified;
    ColorMatrix_t matrix = ColorMatrix_t::Unspecified;
    ColorRange_t range = ColorRange_t::Unspecified;

    friend bool operator==(ColorDescription_t const&, ColorDescription_t const&) = default;
};

class BASE_INTERFACE VideoMetadataIntf_t {
public:
    virtual ~VideoMetadataIntf_t() = default;
    virtual int StreamIndex() const = 0;                   // 1
    virtual std::string CodecName() const = 0;             // 2
    virtual Rational_t TimeBase() const = 0;               // 3
    virtual double Duration() const = 0;                   // 4: seconds, 0 when unknown
    virtual VideoFormat_t Format() const = 0;              // 5
    virtual unsigned int Width() const = 0;                // 6
    virtual unsigned int Height() const = 0;               // 7
    virtual unsigned int BitRate() const = 0;              // 8
    virtual Rational_t FrameRate() const = 0;              // 9
    virtual Rational_t SampleAspectRatio() const = 0;      // 10: {1, 1} when unknown
    virtual std::unique_ptr<VideoMetadataIntf_t> Clone() const = 0;  // 11
    // 12: the clockwise turn, in degrees, that shows the stored pictures upright (a phone's
    // display matrix); 0 for a description that does not say.
    virtual int Rotation() const { return 0; }
    // 13: what the stream says of its colours; a host description that says nothing leaves it
    // unspecified, and the back end then reads the pictures by their size.
    virtual ColorDescription_t ColorDescription() const { return {}; }
    // 14: true when the display matrix also mirrors the pictures (a front camera's): they are
    // flipped left to right first, then turned by Rotation().
    virtual bool Mirrored() const { return false; }
};

class BASE_INTERFACE AudioMetadataIntf_t {
public:
    virtual ~AudioMetadataIntf_t() = default;
    virtual int StreamIndex() const = 0;                   // 1
    virtual std::string CodecName() const = 0;             // 2
    virtual Rational_t TimeBase() const = 0;               // 3
    virtual std::unique_ptr<AudioMetadataIntf_t> Clone() const = 0;  // 4
    virtual AudioFormat_t Format() const = 0;              // 5
    virtual int SampleRate() const = 0;                    // 6
    virtual unsigned int BitRate() const = 0;              // 7
    virtual int Channels() const = 0;                      // 8
    // 9: FFmpeg channel-layout mask. Only masks below 2^31 fit; callers widen it to 64 bits
    // with zero extension (a sign extension would turn bit 31 into bits 31..63).
    virtual int ChannelLayout() const = 0;
    virtual int BitsPerSample() const = 0;                 // 10: storage bits per sample
    virtual double Duration() const = 0;                   // 11: seconds, 0 when unknown
    virtual base::containers::optional<SpatialAudio_t> SpatialAudio() const = 0;  // 12
};

class BASE_INTERFACE FileMetadataIntf_t {
public:
    virtual ~FileMetadataIntf_t() = default;
    virtual double Duration() const = 0;                   // 1: seconds, 0 when unknown
    virtual std::wstring Path() const = 0;                 // 2
    virtual std::string ContainerFormat() const = 0;       // 3: FFmpeg's short name, or empty
    virtual double StartTime() const = 0;                  // 4: the container's start, seconds
    virtual base::containers::optional<VideoMetadataIntf_t const&> VideoMetadata() const = 0;  // 5
    virtual base::containers::optional<AudioMetadataIntf_t const&> AudioMetadata() const = 0;  // 6
    virtual std::unique_ptr<FileMetadataIntf_t> Clone() const = 0;  // 7
};

// Zero-extends a ChannelLayout() value to FFmpeg's 64-bit mask.
inline std::uint64_t ChannelMask(int layout) { return static_cast<std::uint32_t>(layout); }

}  // namespace video
