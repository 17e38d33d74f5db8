// The channel layout a description stands for, as FFmpeg needs it set.
#pragma once

#include <bit>
#include <cstdint>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "video/Metadata.h"

namespace video::ffmpeg {

// The described layout mask when it names exactly `channels` channels; otherwise (0, the usual
// for a file that names no layout, or a mask that disagrees with the count) the default layout
// for the count, since an unspecified or inconsistent layout is refused by aac and abuffer.
inline void SetDescribedLayout(AVChannelLayout& layout, int describedLayout, int channels) {
    std::uint64_t const mask = ChannelMask(describedLayout);
    av_channel_layout_uninit(&layout);
    if (mask != 0 && std::popcount(mask) == channels)
        av_channel_layout_from_mask(&layout, mask);
    else
        av_channel_layout_default(&layout, channels);
}

}  // namespace video::ffmpeg
