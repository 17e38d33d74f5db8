#include "video/ffmpeg/AudioFilterGraph.h"

#include <cmath>
#include <sstream>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include "base/system/Log.h"
#include "video/VideoException.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/metadata/FormatTables.h"
#include "video/metadata/MediaDescriptions.h"

namespace video::ffmpeg {

using base::system::Log;
using base::system::LogLevel;

namespace {

// Whether the frame holds a format, rate or channel count other than the graph's input describes
// (one FFmpeg knows how to describe).
bool DiffersFromInput(AudioMetadataIntf_t const& input, AVFrame const& frame) {
    AudioFormat_t const format = FromFfmpegAudioFormat(static_cast<AVSampleFormat>(frame.format));
    int const channels = frame.ch_layout.nb_channels;
    if (format == AudioFormat_t::Unknown || frame.sample_rate <= 0 || channels <= 0) return false;
    return format != input.Format() || frame.sample_rate != input.SampleRate() || channels != input.Channels();
}

// A decoder may deliver another sample format, rate or layout than the stream's description
// names (FFmpeg has fixed-point and float decoders of one codec, e.g. MP2 in MPEG-TS): the
// buffer source must describe what the frames hold, or FFmpeg refuses every frame (-22).
void AdoptFrameFormat(std::unique_ptr<AudioMetadataIntf_t>& input, AVFrame const& frame) {
    if (!DiffersFromInput(*input, frame)) return;
    AudioFormat_t const format = FromFfmpegAudioFormat(static_cast<AVSampleFormat>(frame.format));
    int const channels = frame.ch_layout.nb_channels;
    Log(LogLevel::Warning,
        "WARNING: AudioFilterGraph_t: the frames hold %s at %d Hz with %d channels, not what the stream "
        "describes\n",
        av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame.format)), frame.sample_rate, channels);
    AudioInfo_t info = ToAudioInfo(*input);
    info.format = format;
    info.sampleRate = frame.sample_rate;
    info.bitsPerSample = av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame.format)) * 8;
    if (channels != info.channels)
        info.channelLayout =
            frame.ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? static_cast<int>(frame.ch_layout.u.mask) : 0;
    info.channels = channels;
    input = std::make_unique<AudioMetadata_t>(info);
}

}  // namespace

AudioFilterGraph_t::AudioFilterGraph_t(double const& volume, double const& speedFactor,
                                       std::unique_ptr<AudioMetadataIntf_t> input,
                                       std::unique_ptr<AudioMetadataIntf_t> output)
    : volume_(volume), speedFactor_(speedFactor), input_(std::move(input)), output_(std::move(output)) {}

AudioFilterGraph_t::~AudioFilterGraph_t() = default;

void AudioFilterGraph_t::InitAudioFilters() {
    graph_ = GetAVFilterGraphPtr();
    if (!graph_) VIDEO_THROW(VideoException_t, "InitAudioFilters failed. Could not allocate graph objects");
    try {
        BuildChain();
    } catch (...) {
        // A held graph is always complete: the next sample tries again from scratch.
        ReleaseGraph();
        throw;
    }
    firstTime_.reset();
    samplesDelivered_ = 0;
}

void AudioFilterGraph_t::BuildChain() {
    source_ = AddAudioBufferSource(*graph_, *input_);
    sink_ = AddAudioBufferSink(*graph_, *output_);
    std::vector<AVFilterContext*> chain{source_};
    if (std::fabs(volume_ - 1.0) > 0.001) chain.push_back(CreateFilter("volume", GetVolumeFilterArgs()));
    chain.push_back(CreateFilter("aformat", GetResampleFilterArgs()));
    chain.push_back(sink_);
    for (std::size_t i = 0; i + 1 < chain.size(); ++i)
        CHECK_FFMPEG(avfilter_link(chain[i], 0, chain[i + 1], 0));
    CHECK_FFMPEG(avfilter_graph_config(graph_.get(), nullptr));
}

std::string AudioFilterGraph_t::GetVolumeFilterArgs() const {
    std::ostringstream args;
    args << "volume=" << volume_;
    return args.str();
}

std::string AudioFilterGraph_t::GetResampleFilterArgs() const {
    // 5.1's aformat takes sample format names only, and refuses the layout 0x0.
    std::ostringstream args;
    args << "sample_fmts=" << av_get_sample_fmt_name(ToFfmpegAudioFormat(output_->Format())) << ":"
         << "channel_layouts="
         << "0x" << std::hex
         << static_cast<std::int32_t>(EffectiveChannelMask(output_->ChannelLayout(), output_->Channels()))
         << ":"
         << "sample_rates=" << std::dec << static_cast<unsigned int>(output_->SampleRate());
    std::string const text = args.str();
    Log(LogLevel::Trace, "GetResampleFilterArgs ctr: %s\n", text.c_str());
    return text;
}

