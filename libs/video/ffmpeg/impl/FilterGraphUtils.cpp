/*
 * Builds the end points of an FFmpeg filter graph and pulls finished frames out of it. Audio or
 * video metadata is first written as an option string, which then initialises a source filter
 * named "in"; the sinks are named "out". The graph owns the filters made here, so the returned
 * pointers are borrowed and end with it. Setup failures are thrown, while a sink that gives no
 * frame is reported as false.
 */
#include "video/ffmpeg/FilterGraph.h"

#include <sstream>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "base/system/Log.h"
#include "video/VideoException.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/metadata/FormatTables.h"

namespace video::ffmpeg {

FilterGraphTransform_t::FilterGraphTransform_t() = default;

FilterGraphTransform_t::~FilterGraphTransform_t() {
    try {
        ReleaseGraph();
    } catch (...) {
    }
}

void FilterGraphTransform_t::ReleaseGraph() {
    // Both filters go before the graph: avfilter_free takes a filter out of its graph, so the
    // reset below does not free it again. In the other order these pointers would already dangle.
    // Setting them to null makes a repeated call do nothing.
    if (sink_) avfilter_free(sink_);
    sink_ = nullptr;
    if (source_) avfilter_free(source_);
    source_ = nullptr;
    graph_.reset();
}

bool FilterGraphTransform_t::ReceiveFromSink(Frame_t& frame) {
    if (!frame.Frame()) {
        base::system::Log(base::system::LogLevel::Error,
                          "FilterGraphTransform_t: could not allocate an output frame\n");
        return false;
    }
    // False covers every negative result alike: the graph needs more input, the stream has ended,
    // or filtering failed. The caller cannot tell these apart from the return value.
    return av_buffersink_get_frame(sink_, frame.Frame()) >= 0;
}

namespace {

AVFilter const* FindFilter(char const* name) {
    AVFilter const* filter = avfilter_get_by_name(name);
    if (!filter) THROW_FFMPEG_ERROR(AVERROR_FILTER_NOT_FOUND);
    return filter;
}

int CreateFilter(AVFilterContext** context, AVFilter const* filter, char const* name,
                 std::string const* arguments, AVFilterGraph& graph) {
    return avfilter_graph_create_filter(context, filter, name, arguments ? arguments->c_str() : nullptr,
                                        nullptr, &graph);
}

// Only positive members make a ratio; anything else means "not known".
Rational_t PixelAspect(Rational_t sar) {
    // FFmpeg writes an unknown ratio as 0/1, which becomes square pixels here; 16/11 passes
    // unchanged.
    if (sar.num <= 0 || sar.den <= 0) return Rational_t{1, 1};
    return sar;
}

}  // namespace

std::uint64_t EffectiveChannelMask(int layout, int channels) {
    // A layout of 0 counts as not given, and the mask is then derived from the channel count: 2
    // channels give stereo, mask 0x3.
    if (layout != 0) return ChannelMask(layout);
    AVChannelLayout fallback{};
    av_channel_layout_default(&fallback, channels);
    // The mask member of the union holds a mask only in native order. A channel count with no
    // standard layout gets another order, and the result is 0.
    std::uint64_t mask = fallback.order == AV_CHANNEL_ORDER_NATIVE ? fallback.u.mask : 0;
    av_channel_layout_uninit(&fallback);
    return mask;
}

std::string AudioBufferSourceArgs(AudioMetadataIntf_t const& metadata) {
    Rational_t const timeBase = metadata.TimeBase();
    std::ostringstream args;
    // std::hex stays in force on the stream, so the channel mask has to come last, after the
    // decimal numbers. Stereo planar float at 48 kHz gives
    // "time_base=1/48000:sample_rate=48000:sample_fmt=fltp:channel_layout=0x3".
    args << "time_base=" << timeBase.num << "/" << timeBase.den
         << ":sample_rate=" << static_cast<unsigned int>(metadata.SampleRate())
         << ":sample_fmt=" << av_get_sample_fmt_name(ToFfmpegAudioFormat(metadata.Format()))
         << ":channel_layout=0x" << std::hex
         << static_cast<std::int32_t>(EffectiveChannelMask(metadata.ChannelLayout(), metadata.Channels()));
    return args.str();
}

std::string VideoBufferSourceArgs(VideoMetadataIntf_t const& metadata) {
    Rational_t const timeBase = metadata.TimeBase();
    Rational_t const aspect = PixelAspect(metadata.SampleAspectRatio());
    std::ostringstream args;
    // The pixel format goes in as its number, which the buffer source accepts as well as a name. A
    // 1920x1080 yuv420p picture at 1/25 gives
    // "video_size=1920x1080:pix_fmt=0:time_base=1/25:pixel_aspect=1/1".
    args << "video_size=" << metadata.Width() << "x" << metadata.Height() << ":"
         << "pix_fmt=" << static_cast<int>(ToFfmpegVideoFormat(metadata.Format())) << ":"
         << "time_base=" << timeBase.num << "/" << timeBase.den << ":"
         << "pixel_aspect=" << aspect.num << "/" << aspect.den;
    return args.str();
}

AVFilterContext* AddAudioBufferSource(AVFilterGraph& graph, AudioMetadataIntf_t const& metadata) {
    AVFilter const* filter = avfilter_get_by_name("abuffer");
    if (!filter) CHECK_FFMPEG(AVERROR_FILTER_NOT_FOUND);
    std::string const args = AudioBufferSourceArgs(metadata);
    AVFilterContext* context = nullptr;
    CHECK_FFMPEG(CreateFilter(&context, filter, "in", &args, graph));
    return context;
}

// The metadata plays no part: no sample format, rate or layout is set on the sink, so it takes
// whatever the graph delivers.
AVFilterContext* AddAudioBufferSink(AVFilterGraph& graph, AudioMetadataIntf_t const&) {
    AVFilter const* filter = FindFilter("abuffersink");
    AVFilterContext* context = nullptr;
    // Thrown without the result check's log line.
    if (int result = CreateFilter(&context, filter, "out", nullptr, graph); result < 0)
        THROW_FFMPEG_ERROR(result);
    return context;
}

AVFilterContext* AddVideoBufferSource(AVFilterGraph& graph, VideoMetadataIntf_t const& metadata) {
    AVFilter const* filter = FindFilter("buffer");
    std::string const args = VideoBufferSourceArgs(metadata);
    AVFilterContext* context = nullptr;
    CHECK_FFMPEG(CreateFilter(&context, filter, "in", &args, graph));
    return context;
}

AVFilterContext* AddVideoBufferSink(AVFilterGraph& graph, VideoMetadataIntf_t const& metadata) {
    AVFilter const* filter = FindFilter("buffersink");
    AVFilterContext* context = nullptr;
    if (CreateFilter(&context, filter, "out", nullptr, graph) < 0)
        VIDEO_THROW(VideoExportException_t, "InitVideoFilters() Cannot create video buffer sink");
    // A list of one format, closed by AV_PIX_FMT_NONE, which tells av_opt_set_int_list where to
    // stop. It pins the graph's output to the format of the metadata and has to be in place before
    // the graph is configured, since formats are negotiated then. The option belongs to the
    // filter's private data, hence the search through children.
    AVPixelFormat const formats[] = {ToFfmpegVideoFormat(metadata.Format()), AV_PIX_FMT_NONE};
    if (av_opt_set_int_list(context, "pix_fmts", formats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN) < 0)
        VIDEO_THROW(VideoExportException_t, "InitVideoFilters() Cannot set output sample format");
    return context;
}

}  // namespace video::ffmpeg
