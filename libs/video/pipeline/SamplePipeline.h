// A first-in, first-out queue of decoded samples, the output queue of decoders and transforms.
#pragma once

#include <deque>
#include <memory>

#include "video/MediaSample.h"
#include "video/pipeline/Export.h"

namespace video {

class VIDEO_PIPELINE_EXPORT SamplePipeline_t {
public:
    SamplePipeline_t();
    virtual ~SamplePipeline_t();

    // 1: removes and returns the oldest sample; empty when the queue is empty.
    virtual std::shared_ptr<MediaSampleIntf_t> NextSample();
    // 2: appends a sample; an empty one is not queued (an empty result already means "none").
    virtual void Push(std::shared_ptr<MediaSampleIntf_t> const& sample);
    // 3: drops every queued sample.
    virtual void Clear();

    bool Empty() const { return samples_.empty(); }
    std::size_t Size() const { return samples_.size(); }

private:
    std::deque<std::shared_ptr<MediaSampleIntf_t>> samples_;
};

}  // namespace video
