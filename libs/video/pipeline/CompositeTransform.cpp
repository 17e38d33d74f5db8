#include "video/pipeline/CompositeTransform.h"

#include <utility>

namespace video {

CompositeTransform_t::CompositeTransform_t() = default;

CompositeTransform_t::~CompositeTransform_t() = default;

std::shared_ptr<MediaSampleIntf_t> CompositeTransform_t::NextSample() {
    if (transforms_.empty()) return passThrough_.NextSample();
    return transforms_.back()->NextSample();
}

void CompositeTransform_t::ProcessSample(std::shared_ptr<MediaSampleIntf_t> const& sample) {
    if (transforms_.empty()) {
        passThrough_.Push(sample);  // the end-of-input marker leaves nothing behind
        return;
    }
    Run(0, sample);
}

void CompositeTransform_t::Flush() {
    passThrough_.Clear();
    std::vector<std::shared_ptr<MediaSampleIntf_t>> released;
    for (std::size_t index = 0; index < transforms_.size(); ++index) {
        TransformIntf_t& member = *transforms_[index];
        member.Flush();
        for (auto const& sample : released) member.ProcessSample(sample);
        released.clear();
        if (index + 1 == transforms_.size()) break;  // the last member keeps its output
        while (auto sample = member.NextSample()) released.push_back(std::move(sample));
    }
}

void CompositeTransform_t::Append(std::unique_ptr<TransformIntf_t> transform) {
    if (transform) transforms_.push_back(std::move(transform));
}

void CompositeTransform_t::Run(std::size_t index, std::shared_ptr<MediaSampleIntf_t> const& sample) {
    transforms_[index]->ProcessSample(sample);
    Forward(index);
    // An empty sample marks the end of the input: each member, in order, hands over what it
    // still holds before the next one hears of the end.
    if (!sample && index + 1 < transforms_.size()) Run(index + 1, sample);
}

void CompositeTransform_t::Forward(std::size_t index) {
    if (index + 1 == transforms_.size()) return;
    while (auto sample = transforms_[index]->NextSample()) Run(index + 1, sample);
}

}  // namespace video
