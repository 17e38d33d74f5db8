#include "video/ffmpeg/OutputFileConfiguration.h"

#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "base/string/WStrToStr.h"
#include "base/system/Log.h"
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

}  // namespace

std::shared_ptr<AVFormatContextHandle_t> OpenOutput(FileMetadataIntf_t const& file) {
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
    if (!(context->oformat->flags & AVFMT_NOFILE)) OpenFile(*context, path);
    // The handle takes the context over only once it exists; until then the unique owner frees it.
    auto handle = std::make_shared<AVFormatContextHandle_t>(context.get());
    context.release();
    return handle;
}

}  // namespace video::ffmpeg
