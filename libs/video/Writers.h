// Encoders and the writers of output files: one that encodes decoded samples, one that copies
// already-encoded packets. Virtual operations are declared in slot order.
#pragma once

#include <memory>

#include "base/Export.h"
#include "base/except/Exception.h"
#include "video/MediaSample.h"
#include "video/Metadata.h"

namespace video {

// The export quality, from fastest to best.
enum class Quality_t : int {
    Low = 0,
    Medium = 1,
    High = 2,
    Best = 3,
};

class BASE_INTERFACE EncodingStrategyIntf_t {
public:
    virtual ~EncodingStrategyIntf_t() = default;
    // 1: empty when the encoder produced no packet yet.
    virtual std::shared_ptr<EncodedSampleIntf_t> Encode(std::shared_ptr<MediaSampleIntf_t> const& sample) = 0;
};

class BASE_INTERFACE StreamWriterStrategyIntf_t {
public:
    // Thrown by a write after FinishWriting.
    class BASE_EXPORT FinishedWritingException_t : public base::except::Exception_t {
    public:
        FinishedWritingException_t() = default;
        ~FinishedWritingException_t() override;
    };

    virtual ~StreamWriterStrategyIntf_t() = default;
    virtual void Open(std::unique_ptr<FileMetadataIntf_t> file, Quality_t quality) = 0;  // 1
    virtual void WriteAudioFrame(std::shared_ptr<MediaSampleIntf_t> const& sample) = 0;  // 2
    virtual void WriteVideoFrame(std::shared_ptr<MediaSampleIntf_t> const& sample) = 0;  // 3
    virtual void FinishWriting() = 0;                                                    // 4
};

class BASE_INTERFACE EncodedDataStreamWriterStrategyIntf_t {
public:
    class BASE_EXPORT FinishedWritingException_t : public base::except::Exception_t {
    public:
        FinishedWritingException_t() = default;
        ~FinishedWritingException_t() override;
    };
    // An empty packet was given.
    class BASE_EXPORT NullPacketException_t : public base::except::Exception_t {
    public:
        NullPacketException_t() = default;
        ~NullPacketException_t() override;
    };
    // The first video packet carries no parameter sets.
    class BASE_EXPORT SpsPpsNotFoundPacketException_t : public base::except::Exception_t {
    public:
        SpsPpsNotFoundPacketException_t() = default;
        ~SpsPpsNotFoundPacketException_t() override;
    };

    virtual ~EncodedDataStreamWriterStrategyIntf_t() = default;
    virtual void Open(std::unique_ptr<FileMetadataIntf_t> file, Quality_t quality) = 0;    // 1
    virtual void WriteAudioFrame(std::shared_ptr<EncodedSampleIntf_t> const& packet) = 0;  // 2
    virtual void WriteVideoFrame(std::shared_ptr<EncodedSampleIntf_t> const& packet) = 0;  // 3
    virtual void FinishWriting() = 0;                                                      // 4
};

}  // namespace video
