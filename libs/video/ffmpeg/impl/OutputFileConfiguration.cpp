#include "video/ffmpeg/OutputFileConfiguration.h"

#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "base/string/WStrToStr.h"
#include "base/system/Log.h"
#include "video/VideoException.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/FfmpegOwners.h"

namespace video::ffmpeg {
namespace {

OutputContextPtr AllocateOutput(char const* formatName, std::string const& path) {
    AVFormatContext* context = nullptr;
    avformat_alloc_output_context2(&context, nullptr, formatName, path.c_str());
    return OutputContextPtr(context);
}

// The "file:" prefix makes FFmpeg's protocol layer take the whole name as a local path: without
// it "a:b.mp4" would name protocol "a" and "pipe:1" would write to standard output. The
// allow-list keeps muxers that open further files themselves (image sequences) local too.
void RestrictToLocalFiles(AVFormatContext& context) {
    context.protocol_whitelist = av_strdup("file");
}

void OpenFile(AVFormatContext& context, std::string const& path) {
    Dictionary options;
    options.Set("protocol_whitelist", "file");
    CHECK_FFMPEG(
        avio_open2(&context.pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE, nullptr, options.Address()));
}

// Checked before anything is created: FFmpeg's dictionary would cut an entry at its first NUL
// and store something other than what was asked for.
void CheckMetadata(OutputOptions_t const& options) {
    for (auto const& [key, value] : options.metadata)
        if (key.empty() || key.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
            VIDEO_THROW(VideoExportException_t, "OpenOutput: a metadata entry must have a key and no NUL character");
}

void SetMetadata(AVFormatContext& context, OutputOptions_t const& options) {
    for (auto const& [key, value] : options.metadata)
        CHECK_FFMPEG(av_dict_set(&context.metadata, key.c_str(), value.c_str(), 0));
}

}  // namespace

std::shared_ptr<AVFormatContextHandle_t> OpenOutput(FileMetadataIntf_t const& file) { return OpenOutput(file, {}); }

std::shared_ptr<AVFormatContextHandle_t> OpenOutput(FileMetadataIntf_t const& file, OutputOptions_t const& options) {
    CheckMetadata(options);
    avformat_network_init();
    std::string const path = base::string::WStrToStr(file.Path());
    OutputContextPtr context = AllocateOutput(nullptr, path);
    if (!context) {
        base::system::Log(base::system::LogLevel::Trace,
                          std::string("Could not deduce output format from file extension: using MPEG.\n"));
        context = AllocateOutput("mpeg", path);
    }
    if (!context) return {};
    RestrictToLocalFiles(*context);
    SetMetadata(*context, options);
    if (!(context->oformat->flags & AVFMT_NOFILE)) OpenFile(*context, path);
    // The handle takes the context over only once it exists; until then the unique owner frees it.
    auto handle = std::make_shared<AVFormatContextHandle_t>(context.get());
    context.release();
    return handle;
}

}  // namespace video::ffmpeg
