// Allocation strategies: empty samples of one fixed format with storage ready to be written.
// Pictures are packed rows in one block and can be attached to a pool; audio blocks are
// reference-counted and belong to no pool.
#pragma once

#include <memory>

#include "video/Factories.h"
#include "video/Metadata.h"
#include "video/ffmpeg/Export.h"

namespace video::ffmpeg {

class VIDEO_FFMPEG_EXPORT FrameAllocationStrategy_t : public FrameAllocationStrategyIntf_t {
public:
    FrameAllocationStrategy_t(unsigned int width, unsigned int height, VideoFormat_t format);
    explicit FrameAllocationStrategy_t(std::unique_ptr<VideoMetadataIntf_t> metadata);
    ~FrameAllocationStrategy_t() override;

    std::shared_ptr<MediaSampleIntf_t> AllocateFrame() override;  // 1
    void Pool(std::weak_ptr<SampleReturnIntf_t> pool) override;   // 2

private:
    unsigned int width_;
    unsigned int height_;
    VideoFormat_t format_;
    std::weak_ptr<SampleReturnIntf_t> pool_;
};

class VIDEO_FFMPEG_EXPORT AudioFrameAllocationStrategy_t : public AudioFrameAllocationStrategyIntf_t {
public:
    explicit AudioFrameAllocationStrategy_t(std::unique_ptr<AudioMetadataIntf_t> metadata);
    ~AudioFrameAllocationStrategy_t() override;

    std::shared_ptr<MediaSampleIntf_t> AllocateFrame(int samplesPerChannel) override;  // 1

private:
    std::unique_ptr<AudioMetadataIntf_t> metadata_;
};

}  // namespace video::ffmpeg
