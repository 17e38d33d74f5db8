/*
 * Editable media that also carries a weak reference to a container context handle. Editing
 * behaviour comes from the base class; the reference does not keep the context alive, so a user
 * has to lock it and cope with it having expired.
 */
#include "video/ffmpeg/ContextSharingEditableMedia.h"

namespace video::ffmpeg {

ContextSharingEditableMedia_t::ContextSharingEditableMedia_t(std::unique_ptr<video::FileMetadataIntf_t> file,
                                                             std::weak_ptr<AVFormatContextHandle_t> contextHandle)
    : EditableMedia_t(std::move(file)), contextHandle_(std::move(contextHandle)) {}

// The fade-out comes before the fade-in, and both have the same type, so swapping them compiles
// unnoticed. The base gets an empty size.
ContextSharingEditableMedia_t::ContextSharingEditableMedia_t(std::unique_ptr<video::FileMetadataIntf_t> file,
                                                             std::weak_ptr<AVFormatContextHandle_t> contextHandle,
                                                             double start, double end, double speed, double volume,
                                                             base::containers::optional<double> fadeOut,
                                                             base::containers::optional<double> fadeIn)
    : EditableMedia_t(std::move(file), start, end, speed, volume, fadeOut, fadeIn,
                      base::containers::optional<base::graphics::Size_t>()),
      contextHandle_(std::move(contextHandle)) {}

ContextSharingEditableMedia_t::~ContextSharingEditableMedia_t() { contextHandle_.reset(); }

}  // namespace video::ffmpeg
