// Base of the transforms: the output queue and the NextSample/Flush that read and empty it.
// Derived classes push their results into Pipeline() and implement ProcessSample.
#pragma once

#include <memory>

#include "video/SampleSource.h"
#include "video/pipeline/Export.h"
#include "video/pipeline/SamplePipeline.h"

namespace video {

class VIDEO_PIPELINE_EXPORT AbstractTransform_t : public TransformIntf_t {
public:
    AbstractTransform_t();
    ~AbstractTransform_t() override;

    std::shared_ptr<MediaSampleIntf_t> NextSample() override;                           // 1
    void ProcessSample(std::shared_ptr<MediaSampleIntf_t> const& sample) override = 0;  // 2
    void Flush() override;                                                              // 3

protected:
    SamplePipeline_t& Pipeline() { return pipeline_; }
    SamplePipeline_t const& Pipeline() const { return pipeline_; }

private:
    SamplePipeline_t pipeline_;
};

}  // namespace video
