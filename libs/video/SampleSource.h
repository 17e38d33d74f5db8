// Sources of decoded samples: decoders, transforms and seekable clip readers.
// Virtual operations are declared in slot order.
#pragma once

#include <memory>

#include "base/Export.h"
#include "video/MediaSample.h"

namespace video {

class BASE_INTERFACE SampleSourceIntf_t {
public:
    virtual ~SampleSourceIntf_t() = default;
    // 1: the oldest sample that is ready; empty when none is.
    virtual std::shared_ptr<MediaSampleIntf_t> NextSample() = 0;
};

// Packets go in through Decode and samples come out through NextSample. With the two calls
// separate, a packet need not yield exactly one sample: pull until NextSample returns empty.
class BASE_INTERFACE DecodingStrategyIntf_t : public SampleSourceIntf_t {
public:
    ~DecodingStrategyIntf_t() override = default;
    // Overrides the base's operation and so keeps its slot; Decode and Flush take the slots after
    // it.
    std::shared_ptr<MediaSampleIntf_t> NextSample() override = 0;           // 1
    virtual void Decode(std::shared_ptr<EncodedSampleIntf_t> const& packet) = 0;  // 2
    virtual void Flush() = 0;                                               // 3
};

class BASE_INTERFACE TransformIntf_t : public SampleSourceIntf_t {
public:
    ~TransformIntf_t() override = default;
    std::shared_ptr<MediaSampleIntf_t> NextSample() override = 0;                 // 1
    virtual void ProcessSample(std::shared_ptr<MediaSampleIntf_t> const& sample) = 0;  // 2
    virtual void Flush() = 0;                                                     // 3
};

class BASE_INTERFACE SeekIntf_t {
public:
    virtual ~SeekIntf_t() = default;
    virtual double StartTime() const = 0;    // 1
    virtual double EndTime() const = 0;      // 2
    virtual double CurrentTime() const = 0;  // 3
    virtual void Seek(double seconds) = 0;   // 4
    virtual void Flush() = 0;                // 5
};

// The two bases share no common base, so an object holds two separate base subobjects. A
// SeekIntf_t pointer reaches the sample side only through this type or a dynamic_cast, never a
// reinterpret_cast.
class BASE_INTERFACE SeekableSourceIntf_t : public SeekIntf_t, public SampleSourceIntf_t {
public:
    ~SeekableSourceIntf_t() override = default;
};

}  // namespace video
