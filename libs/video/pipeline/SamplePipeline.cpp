/*
 * Push appends shared pointers to a deque and NextSample moves them out at the front, so the queue
 * shares ownership of a sample only while holding it.
 */
#include "video/pipeline/SamplePipeline.h"

namespace video {

SamplePipeline_t::SamplePipeline_t() = default;

SamplePipeline_t::~SamplePipeline_t() = default;

std::shared_ptr<MediaSampleIntf_t> SamplePipeline_t::NextSample() {
    if (samples_.empty()) return {};
    auto sample = std::move(samples_.front());
    samples_.pop_front();
    return sample;
}

void SamplePipeline_t::Push(std::shared_ptr<MediaSampleIntf_t> const& sample) {
    if (sample) samples_.push_back(sample);
}

void SamplePipeline_t::Clear() { samples_.clear(); }

}  // namespace video
