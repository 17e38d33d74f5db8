// Converts every incoming picture into a frame taken from the host's sample pool, whose size
// and pixel format decide the result (fast bilinear). The host places it at the end of its
// video pipeline to fill pool pictures.
//
// One conversion context is kept and rebuilt only when the frames' sizes, pixel formats or
// colour description change (ColorDescription.h: pictures are converted into the pool frame's
// colours, HDR pictures are skipped). A pool frame of another size than the input is still filled
// (scaled), with a warning, rather than overrun. A picture with alpha is composited over black
// for a pool format without alpha. Frames go back to the pool on whichever thread
// drops them last.
#pragma once

#include <memory>
#include <set>
#include <utility>

#include "video/Pools.h"
#include "video/ffmpeg/Export.h"
#include "video/ffmpeg/FrameScaler.h"
#include "video/pipeline/AbstractTransform.h"

struct AVFrame;

namespace video::ffmpeg {

class AlphaFlattener_t;

class VIDEO_FFMPEG_EXPORT ColorspaceConversionTransform_t : public AbstractTransform_t {
public:
    explicit ColorspaceConversionTransform_t(std::shared_ptr<SamplePoolIntf_t> const& pool);
    ColorspaceConversionTransform_t(ColorspaceConversionTransform_t const&) = delete;
    ColorspaceConversionTransform_t& operator=(ColorspaceConversionTransform_t const&) = delete;
    ~ColorspaceConversionTransform_t() override;

    void ProcessSample(std::shared_ptr<MediaSampleIntf_t> const& sample) override;

private:
    // What a conversion context is made for.
    struct Key_t {
        int inWidth = 0, inHeight = 0, inFormat = -1;
        int outWidth = 0, outHeight = 0, outFormat = -1;
        int inColorspace = 0, inRange = 0, outColorspace = 0, outRange = 0;
        friend bool operator==(Key_t const&, Key_t const&) = default;
    };
    static Key_t KeyOf(AVFrame const& input, AVFrame const& output);
    // The context for the pair, made anew when the key changed; null when none can be made.
    SwsContext* ContextFor(AVFrame const& input, AVFrame const& output);

    SmartSwsContext_t context_;
    Key_t key_;
    // Turns YUV with alpha into RGB with alpha where the pool has none, so swscale composites it
    // over black (its blend of YUV would go below black).
    std::unique_ptr<AlphaFlattener_t> flattener_;
    std::shared_ptr<SamplePoolIntf_t> pool_;
    // Format pairs already reported as unconvertible, so the log says it once per pair.
    std::set<std::pair<int, int>> reportedPairs_;
    bool reportedHdr_ = false;  // HDR input is skipped, and said once
};

}  // namespace video::ffmpeg
