#include "video/ffmpeg/VideoFilterGraph.h"

#include <algorithm>
#include <cstdint>
#include <sstream>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/cpu.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "base/system/Log.h"
#include "video/ffmpeg/ColorDescription.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/impl/ColorTags.h"
#include "video/ffmpeg/impl/LetterboxGeometry.h"
#include "video/metadata/FormatTables.h"
#include "video/metadata/MediaDescriptions.h"
#include "video/VideoException.h"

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

// Slice threads for the scaler: one per 64 rows of the smaller picture, up to the processors;
// on small pictures starting the threads costs more than they save.
int SliceThreads(int inputHeight, int outputHeight) {
    return std::clamp(std::min(inputHeight, outputHeight) / 64, 1, std::max(1, av_cpu_count()));
}

// Shown as SDR, PQ or HLG pictures would come out washed out and dim: refused instead.
void RefuseHdr(ColorDescription_t const& color) {
    if (IsHdr(color))
        VIDEO_THROW(VideoExportException_t,
                    "HDR video (" + std::string(color.transfer == ColorTransfer_t::PQ ? "PQ" : "HLG") +
                        " transfer) cannot be exported: tone mapping to SDR is not supported");
}

}  // namespace

VideoFilterGraph_t::VideoFilterGraph_t(std::unique_ptr<VideoMetadataIntf_t> input,
                                       std::unique_ptr<VideoMetadataIntf_t> output)
    : input_(std::move(input)), output_(std::move(output)), outputColor_(OutputColorDescription(*output_)) {
    RefuseHdr(input_->ColorDescription());
    RefuseUndeliverableCanvas();
    Shape_t const shape = DescribedShape(*input_);
    if (!IsQuarterTurn(input_->Rotation()))
        Log(LogLevel::Warning, "VideoFilterGraph_t: the pictures of " + InputName(shape) +
                                   " ask for a turn of " + std::to_string(input_->Rotation()) +
                                   " degrees; only quarter turns are applied, they are placed unturned");
    // A description that does not say what the pictures hold waits for the first frame.
    if (shape.format != AV_PIX_FMT_NONE && shape.width > 0 && shape.height > 0)
        Configure(shape, CompleteColorDescription(input_->ColorDescription(), input_->Height(), shape.format));
}

VideoFilterGraph_t::~VideoFilterGraph_t() = default;

VideoFilterGraph_t::Shape_t VideoFilterGraph_t::DescribedShape(VideoMetadataIntf_t const& input) {
    Rational_t sar = input.SampleAspectRatio();
    if (sar.num <= 0 || sar.den <= 0) sar = Rational_t{1, 1};
    return Shape_t{static_cast<int>(input.Width()), static_cast<int>(input.Height()),
                   ToFfmpegVideoFormat(input.Format()), sar};
}

// A frame of the described size keeps the description's aspect (containers may correct the
// codec's); a frame of another size brings its own, where it has one.
VideoFilterGraph_t::Shape_t VideoFilterGraph_t::FrameShape(AVFrame const& frame) const {
    Shape_t shape{frame.width, frame.height, frame.format, shape_.sampleAspect};
    bool const describedSize = frame.width == static_cast<int>(input_->Width()) &&
                               frame.height == static_cast<int>(input_->Height());
    if (describedSize)
        shape.sampleAspect = DescribedShape(*input_).sampleAspect;
    else if (frame.sample_aspect_ratio.num > 0 && frame.sample_aspect_ratio.den > 0)
        shape.sampleAspect = FromAVRational(frame.sample_aspect_ratio);
    return shape;
}

std::string VideoFilterGraph_t::InputName(Shape_t const& shape) const {
    char const* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(shape.format));
    // A host's own description may leave the codec out.
    std::string const codec = input_->CodecName().empty() ? "" : input_->CodecName() + ", ";
    return "video stream " + std::to_string(input_->StreamIndex()) + " (" + codec + std::to_string(shape.width) + "x" +
           std::to_string(shape.height) + ", pixel format " + (name ? name : "unknown") + ")";
}

