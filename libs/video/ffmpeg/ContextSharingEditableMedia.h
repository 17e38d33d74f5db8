// A clip that carries the open container its file metadata was read from, so that the demuxer
// manager can build the clip's demuxer on that container instead of opening the file again.
// Only a weak reference is kept: the clip never keeps the container open.
#pragma once

#include <memory>

#include "base/containers/Optional.h"
#include "video/Metadata.h"
#include "video/composition/EditableMedia.h"
#include "video/ffmpeg/Export.h"

namespace video::ffmpeg {

class AVFormatContextHandle_t;

class VIDEO_FFMPEG_EXPORT ContextSharingEditableMedia_t : public video::EditableMedia_t {
public:
    ContextSharingEditableMedia_t(std::unique_ptr<video::FileMetadataIntf_t> file,
                                  std::weak_ptr<AVFormatContextHandle_t> contextHandle);
    // The four doubles and the two optionals go to EditableMedia_t unchanged, in this order
    // (start, end, speed, volume, fade-out, fade-in), with no frame size.
    ContextSharingEditableMedia_t(std::unique_ptr<video::FileMetadataIntf_t> file,
                                  std::weak_ptr<AVFormatContextHandle_t> contextHandle, double start, double end,
                                  double speed, double volume, base::containers::optional<double> fadeOut,
                                  base::containers::optional<double> fadeIn);
    ~ContextSharingEditableMedia_t() override;

    std::weak_ptr<AVFormatContextHandle_t> ContextHandle() const { return contextHandle_; }

private:
    std::weak_ptr<AVFormatContextHandle_t> contextHandle_;
};

}  // namespace video::ffmpeg
