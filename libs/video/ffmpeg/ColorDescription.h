// The colours of an export. Its colour description is decided once, from the host's output
// description, and every picture is converted into it where it is scaled (VideoFilterGraph_t,
// ColorspaceConversionTransform_t, FrameScaler_t); the encoder writes it into the video stream.
//
// The rule, for every field the host's description leaves unspecified (players read untagged
// video the same way, so a source is read by it too where its own tags are silent):
// - pictures of 720 lines and more: BT.709 primaries, transfer and matrix;
// - below 720 lines: BT.601, i.e. the SMPTE 170M transfer and matrix, with the primaries of
//   625-line systems (BT.470 BG) for 576 lines and of 525-line systems (SMPTE 170M) otherwise;
// - limited range, except for RGB and the full-range ("J") YUV formats, which are full range;
//   RGB formats have the RGB matrix.
// Primaries and transfer are tagged, not converted: between BT.601 and BT.709 the transfer is the
// same curve and a picture keeps its RGB values, as players show them. The matrix and the range
// are converted. HDR pictures (PQ or HLG transfer) are refused: there is no tone mapping.
#pragma once

#include <string>

#include "video/Metadata.h"
#include "video/ffmpeg/Export.h"

namespace video::ffmpeg {

// The description an export writes and converts into: the host's stated fields, the rule for
// the others.
VIDEO_FFMPEG_EXPORT ColorDescription_t OutputColorDescription(VideoMetadataIntf_t const& output);

// What a picture of this height and FFmpeg pixel format holds: its stated fields, the rule for
// the others.
VIDEO_FFMPEG_EXPORT ColorDescription_t CompleteColorDescription(ColorDescription_t stated, unsigned int height,
                                                                int pixelFormat);

// True for the PQ and HLG transfers, which need tone mapping to be shown as SDR.
VIDEO_FFMPEG_EXPORT bool IsHdr(ColorDescription_t const& color);

// Each field by FFmpeg's name ("bt709", "smpte170m", "tv"), "unknown" where unspecified.
struct ColorNames_t {
    std::string primaries, transfer, matrix, range;
};
VIDEO_FFMPEG_EXPORT ColorNames_t ColorDescriptionNames(ColorDescription_t const& color);
// "bt709/bt709/bt709/tv": primaries, transfer, matrix and range.
VIDEO_FFMPEG_EXPORT std::string ColorDescriptionText(ColorDescription_t const& color);

}  // namespace video::ffmpeg