void VideoFilterGraph_t::RefuseUndeliverableCanvas() const {
    unsigned int const width = output_->Width(), height = output_->Height();
    AVPixelFormat const format = ToFfmpegVideoFormat(output_->Format());
    bool const sizeOk = width > 0 && height > 0 && av_image_check_size(width, height, 0, nullptr) >= 0;
    bool const formatOk = format != AV_PIX_FMT_NONE && sws_isSupportedOutput(format);
    if (sizeOk && formatOk) return;
    char const* name = av_get_pix_fmt_name(format);
    VIDEO_THROW(VideoExportException_t, "VideoFilterGraph_t: cannot deliver " + std::to_string(width) + "x" +
                                            std::to_string(height) + " pictures in pixel format " +
                                            (name ? name : "unknown"));
}

void VideoFilterGraph_t::RefuseUnconvertible(Shape_t const& shape) const {
    auto const format = static_cast<AVPixelFormat>(shape.format);
    if (format != AV_PIX_FMT_NONE && sws_isSupportedInput(format) && shape.width > 0 && shape.height > 0) return;
    VIDEO_THROW(VideoExportException_t, "VideoFilterGraph_t: the pictures of " + InputName(shape) +
                                            " cannot be converted");
}

// pad and crop round to their formats' grids: what the sink delivers is checked, not assumed.
void VideoFilterGraph_t::CheckDelivered() const {
    int const width = av_buffersink_get_w(sink_), height = av_buffersink_get_h(sink_);
    if (width == static_cast<int>(output_->Width()) && height == static_cast<int>(output_->Height())) return;
    VIDEO_THROW(VideoExportException_t, "VideoFilterGraph_t: cannot deliver " + std::to_string(output_->Width()) +
                                            "x" + std::to_string(output_->Height()) + " pictures (the filters make " +
                                            std::to_string(width) + "x" + std::to_string(height) + ")");
}

void VideoFilterGraph_t::Configure(Shape_t const& shape, ColorDescription_t const& color) {
    ReleaseGraph();
    shape_ = shape;
    configured_ = true;
    colorsAgree_ = ColorsAgree(color);
    PictureShape_t const picture{static_cast<unsigned int>(shape.width),
                                 static_cast<unsigned int>(shape.height),
                                 static_cast<AVPixelFormat>(shape.format),
                                 shape.sampleAspect,
                                 input_->Rotation(),
                                 input_->Mirrored()};
    CanvasShape_t const canvas{output_->Width(), output_->Height(), ToFfmpegVideoFormat(output_->Format())};
    if (FitsUnchanged(picture, canvas) && colorsAgree_) return;
    RefuseUnconvertible(shape);
    try {
        BuildGraph();
    } catch (FfmpegErrorException_t const& error) {
        ReleaseGraph();
        VIDEO_THROW(VideoExportException_t, "VideoFilterGraph_t: the pictures of " + InputName(shape) +
                                                " cannot be placed on the output: " + FfmpegErrorText(error.Code()));
    }
}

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
    graph_ = GetAVFilterGraphPtr();
    if (!graph_) THROW_FFMPEG_ERROR(AVERROR(ENOMEM));
    graph_->nb_threads = SliceThreads(shape_.height, static_cast<int>(output_->Height()));
    VideoInfo_t info;
    info.streamIndex = input_->StreamIndex();
    info.width = static_cast<unsigned int>(shape_.width);
    info.height = static_cast<unsigned int>(shape_.height);
    info.format = FromFfmpegVideoFormat(static_cast<AVPixelFormat>(shape_.format));
    info.timeBase = input_->TimeBase();
    info.sampleAspectRatio = shape_.sampleAspect;
    source_ = AddVideoBufferSource(*graph_, VideoMetadata_t(info));
    sink_ = AddVideoBufferSink(*graph_, *output_);
    InOut_t outputs("in", source_);
    InOut_t inputs("out", sink_);
    PictureShape_t const picture{
        info.width,          info.height,        static_cast<AVPixelFormat>(shape_.format),
        shape_.sampleAspect, input_->Rotation(), input_->Mirrored()};
    CanvasShape_t const canvas{output_->Width(), output_->Height(), ToFfmpegVideoFormat(output_->Format())};
    std::string const description = LetterboxChain(picture, canvas, ColorOptions());
    Log(LogLevel::Trace, "VideoFilterGraph_t: " + description);
    // 5.1 returns 1 on success: only a negative result is a failure.
    CHECK_FFMPEG(avfilter_graph_parse_ptr(graph_.get(), description.c_str(), inputs.Address(),
                                          outputs.Address(), nullptr));
    CHECK_FFMPEG(avfilter_graph_config(graph_.get(), nullptr));
    CheckDelivered();
}

