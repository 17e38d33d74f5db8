// Describes an open input container: one video and one audio stream chosen with
// av_find_best_stream (attached pictures such as cover art are never the video stream), with
// the values the back end relies on. VideoStreamIndex() makes the same choice.
#pragma once

#include <memory>
#include <set>
#include <typeindex>

#include "base/containers/Optional.h"
#include "video/Metadata.h"
#include "video/metadata/Export.h"

namespace video::ffmpeg {

class AVFormatContextHandle_t;

class VIDEO_METADATA_EXPORT RawMovieMetaDataProvider_t {
public:
    // `position` and `kinds` are accepted for the host's interface and not used.
    RawMovieMetaDataProvider_t(std::shared_ptr<AVFormatContextHandle_t> handle, double position,
                               base::containers::optional<std::set<std::type_index>> kinds);
    ~RawMovieMetaDataProvider_t();

    std::unique_ptr<FileMetadataIntf_t> Metadata() const;
    // Stream `index` described as Metadata() describes its chosen streams, for a host that lists
    // every stream of a file; null when it is no video (audio) stream of the container.
    std::unique_ptr<VideoMetadataIntf_t> VideoMetadataOf(int index) const;
    std::unique_ptr<AudioMetadataIntf_t> AudioMetadataOf(int index) const;

private:
    std::shared_ptr<AVFormatContextHandle_t> handle_;
};

}  // namespace video::ffmpeg
