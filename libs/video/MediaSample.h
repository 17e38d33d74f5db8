// Samples that flow through the host's pipeline: decoded pictures and audio blocks
// (MediaSampleIntf_t, with byte access to audio planes), and encoded packets.
// Virtual operations are declared in slot order.
#pragma once

#include <memory>

#include "base/Export.h"

namespace video {

class BASE_INTERFACE MediaSampleIntf_t {
public:
    virtual ~MediaSampleIntf_t() = default;
    virtual void TimeStamp(double seconds) = 0;   // 1
    virtual double TimeStamp() const = 0;         // 2
    virtual void Duration(double seconds) = 0;    // 3
    virtual double Duration() const = 0;          // 4
};

// An open lock on one data plane of an audio sample.
class BASE_INTERFACE AudioDataLockIntf_t {
public:
    virtual ~AudioDataLockIntf_t() = default;
    virtual unsigned char* Data() = 0;                      // 1
    virtual unsigned int DataLength() = 0;                  // 2: bytes of valid data
    virtual void DataLength(unsigned int bytes) = 0;        // 3: declares the valid bytes
};

// Second base of an audio sample.
class BASE_INTERFACE LockableAudioFrameIntf_t {
public:
    virtual ~LockableAudioFrameIntf_t() = default;
    // 1: empty when the plane holds no data. Planes 8 and above cannot be reached.
    virtual std::unique_ptr<AudioDataLockIntf_t> Lock(unsigned char plane) = 0;
};

class BASE_INTERFACE EncodedSampleIntf_t {
public:
    virtual ~EncodedSampleIntf_t() = default;
    virtual double TimeStamp() const = 0;  // 1: presentation time, seconds
    virtual double Duration() const = 0;  // 2: seconds
};

using MediaSamplePtr_t = std::shared_ptr<MediaSampleIntf_t>;
using EncodedSamplePtr_t = std::shared_ptr<EncodedSampleIntf_t>;

}  // namespace video
