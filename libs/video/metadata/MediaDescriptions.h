// The host's descriptions of files and streams: plain value records (VideoInfo_t, AudioInfo_t)
// and the metadata classes built on them, as a host or RawMovieMetaDataProvider_t makes them.
#pragma once

#include <memory>
#include <string>

#include "video/Metadata.h"
#include "video/metadata/Export.h"

namespace video {

// A picture stream's values as plain data. The defaults stand for a stream of which nothing is
// known yet, so a host may fill in just the fields it has.
struct VideoInfo_t {
    // Index into the container's stream list, which starts at 0; -1 means not set.
    int streamIndex = -1;
    unsigned int width = 0;
    unsigned int height = 0;
    VideoFormat_t format = VideoFormat_t::Unknown;
    Rational_t timeBase{1, 1};
    // A rate of 0/1 means none is known, so test it before dividing by it to get a frame's
    // duration.
    Rational_t frameRate{0, 1};
    // RawMovieMetaDataProvider_t gives 0 for an unknown rate and caps one that does not fit at
    // UINT_MAX.
    unsigned int bitRate = 0;
    // Beyond the core fields:
    std::string codecName;
    // In seconds. The provider takes the container's duration when the stream has none, and 0.0
    // when neither is known.
    double duration = 0.0;
    Rational_t sampleAspectRatio{1, 1};
    // A display matrix that reads as 90 degrees counter-clockwise becomes -90 and is stored as
    // (-90 + 360) % 360 = 270.
    int rotation = 0;  // clockwise degrees that show the pictures upright
    // The order matters when both are set. A matrix that only flips left to right gives true here
    // with a rotation of 0, not 180.
    bool mirrored = false;     // flipped left to right before the turn
    ColorDescription_t color;  // unspecified fields: the stream does not say
};

struct AudioInfo_t {
    int streamIndex = -1;
    int sampleRate = 0;
    int channels = 0;
    AudioFormat_t format = AudioFormat_t::Unknown;
    int bitsPerSample = 0;  // storage bits per sample
    // 0 when no mask fits, so the channel count has to come from channels and not from the bits
    // set here.
    int channelLayout = 0;  // FFmpeg mask (below 2^31)
    unsigned int bitRate = 0;
    // Empty for ordinary speaker layouts. Four ambisonic channels give order floor(sqrt(4)) - 1 =
    // 1.
    base::containers::optional<SpatialAudio_t> spatialAudio;
    // Beyond the core fields:
    Rational_t timeBase{1, 1};
    std::string codecName;
    double duration = 0.0;
};

class VIDEO_METADATA_EXPORT VideoMetadata_t : public VideoMetadataIntf_t {
public:
    explicit VideoMetadata_t(VideoInfo_t info);
    ~VideoMetadata_t() override;

    int StreamIndex() const override;
    std::string CodecName() const override;
    Rational_t TimeBase() const override;
    double Duration() const override;
    VideoFormat_t Format() const override;
    unsigned int Width() const override;
    unsigned int Height() const override;
    unsigned int BitRate() const override;
    Rational_t FrameRate() const override;
    Rational_t SampleAspectRatio() const override;
    std::unique_ptr<VideoMetadataIntf_t> Clone() const override;
    int Rotation() const override;
    ColorDescription_t ColorDescription() const override;
    bool Mirrored() const override;

    // Refers to the record inside this object, so it must not be kept beyond the object's life.
    VideoInfo_t const& Info() const { return info_; }

private:
    VideoInfo_t info_;
};

class VIDEO_METADATA_EXPORT AudioMetadata_t : public AudioMetadataIntf_t {
public:
    explicit AudioMetadata_t(AudioInfo_t info);
    ~AudioMetadata_t() override;

    int StreamIndex() const override;
    std::string CodecName() const override;
    Rational_t TimeBase() const override;
    std::unique_ptr<AudioMetadataIntf_t> Clone() const override;
    AudioFormat_t Format() const override;
    int SampleRate() const override;
    unsigned int BitRate() const override;
    int Channels() const override;
    int ChannelLayout() const override;
    int BitsPerSample() const override;
    double Duration() const override;
    base::containers::optional<SpatialAudio_t> SpatialAudio() const override;

    AudioInfo_t const& Info() const { return info_; }

private:
    AudioInfo_t info_;
};

// A file's description; either stream may be absent.
class VIDEO_METADATA_EXPORT FileMetadata_t : public FileMetadataIntf_t {
public:
    // Takes ownership of both streams; a null pointer says that the file has no such stream, and
    // the matching accessor then returns an empty optional.
    FileMetadata_t(std::wstring path, std::unique_ptr<VideoMetadataIntf_t> video,
                   std::unique_ptr<AudioMetadataIntf_t> audio);
    ~FileMetadata_t() override;

    double Duration() const override;
    std::wstring Path() const override;
    std::string ContainerFormat() const override;
    double StartTime() const override;
    // The reference inside points to the stream this object owns and ends with it; use the
    // stream's Clone to keep a description longer.
    base::containers::optional<VideoMetadataIntf_t const&> VideoMetadata() const override;
    base::containers::optional<AudioMetadataIntf_t const&> AudioMetadata() const override;
    std::unique_ptr<FileMetadataIntf_t> Clone() const override;

    void SetDuration(double seconds) { duration_ = seconds; }
    void SetContainerFormat(std::string name) { containerFormat_ = std::move(name); }
    void SetStartTime(double seconds) { startTime_ = seconds; }

private:
    std::wstring path_;
    std::unique_ptr<VideoMetadataIntf_t> video_;
    std::unique_ptr<AudioMetadataIntf_t> audio_;
    // In seconds, and kept apart from the streams' own durations: setting one does not change the
    // other. The provider stores 0.0 for an unknown duration.
    double duration_ = 0.0;
    std::string containerFormat_;
    // In seconds. 0.0 can mean a start at zero or a start the container does not tell.
    double startTime_ = 0.0;
};

}  // namespace video
