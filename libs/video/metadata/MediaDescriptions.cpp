/*
 * The stream classes answer each query from the record given at construction, without going back
 * to FFmpeg or the file. A file description owns at most one video and one audio description and
 * adds a duration, a container name and a start time, which its setters fill in after
 * construction. Copying runs downwards: cloning a file asks each stream it holds for a clone of
 * its own, so the copy owns its streams separately and may outlive the original.
 */
#include "video/metadata/MediaDescriptions.h"

namespace video {

VideoMetadata_t::VideoMetadata_t(VideoInfo_t info) : info_(std::move(info)) {}
VideoMetadata_t::~VideoMetadata_t() = default;

int VideoMetadata_t::StreamIndex() const { return info_.streamIndex; }
std::string VideoMetadata_t::CodecName() const { return info_.codecName; }
Rational_t VideoMetadata_t::TimeBase() const { return info_.timeBase; }
double VideoMetadata_t::Duration() const { return info_.duration; }
VideoFormat_t VideoMetadata_t::Format() const { return info_.format; }
unsigned int VideoMetadata_t::Width() const { return info_.width; }
unsigned int VideoMetadata_t::Height() const { return info_.height; }
unsigned int VideoMetadata_t::BitRate() const { return info_.bitRate; }
Rational_t VideoMetadata_t::FrameRate() const { return info_.frameRate; }
Rational_t VideoMetadata_t::SampleAspectRatio() const { return info_.sampleAspectRatio; }
int VideoMetadata_t::Rotation() const { return info_.rotation; }
std::unique_ptr<VideoMetadataIntf_t> VideoMetadata_t::Clone() const {
    // Copies the record as a whole, so a field added to VideoInfo_t is carried along without a
    // change here.
    return std::make_unique<VideoMetadata_t>(info_);
}
ColorDescription_t VideoMetadata_t::ColorDescription() const { return info_.color; }
bool VideoMetadata_t::Mirrored() const { return info_.mirrored; }

AudioMetadata_t::AudioMetadata_t(AudioInfo_t info) : info_(std::move(info)) {}
AudioMetadata_t::~AudioMetadata_t() = default;

int AudioMetadata_t::StreamIndex() const { return info_.streamIndex; }
std::string AudioMetadata_t::CodecName() const { return info_.codecName; }
Rational_t AudioMetadata_t::TimeBase() const { return info_.timeBase; }
std::unique_ptr<AudioMetadataIntf_t> AudioMetadata_t::Clone() const {
    return std::make_unique<AudioMetadata_t>(info_);
}
AudioFormat_t AudioMetadata_t::Format() const { return info_.format; }
int AudioMetadata_t::SampleRate() const { return info_.sampleRate; }
unsigned int AudioMetadata_t::BitRate() const { return info_.bitRate; }
int AudioMetadata_t::Channels() const { return info_.channels; }
int AudioMetadata_t::ChannelLayout() const { return info_.channelLayout; }
int AudioMetadata_t::BitsPerSample() const { return info_.bitsPerSample; }
double AudioMetadata_t::Duration() const { return info_.duration; }
base::containers::optional<SpatialAudio_t> AudioMetadata_t::SpatialAudio() const {
    return info_.spatialAudio;
}

FileMetadata_t::FileMetadata_t(std::wstring path, std::unique_ptr<VideoMetadataIntf_t> video,
                               std::unique_ptr<AudioMetadataIntf_t> audio)
    : path_(std::move(path)), video_(std::move(video)), audio_(std::move(audio)) {}
FileMetadata_t::~FileMetadata_t() = default;

double FileMetadata_t::Duration() const { return duration_; }
std::wstring FileMetadata_t::Path() const { return path_; }
std::string FileMetadata_t::ContainerFormat() const { return containerFormat_; }
double FileMetadata_t::StartTime() const { return startTime_; }

base::containers::optional<VideoMetadataIntf_t const&> FileMetadata_t::VideoMetadata() const {
    // The test has to come before the dereference, which is undefined on a null pointer; a file
    // without video gives an empty optional instead.
    if (!video_) return {};
    return *video_;
}

base::containers::optional<AudioMetadataIntf_t const&> FileMetadata_t::AudioMetadata() const {
    if (!audio_) return {};
    return *audio_;
}

std::unique_ptr<FileMetadataIntf_t> FileMetadata_t::Clone() const {
    // Streams are held through their interfaces and may be another implementation than the classes
    // above, so the virtual Clone makes the copy. A missing stream stays null.
    auto copy = std::make_unique<FileMetadata_t>(path_, video_ ? video_->Clone() : nullptr,
                                                 audio_ ? audio_->Clone() : nullptr);
    // The constructor takes only the path and the streams, so these three fields are copied by
    // hand; a field added to the class but not here would silently be back at its default in the
    // clone.
    copy->duration_ = duration_;
    copy->containerFormat_ = containerFormat_;
    copy->startTime_ = startTime_;
    return copy;
}

}  // namespace video
