// Factories the host asks for clip readers, transform chains and empty samples.
// Virtual operations are declared in slot order.
#pragma once

#include <memory>

#include "base/Export.h"
#include "video/Composition.h"
#include "video/MediaSample.h"
#include "video/Pools.h"
#include "video/SampleSource.h"

namespace video {

class BASE_INTERFACE SampleReaderFactoryIntf_t {
public:
    virtual ~SampleReaderFactoryIntf_t() = default;
    // 1: a sample source for one clip; empty when the clip has nothing of this kind.
    virtual std::shared_ptr<SeekableSourceIntf_t> Reader(std::shared_ptr<EditableMediaIntf_t> const& media) = 0;
    virtual void Flush() = 0;  // 2
};

class BASE_INTERFACE SampleReaderMutableFlushPolicyIntf_t {
public:
    using FlushPolicy_t = int;  // the factories start with 1 and only store what they are given

    virtual ~SampleReaderMutableFlushPolicyIntf_t() = default;
    virtual void FlushOnSeek(FlushPolicy_t policy) = 0;  // 1
};

class BASE_INTERFACE TransformFactoryIntf_t {
public:
    virtual ~TransformFactoryIntf_t() = default;
    // 1: the chain of transforms the composition needs; empty when none.
    virtual std::unique_ptr<TransformIntf_t> CreateTransforms(std::shared_ptr<CompositionIntf_t> const& composition) const = 0;
};

class BASE_INTERFACE FrameAllocationStrategyIntf_t {
public:
    virtual ~FrameAllocationStrategyIntf_t() = default;
    virtual std::shared_ptr<MediaSampleIntf_t> AllocateFrame() = 0;   // 1
    virtual void Pool(std::weak_ptr<SampleReturnIntf_t> pool) = 0;    // 2
};

class BASE_INTERFACE AudioFrameAllocationStrategyIntf_t {
public:
    virtual ~AudioFrameAllocationStrategyIntf_t() = default;
    virtual std::shared_ptr<MediaSampleIntf_t> AllocateFrame(int samplesPerChannel) = 0;  // 1
};

}  // namespace video
