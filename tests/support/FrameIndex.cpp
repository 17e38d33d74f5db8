/*
 * Decodes the frame number drawn into a picture by thresholding one luma pixel per bit.
 */
#include "support/FrameIndex.h"

#include "video/ffmpeg/Frame.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace vff::test {

namespace {
constexpr int kBits = 16;
constexpr int kRow = 8;
}  // namespace

int FrameIndex(AVFrame const& frame) {
    auto const* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    // A step of 1 means luma bytes lie side by side, so row[x] is pixel x.
    if (!descriptor || (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) || descriptor->comp[0].depth != 8 ||
        descriptor->comp[0].step != 1 || !frame.data[0] || frame.height <= kRow)
        return -1;
    std::uint8_t const* row = frame.data[0] + kRow * frame.linesize[0];
    int index = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        // Bits are 20 pixels apart, read at their middle: bright pixels at 10 and 50 set bits 0
        // and 2, giving 5.
        int const x = 20 * bit + 10;
        if (x < frame.width && row[x] > 128) index |= 1 << bit;
    }
    return index;
}

int FrameIndex(video::MediaSampleIntf_t const& sample) {
    AVFrame const* frame = video::ffmpeg::FrameOf(&sample);
    return frame ? FrameIndex(*frame) : -1;
}

}  // namespace vff::test
