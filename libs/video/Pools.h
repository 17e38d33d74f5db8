// Host-side objects the back end calls: frame pools, locks on host-owned encoded buffers, and
// the writer of the host's own metadata. Virtual operations are declared in slot order.
#pragma once

#include <memory>
#include <string>

#include "base/Export.h"
#include "video/MediaSample.h"
#include "video/Metadata.h"

namespace video {

// A frame pool that takes frames back. ReturnSample may be called from any thread.
class BASE_INTERFACE SampleReturnIntf_t {
public:
    virtual ~SampleReturnIntf_t() = default;
    virtual void ReturnSample(std::shared_ptr<MediaSampleIntf_t> const& sample) = 0;  // 1
};

class BASE_INTERFACE SamplePoolIntf_t {
public:
    virtual ~SamplePoolIntf_t() = default;
    virtual std::size_t FreeSamples() const = 0;                    // 1
    virtual std::shared_ptr<MediaSampleIntf_t> AcquireSample() = 0;  // 2
};

// Access to a host-owned encoded buffer; it stays valid until Unlock.
class BASE_INTERFACE MediaBufferLockIntf_t {
public:
    virtual ~MediaBufferLockIntf_t() = default;
    virtual void Lock(unsigned char** data, int* length) = 0;  // 1
    virtual void Unlock() = 0;                                 // 2
};

class BASE_INTERFACE MetadataWriterIntf_t {
public:
    virtual ~MetadataWriterIntf_t() = default;
    virtual void SetMetadata(std::unique_ptr<FileMetadataIntf_t> file) = 0;  // 1
    virtual void WriteMetadata(std::wstring const& path) = 0;               // 2: after close
};

}  // namespace video