std::string VideoFilterGraph_t::ColorOptions() const {
    // The input matrix and range come from each frame ("auto"), whose silent tags Filter fills
    // in; swscale dithers pictures of more than 8 bits. A change of matrix or range needs exact
    // rounding: without it saturated colours miss by up to 4 code values. Pictures already in
    // the output's matrix and range keep their colours without it, and scale faster.
    std::ostringstream options;
    options << ":in_color_matrix=auto:out_color_matrix=" << ScaleMatrixName(outputColor_.matrix)
            << ":out_range=" << (outputColor_.range == ColorRange_t::Full ? "pc" : "tv")
            << (colorsAgree_ ? ":flags=bicubic" : ":flags=bicubic+accurate_rnd+full_chroma_int");
    return options.str();
}

bool VideoFilterGraph_t::ColorsAgree(ColorDescription_t const& input) const {
    return input.matrix == outputColor_.matrix && input.range == outputColor_.range;
}

bool VideoFilterGraph_t::Follow(AVFrame const& frame) {
    if (IsHardwareFrame(frame)) {
        Log(LogLevel::Error, "VideoFilterGraph_t: hardware frames cannot be filtered; frame dropped\n");
        return false;
    }
    // A frame without a picture is left to the buffer source, which refuses it.
    if (!frame.data[0] || frame.format < 0) return configured_;
    Shape_t const shape = FrameShape(frame);
    ColorDescription_t const color = ResolvedFrameColor(frame);
    bool const sameShape =
        configured_ && shape.width == shape_.width && shape.height == shape_.height && shape.format == shape_.format;
    // Pictures whose colours stop (or start) agreeing with the output's need (or no longer need)
    // the graph; within a graph the scaler reads each frame's tags itself.
    if (sameShape && ColorsAgree(color) == colorsAgree_) return true;
    if (configured_ && !sameShape)
        Log(LogLevel::Warning, "VideoFilterGraph_t: the pictures of video stream %d change to %dx%d %s; the "
                               "letterbox follows\n",
            input_->StreamIndex(), shape.width, shape.height,
            av_get_pix_fmt_name(static_cast<AVPixelFormat>(shape.format)));
    Configure(shape, color);
    return true;
}

void VideoFilterGraph_t::ProcessSample(std::shared_ptr<MediaSampleIntf_t> const& sample) {
    if (!sample) return;  // scale and pad hold no pictures back: nothing to drain
    auto frame = std::dynamic_pointer_cast<Frame_t>(sample);
    AVFrame* picture = frame ? frame->Frame() : nullptr;
    if (!picture) {
        // Pass-through hands on whatever it is given; a graph takes only decoded frames.
        if (PassThrough()) Pipeline().Push(sample);
        return;
    }
    RefuseHdr(FrameColor(*picture));
    if (!Follow(*picture)) return;
    if (PassThrough()) {
        // Same matrix and range: the picture holds the output's colours and says so.
        TagFrame(*picture, outputColor_);
        Pipeline().Push(sample);
    } else if (source_) {
        Filter(*frame);
    }
}

void VideoFilterGraph_t::Filter(Frame_t& frame) {
    // Where its tags are silent the frame is read by its size; "scale" itself would take BT.601.
    TagFrame(*frame.Frame(), ResolvedFrameColor(*frame.Frame()));
    // Without the keep-reference flag FFmpeg takes over a reference-counted picture.
    if (av_buffersrc_add_frame_flags(source_, frame.Frame(), 0) < 0) {
        Log(LogLevel::Error, "Error while feeding the filtergraph\n");
        return;
    }
    for (auto picture = std::make_shared<Frame_t>(); ReceiveFromSink(*picture);
         picture = std::make_shared<Frame_t>()) {
        picture->TimeStamp(frame.TimeStamp());
        picture->Duration(frame.Duration());
        TagFrame(*picture->Frame(), outputColor_);
        Pipeline().Push(picture);
    }
}

}  // namespace video::ffmpeg
