// Filter graph building blocks: the base of the audio and video filter-graph transforms, which
// owns one libavfilter graph with one buffer source ("in") and one buffer sink ("out"), and the
// functions that create those endpoints from the pipeline's stream descriptions.
//
// End of input: a transform of this family takes an empty sample given to ProcessSample as the
// end of the current clip's input and drains what its filters still hold.
#pragma once

#include <cstdint>
#include <string>

#include "video/Metadata.h"
#include "video/ffmpeg/Export.h"
#include "video/ffmpeg/Frame.h"
#include "video/pipeline/AbstractTransform.h"

struct AVFilterContext;
struct AVFilterGraph;

namespace video::ffmpeg {

class VIDEO_FFMPEG_EXPORT FilterGraphTransform_t : public AbstractTransform_t {
public:
    FilterGraphTransform_t();
    FilterGraphTransform_t(FilterGraphTransform_t const&) = delete;
    FilterGraphTransform_t& operator=(FilterGraphTransform_t const&) = delete;
    ~FilterGraphTransform_t() override;

    void ProcessSample(std::shared_ptr<MediaSampleIntf_t> const& sample) override = 0;

    // The graph while one is held (null otherwise), for inspection.
    AVFilterGraph const* Graph() const { return graph_.get(); }

protected:
    // Frees the sink, the source and the graph, in that order; afterwards all three are empty.
    void ReleaseGraph();
    // Moves the next frame the sink holds into `frame`; false when it holds none now. A frame
    // without an AVFrame receives nothing (logged): what the sink holds waits for the next call.
    bool ReceiveFromSink(Frame_t& frame);

    AVFilterContext* sink_ = nullptr;    // belongs to graph_
    AVFilterContext* source_ = nullptr;  // belongs to graph_
    AVFilterGraphPtr_t graph_;
};

// The argument strings of the "abuffer" and "buffer" sources. A channel layout of 0 (order not
// known) is written as the default layout for the channel count, since FFmpeg refuses 0x0; the
// pixel aspect is the stream's sample aspect ratio (1/1 when unknown).
VIDEO_FFMPEG_EXPORT std::string AudioBufferSourceArgs(AudioMetadataIntf_t const& metadata);
VIDEO_FFMPEG_EXPORT std::string VideoBufferSourceArgs(VideoMetadataIntf_t const& metadata);

// The endpoints, created in `graph` as "in" (sources) and "out" (sinks) and owned by it.
// A filter FFmpeg does not know throws FfmpegErrorException_t(AVERROR_FILTER_NOT_FOUND).
VIDEO_FFMPEG_EXPORT AVFilterContext* AddAudioBufferSource(AVFilterGraph& graph,
                                                          AudioMetadataIntf_t const& metadata);
// The metadata is not read.
VIDEO_FFMPEG_EXPORT AVFilterContext* AddAudioBufferSink(AVFilterGraph& graph,
                                                        AudioMetadataIntf_t const& metadata);
VIDEO_FFMPEG_EXPORT AVFilterContext* AddVideoBufferSource(AVFilterGraph& graph,
                                                          VideoMetadataIntf_t const& metadata);
// Restricted to the metadata's pixel format.
VIDEO_FFMPEG_EXPORT AVFilterContext* AddVideoBufferSink(AVFilterGraph& graph,
                                                        VideoMetadataIntf_t const& metadata);

// The FFmpeg channel mask for a ChannelLayout() value: the mask itself, or the default layout for
// `channels` when the layout is 0 (0 when FFmpeg has no default for that count).
VIDEO_FFMPEG_EXPORT std::uint64_t EffectiveChannelMask(int layout, int channels);

}  // namespace video::ffmpeg
