// Packet reading: one stream's packet reader, the strategy that pairs it with a decoder, and
// control over open network connections. Virtual operations are declared in slot order.
#pragma once

#include <memory>

#include "base/Export.h"
#include "video/MediaSample.h"
#include "video/SampleSource.h"

namespace video {

class BASE_INTERFACE EncodedSampleReaderIntf_t {
public:
    virtual ~EncodedSampleReaderIntf_t() = default;
    virtual std::unique_ptr<EncodedSampleIntf_t> NextPacket() = 0;  // 1: empty at the end
    virtual void Seek(double seconds) = 0;                          // 2
    virtual double CurrentTime() = 0;                               // 3
};

class BASE_INTERFACE StreamReaderStrategyIntf_t {
public:
    virtual ~StreamReaderStrategyIntf_t() = default;
    virtual std::unique_ptr<EncodedSampleReaderIntf_t> StreamReader() = 0;  // 1
    virtual std::unique_ptr<DecodingStrategyIntf_t> StreamDecoder() = 0;    // 2
};

class BASE_INTERFACE MediaConnectionIntf_t {
public:
    virtual ~MediaConnectionIntf_t() = default;
    virtual bool PersistConnections() = 0;        // 1
    virtual void ReleaseUnusedConnections() = 0;  // 2
};

}  // namespace video
