// Brings a clip's decoded audio to the output's sample format, layout and rate and applies the
// clip's volume: abuffer -> "volume" (when the volume is not 1) -> "aformat" -> abuffersink.
// The audio transform factory makes one per clip.
//
// The graph is built on the first sample for what it holds, built anew (after giving up what it
// holds) where the audio changes its format, rate or channel count mid-stream, and released by
// Flush (a seek), which drops what the filters hold. An empty sample marks the end of the clip's
// input: the resampler's tail is drained into the output and the graph released, so the next
// clip starts afresh. Output blocks are stamped from the samples delivered: first input time +
// delivered samples / output rate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/containers/Optional.h"
#include "video/Metadata.h"
#include "video/ffmpeg/Export.h"
#include "video/ffmpeg/FilterGraph.h"

struct AVFilter;
struct AVFilterContext;
struct AVFrame;

namespace video::ffmpeg {

class VIDEO_FFMPEG_EXPORT AudioFilterGraph_t : public FilterGraphTransform_t {
public:
    AudioFilterGraph_t(double const& volume, double const& speedFactor,
                       std::unique_ptr<AudioMetadataIntf_t> input,
                       std::unique_ptr<AudioMetadataIntf_t> output);
    ~AudioFilterGraph_t() override;

    void ProcessSample(std::shared_ptr<MediaSampleIntf_t> const& sample) override;
    void Flush() override;

    double Volume() const { return volume_; }
    double SpeedFactor() const { return speedFactor_; }
    AudioMetadataIntf_t const& InputMetadata() const { return *input_; }
    AudioMetadataIntf_t const& OutputMetadata() const { return *output_; }

private:
    void InitAudioFilters();
    void BuildChain();
    AVFilterContext* CreateFilter(char const* name, std::string const& arguments);
    AVFilter const* GetFilter(char const* name) const;
    AVFilterContext* GetFilterContext(AVFilterGraph& graph, AVFilter const* filter, char const* name) const;
    std::string GetVolumeFilterArgs() const;
    std::string GetResampleFilterArgs() const;

    void Rebuild(AVFrame const& frame);
    void Feed(AVFrame* frame);
    void DrainSink();
    void PushBlock(std::shared_ptr<AudioFrame_t> const& block);

    double volume_;
    double speedFactor_;  // stored only; the graph does not change the speed
    std::unique_ptr<AudioMetadataIntf_t> input_;
    std::unique_ptr<AudioMetadataIntf_t> output_;
    // The output clock since the graph was built: the first input's time and the samples
    // delivered since.
    base::containers::optional<double> firstTime_;
    std::int64_t samplesDelivered_ = 0;
};

}  // namespace video::ffmpeg
