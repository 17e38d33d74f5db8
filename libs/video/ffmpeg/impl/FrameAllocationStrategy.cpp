/*
 * Allocates pictures of one fixed size and pixel format, with their pixels left unset. Each frame
 * gets a weak reference to the pool held at that moment, through which it returns there when
 * destroyed, as long as the pool still lives. Pool therefore has to be called before
 * AllocateFrame; frames made earlier just free their storage.
 */
#include "video/ffmpeg/FrameAllocationStrategy.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/Frame.h"
#include "video/metadata/FormatTables.h"

namespace video::ffmpeg {

FrameAllocationStrategy_t::FrameAllocationStrategy_t(unsigned int width, unsigned int height,
                                                     VideoFormat_t format)
    : width_(width), height_(height), format_(format) {}

// The metadata must not be null. It is read once here and released when construction ends, so
// later changes of format need a new strategy.
FrameAllocationStrategy_t::FrameAllocationStrategy_t(std::unique_ptr<VideoMetadataIntf_t> metadata)
    : FrameAllocationStrategy_t(metadata->Width(), metadata->Height(), metadata->Format()) {}

FrameAllocationStrategy_t::~FrameAllocationStrategy_t() = default;

std::shared_ptr<MediaSampleIntf_t> FrameAllocationStrategy_t::AllocateFrame() {
    auto frame = std::make_shared<Frame_t>(pool_);
    AVFrame* picture = frame->Frame();
    picture->width = static_cast<int>(width_);
    picture->height = static_cast<int>(height_);
    picture->format = ToFfmpegVideoFormat(format_);
    // One block with packed rows (align 1: linesizes 640/320/320 for 640x360 yuv420p); buf[0]
    // stays empty, which tells the frame to free the block itself.
    CHECK_FFMPEG(av_image_alloc(picture->data, picture->linesize, picture->width, picture->height,
                                static_cast<AVPixelFormat>(picture->format), 1));
    return frame;
}

void FrameAllocationStrategy_t::Pool(std::weak_ptr<SampleReturnIntf_t> pool) { pool_ = std::move(pool); }

}  // namespace video::ffmpeg
