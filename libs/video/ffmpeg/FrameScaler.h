// A fixed picture converter: source and destination geometry and pixel formats are given once,
// and GetScaledFrame turns one decoded frame into a new frame of the destination geometry
// (bicubic); alpha bound for a destination without it is composited over black.
// SmartSwsContext_t owns the swscale context.
#pragma once

#include <memory>
#include <utility>

#include "video/Metadata.h"
#include "video/ffmpeg/Export.h"
#include "video/ffmpeg/Frame.h"

struct SwsContext;

namespace video::ffmpeg {

class AlphaFlattener_t;

class VIDEO_FFMPEG_EXPORT SmartSwsContext_t {
public:
    SmartSwsContext_t() = default;
    explicit SmartSwsContext_t(SwsContext* context) : context_(context) {}
    SmartSwsContext_t(SmartSwsContext_t const&) = delete;
    SmartSwsContext_t& operator=(SmartSwsContext_t const&) = delete;
    ~SmartSwsContext_t();

    SwsContext* Get() const { return context_; }
    // Frees the held context and takes `context` instead.
    void Reset(SwsContext* context = nullptr);
    // Hands the held context to the caller, who frees it, and holds none.
    SwsContext* Release() { return std::exchange(context_, nullptr); }

private:
    SwsContext* context_ = nullptr;
};

class VIDEO_FFMPEG_EXPORT FrameScaler_t {
public:
    // Throws VideoException_t when a format is not supported or no context can be made.
    FrameScaler_t(int sourceWidth, int sourceHeight, int destinationWidth, int destinationHeight,
                  VideoFormat_t sourceFormat, VideoFormat_t destinationFormat);
    ~FrameScaler_t();

    // A new frame of the destination geometry (width, height and format set; time stamp and
    // duration 0) in the destination size's colours (ColorDescription.h), or empty for an empty
    // input, an input whose size or format differs from the source's, an HDR input, or a picture
    // that cannot be allocated.
    std::shared_ptr<Frame_t> GetScaledFrame(std::shared_ptr<Frame_t> input);

private:
    bool Matches(AVFrame const& input) const;
    SwsContext* MakeContext() const;
    // A context keeps the colour description it was given: one for another description is made
    // afresh. Untagged frames are read by their size (ColorDescription.h); the output is tagged.
    bool FollowColorDescription(AVFrame const& input, AVFrame& output);

    SmartSwsContext_t context_;
    int destinationWidth_;
    int destinationHeight_;
    int sourceHeight_;
    int destinationFormat_;  // AVPixelFormat
    // The rest of the source geometry, to refuse inputs the context was not made for.
    int sourceWidth_;
    int sourceFormat_;  // AVPixelFormat
    // The input colour matrix and range the context was set up for (none yet: unspecified).
    int colorspace_;
    int colorRange_;
    // YUV with alpha bound for a destination without it is read as RGB with alpha, so that
    // swscale composites it over black.
    std::unique_ptr<AlphaFlattener_t> flattener_;
};

}  // namespace video::ffmpeg
