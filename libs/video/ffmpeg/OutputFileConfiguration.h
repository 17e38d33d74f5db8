// Creates the output container of an export. The stream writers call it; a host also uses it to
// prepare the container it hands to EncodedDataStreamWriterStrategy_t. The header is not written
// here: the writers add their streams first.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// What an output container gets beyond the description: container-level metadata entries
// (key, value), written with the header. Which keys a container keeps is its muxer's choice
// (MP4 and QuickTime keep "comment" and "title", Matroska any key, MPEG-TS its service name).
struct OutputOptions_t {
    std::vector<std::pair<std::string, std::string>> metadata;
};

// OpenOutput with the options set on the context; a key or value with a NUL character cannot
// be stored and throws VideoExportException_t before any file is created.
VIDEO_FFMPEG_EXPORT std::shared_ptr<AVFormatContextHandle_t> OpenOutput(FileMetadataIntf_t const& file,
                                                                        OutputOptions_t const& options);

}  // namespace video::ffmpeg
