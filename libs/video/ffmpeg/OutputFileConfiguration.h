// Creates the output container of an export. The stream writers call it; a host also uses it to
// prepare the container it hands to EncodedDataStreamWriterStrategy_t. The header is not written
// here: the writers add their streams first.
#pragma once

#include <memory>

#include "video/Metadata.h"
#include "video/ffmpeg/Export.h"
#include "video/metadata/AVFormatContextHandle.h"

namespace video::ffmpeg {

// The container format follows from the file name (Path()), with MPEG program stream as the
// fallback for a name FFmpeg does not recognise. The path is always opened as a local file, so
// a name such as "pipe:1" or "http://..." creates a local file of that name (or fails) and never
// reaches another protocol. Empty when not even the fallback can be set up; throws
// FfmpegErrorException_t when the file cannot be opened for writing.
VIDEO_FFMPEG_EXPORT std::shared_ptr<AVFormatContextHandle_t> OpenOutput(FileMetadataIntf_t const& file);

}  // namespace video::ffmpeg