AVFilterContext* AudioFilterGraph_t::CreateFilter(char const* name, std::string const& arguments) {
    AVFilterContext* context = GetFilterContext(*graph_, GetFilter(name), name);
    CHECK_FFMPEG(avfilter_init_str(context, arguments.c_str()));
    return context;
}

AVFilter const* AudioFilterGraph_t::GetFilter(char const* name) const {
    AVFilter const* filter = avfilter_get_by_name(name);
    if (!filter) {
        // Composed text: the name is data, never a format.
        std::string const message = std::string("GetFilter failed. Could not find the ") + name + " filter " +
                                    FfmpegErrorText(AVERROR_FILTER_NOT_FOUND);
        Log(LogLevel::Error, message);
        VIDEO_THROW(VideoException_t, message);
    }
    return filter;
}

AVFilterContext* AudioFilterGraph_t::GetFilterContext(AVFilterGraph& graph, AVFilter const* filter,
                                                      char const* name) const {
    AVFilterContext* context = avfilter_graph_alloc_filter(&graph, filter, name);
    if (!context) {
        std::string const message = std::string("GetFilterContext failed. Could not allocate the ") + name +
                                    " context instance: " + FfmpegErrorText(AVERROR(ENOMEM));
        Log(LogLevel::Error, message);
        VIDEO_THROW(VideoException_t, message);
    }
    return context;
}

void AudioFilterGraph_t::ProcessSample(std::shared_ptr<MediaSampleIntf_t> const& sample) {
    if (!sample) {
        // End of the clip's input: let the resampler give up its tail, then start afresh.
        if (!graph_) return;
        Feed(nullptr);
        DrainSink();
        ReleaseGraph();
        return;
    }
    auto frame = std::dynamic_pointer_cast<Frame_t>(sample);
    if (graph_ && frame && frame->Frame() && DiffersFromInput(*input_, *frame->Frame())) Rebuild(*frame->Frame());
    if (!graph_) {
        if (frame && frame->Frame()) AdoptFrameFormat(input_, *frame->Frame());
        InitAudioFilters();
    }
    if (!frame) return;
    if (!firstTime_) {
        double const time = frame->TimeStamp();
        firstTime_ = std::isfinite(time) ? time : 0.0;
    }
    Feed(frame->Frame());
    DrainSink();
}

// The audio changes its channel count, rate or sample format mid-stream (a broadcast that goes
// from 5.1 to stereo, files joined byte-wise): a buffer source refuses a frame unlike those it
// was built for, so what the graph holds is drained and a graph for the new frames built. The
// output clock goes on from the samples already delivered.
void AudioFilterGraph_t::Rebuild(AVFrame const& frame) {
    Feed(nullptr);
    DrainSink();
    ReleaseGraph();
    AdoptFrameFormat(input_, frame);
    base::containers::optional<double> const firstTime = firstTime_;
    std::int64_t const delivered = samplesDelivered_;
    InitAudioFilters();
    firstTime_ = firstTime;
    samplesDelivered_ = delivered;
}

void AudioFilterGraph_t::Feed(AVFrame* frame) { CHECK_FFMPEG(av_buffersrc_add_frame(source_, frame)); }

void AudioFilterGraph_t::DrainSink() {
    for (auto block = std::make_shared<AudioFrame_t>(); ReceiveFromSink(*block);
         block = std::make_shared<AudioFrame_t>())
        PushBlock(block);
}

void AudioFilterGraph_t::PushBlock(std::shared_ptr<AudioFrame_t> const& block) {
    int const samples = block->Frame()->nb_samples;
    double const rate = static_cast<double>(output_->SampleRate());
    block->DataSize(output_->BitsPerSample() / 8 * output_->Channels() * samples);
    block->TimeStamp(firstTime_.value_or(0.0) + static_cast<double>(samplesDelivered_) / rate);
    block->Duration(samples / rate);
    samplesDelivered_ += samples;
    Pipeline().Push(block);
}

void AudioFilterGraph_t::Flush() {
    ReleaseGraph();
    Pipeline().Clear();
    firstTime_.reset();
    samplesDelivered_ = 0;
}

}  // namespace video::ffmpeg
