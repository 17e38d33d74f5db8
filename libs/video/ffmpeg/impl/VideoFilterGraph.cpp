#include "video/ffmpeg/VideoFilterGraph.h"

#include <algorithm>
#include <cstdint>
#include <sstream>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include "base/system/Log.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/metadata/FormatTables.h"

namespace video::ffmpeg {

using base::system::Log;
using base::system::LogLevel;

namespace {

// One endpoint list of avfilter_graph_parse_ptr, freed on every path (FFmpeg empties the list
// when it links the label).
class InOut_t {
public:
    InOut_t(char const* name, AVFilterContext* context) : inout_(avfilter_inout_alloc()) {
        if (!inout_) THROW_FFMPEG_ERROR(AVERROR(ENOMEM));
        inout_->name = av_strdup(name);
        inout_->filter_ctx = context;
        inout_->pad_idx = 0;
        inout_->next = nullptr;
    }
    InOut_t(InOut_t const&) = delete;
    InOut_t& operator=(InOut_t const&) = delete;
    ~InOut_t() { avfilter_inout_free(&inout_); }
    AVFilterInOut** Address() { return &inout_; }

private:
    AVFilterInOut* inout_;
};

bool IsHardwareFrame(AVFrame const& frame) {
    if (frame.hw_frames_ctx) return true;
    AVPixFmtDescriptor const* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    return descriptor && (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL);
}

}  // namespace

VideoFilterGraph_t::VideoFilterGraph_t(std::unique_ptr<VideoMetadataIntf_t> input,
                                       std::unique_ptr<VideoMetadataIntf_t> output)
    : input_(std::move(input)), output_(std::move(output)) {
    graph_ = GetAVFilterGraphPtr();
    bool const sameSize = input_->Width() == output_->Width() && input_->Height() == output_->Height();
    // A same-size picture of another pixel format still needs converting.
    bool const sameFormat = ToFfmpegVideoFormat(input_->Format()) == ToFfmpegVideoFormat(output_->Format());
    if (sameSize && sameFormat) {
        graph_.reset();
        return;
    }
    if (!graph_) THROW_FFMPEG_ERROR(AVERROR(ENOMEM));
    BuildGraph();
}

VideoFilterGraph_t::~VideoFilterGraph_t() = default;

std::string VideoFilterGraph_t::FilterDescription(unsigned int inW, unsigned int inH, unsigned int outW,
                                                  unsigned int outH) {
    std::ostringstream description;
    // Products in 32-bit arithmetic, as the sizes are given.
    if (static_cast<std::uint32_t>(inW * outH) == static_cast<std::uint32_t>(inH * outW)) {
        description << "scale=" << outW << ":" << outH;
        return description.str();
    }
    double const ratio = std::min(static_cast<double>(outW) / inW, static_cast<double>(outH) / inH);
    auto const scaledW = static_cast<std::int32_t>(inW * ratio + 0.5);
    auto const scaledH = static_cast<std::int32_t>(inH * ratio + 0.5);
    description << "scale=" << scaledW << ":" << scaledH << ", pad=" << outW << ":" << outH
                << ":(ow-iw)/2:(oh-ih)/2";
    return description.str();
}

void VideoFilterGraph_t::BuildGraph() {
    source_ = AddVideoBufferSource(*graph_, *input_);
    sink_ = AddVideoBufferSink(*graph_, *output_);
    InOut_t outputs("in", source_);
    InOut_t inputs("out", sink_);
    std::string const description =
        FilterDescription(input_->Width(), input_->Height(), output_->Width(), output_->Height());
    // 5.1 returns 1 on success: only a negative result is a failure.
    CHECK_FFMPEG(avfilter_graph_parse_ptr(graph_.get(), description.c_str(), inputs.Address(),
                                          outputs.Address(), nullptr));
    CHECK_FFMPEG(avfilter_graph_config(graph_.get(), nullptr));
}

void VideoFilterGraph_t::ProcessSample(std::shared_ptr<MediaSampleIntf_t> const& sample) {
    if (!sample) return;  // scale and pad hold no pictures back: nothing to drain
    if (PassThrough()) {
        PassOn(sample);
        return;
    }
    auto frame = std::dynamic_pointer_cast<Frame_t>(sample);
    if (frame && frame->Frame()) Filter(*frame);
}

void VideoFilterGraph_t::Filter(Frame_t& frame) {
    if (IsHardwareFrame(*frame.Frame())) {
        Log(LogLevel::Error, "VideoFilterGraph_t: hardware frames cannot be filtered; frame dropped\n");
        return;
    }
    // Without the keep-reference flag FFmpeg takes over a reference-counted picture.
    if (av_buffersrc_add_frame_flags(source_, frame.Frame(), 0) < 0) {
        Log(LogLevel::Error, "Error while feeding the filtergraph\n");
        return;
    }
    for (auto picture = std::make_shared<Frame_t>(); ReceiveFromSink(*picture);
         picture = std::make_shared<Frame_t>()) {
        picture->TimeStamp(frame.TimeStamp());
        picture->Duration(frame.Duration());
        Pipeline().Push(picture);
    }
}

// Pass-through promises pictures of the output's size and format; anything else would reach the
// encoder unconverted, so it is dropped.
void VideoFilterGraph_t::PassOn(std::shared_ptr<MediaSampleIntf_t> const& sample) {
    auto frame = std::dynamic_pointer_cast<Frame_t>(sample);
    AVFrame const* picture = frame ? frame->Frame() : nullptr;
    if (picture && (picture->width != static_cast<int>(output_->Width()) ||
                    picture->height != static_cast<int>(output_->Height()) ||
                    picture->format != ToFfmpegVideoFormat(output_->Format()))) {
        Log(LogLevel::Error,
            "VideoFilterGraph_t: a %dx%d frame of format %d does not match the output; dropped\n",
            picture->width, picture->height, picture->format);
        return;
    }
    Pipeline().Push(sample);
}

}  // namespace video::ffmpeg
