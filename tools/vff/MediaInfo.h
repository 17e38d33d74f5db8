// Reading a file's description through the metadata library, and describing it for people
// (probe's text) and machines (--json, and the export summary).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "OutputFile.h"
#include "video/Metadata.h"
#include "video/ffmpeg/AVFormatContextOptions.h"

namespace video::ffmpeg {
class AVFormatContextHandle_t;
}

namespace vff {

struct OpenedMedia {
    std::shared_ptr<video::ffmpeg::AVFormatContextHandle_t> handle;
    std::unique_ptr<video::FileMetadataIntf_t> metadata;
    // A still (a PNG or JPEG picture, a title card): held for its clip's length, as editors do.
    bool singlePicture = false;
    // Where the video and the audio begin and end on the file's time line, as the file declares
    // it; 0 when it does not say.
    double videoStart = 0.0;
    double audioStart = 0.0;
    double videoEnd = 0.0;
    double audioEnd = 0.0;
    // The file's length bounds no clip's end: it is estimated from the bit rate (no time stamps
    // to go by), or it may be one part's only, where the format lets time stamps break (MPEG-TS
    // files joined with cat read as one time line across the break).
    bool lengthUncertain = false;
    // The video's key frames (decoding times, seconds on the file's time line), in order, as the
    // container's own index lists them; empty without one (MPEG-TS indexes only what it read).
    std::vector<double> keyFrames;
};

// Options for every input the tool opens; VFF_CA_FILE names a CA file for https peers (the
// system's CAs otherwise).
video::ffmpeg::AVFormatContextOptions_t InputOptions();

// Opens a local path or an http(s) location and reads its description. Throws Error with one
// line naming the location (credentials masked) and the reason.
OpenedMedia OpenMedia(std::string const& location);

// Every stream of the file: first the video and the audio stream that an export reads (the
// metadata's choice), then the others in the file's order (more video and audio, subtitles,
// data, attachments). The JSON keeps the chosen two as "video" and "audio" and lists every
// stream in the file's order under "streams".
std::string Describe(OpenedMedia const& media, std::string const& location);
nlohmann::json DescribeJson(OpenedMedia const& media, std::string const& location);

// "1280x720 h264 30 fps" style one-line stream summaries for the export summary.
std::string DescribeStreams(video::FileMetadataIntf_t const& file);

}  // namespace vff

namespace vff {
// The closing line of a command that wrote `path`: its streams, its duration and the speed, as
// the file reads back; or as `written` describes it, for an output that cannot be read back.
std::string Summary(std::string const& path, double wallSeconds);
// As `written` (from ReadBack) describes it; without it (an output written in place), as above.
std::string Summary(std::string const& path, video::FileMetadataIntf_t const* written, double wallSeconds);
// What a finished output holds, read back from the file as written. Called before the output
// is renamed into place (OutputFile::Commit): a failure or a signal while it is read then fails
// the command and keeps the file that was at the path. Empty for an output written in place (a
// device or a FIFO cannot be read back).
std::shared_ptr<video::FileMetadataIntf_t const> ReadBack(OutputFile const& output);
std::string Summary(std::string const& path, video::FileMetadataIntf_t const& written, double duration,
                    double wallSeconds);
}  // namespace vff
