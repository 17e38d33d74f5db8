// A chain of transforms: a sample goes through the members in the order they were appended;
// NextSample yields what the last member produces. An empty chain passes samples through.
// An empty sample marks the end of the input: it reaches every member in order, each after the
// one before has handed on what it still held.
#pragma once

#include <memory>
#include <vector>

#include "video/SampleSource.h"
#include "video/pipeline/Export.h"
#include "video/pipeline/SamplePipeline.h"

namespace video {

class VIDEO_PIPELINE_EXPORT CompositeTransform_t : public TransformIntf_t {
public:
    CompositeTransform_t();
    ~CompositeTransform_t() override;

    std::shared_ptr<MediaSampleIntf_t> NextSample() override;                       // 1
    void ProcessSample(std::shared_ptr<MediaSampleIntf_t> const& sample) override;  // 2
    // 3: flushes the members in order; what a member still yields after its Flush goes into the
    // next member once that one has been flushed, so nothing released is dropped on the way.
    void Flush() override;

    void Append(std::unique_ptr<TransformIntf_t> transform);

    std::size_t Count() const { return transforms_.size(); }
    // The member at `index` (append order), for inspection.
    TransformIntf_t const& At(std::size_t index) const { return *transforms_.at(index); }

private:
    // Hands the sample to member `index` and pushes everything it yields through the rest.
    void Run(std::size_t index, std::shared_ptr<MediaSampleIntf_t> const& sample);
    // Moves what member `index` has ready into the member after it (the last one keeps it).
    void Forward(std::size_t index);

    std::vector<std::unique_ptr<TransformIntf_t>> transforms_;
    SamplePipeline_t passThrough_;  // the output queue while the chain is empty
};

}  // namespace video
