// The colour description of an export: decided from the host's output description (its stated
// fields) and the size rule for the rest, and written by the encoder into the video stream.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "export/ExportTestUtil.h"
#include "support/TestMedia.h"
#include "video/VideoException.h"
#include "video/ffmpeg/ColorDescription.h"
#include "video/ffmpeg/OutputFileConfiguration.h"
#include "video/ffmpeg/VideoEncodingStrategy.h"

namespace {

using namespace video;
using video::ffmpeg::ColorDescriptionText;
using video::ffmpeg::OutputColorDescription;

// Starts from the shared 25 fps description and replaces its format and colour. The rows that
// leave color out test what the size and the format decide by themselves.
VideoInfo_t Described(unsigned int width, unsigned int height, VideoFormat_t format, ColorDescription_t color = {}) {
    VideoInfo_t info = vff::test::VideoInfo(int(width), int(height), {1, 25}, {25, 1});
    info.format = format;
    info.color = color;
    return info;
}

TEST(ColourDescription, DecidedByTheHostAndOtherwiseByTheSize) {
    // States primaries and matrix but no transfer. In the 1280x720 row the transfer is therefore
    // filled in as bt709, between two smpte170m fields.
    ColorDescription_t const hostSaysBt601{ColorPrimaries_t::SMPTE170M, ColorTransfer_t::Unspecified,
                                           ColorMatrix_t::SMPTE170M, ColorRange_t::Unspecified};
    // States the range only. The result keeps the three bt709 fields of the HD size and changes tv
    // to pc.
    ColorDescription_t const hostSaysFullRange{ColorPrimaries_t::Unspecified, ColorTransfer_t::Unspecified,
                                               ColorMatrix_t::Unspecified, ColorRange_t::Full};
    // The expected text reads primaries/transfer/matrix/range. Sizes sit close to the limits: 720
    // lines give bt709 and 718 give smpte170m, while 576 lines differ from 480 in the primaries
    // alone.
    struct {
        char const* name;
        VideoInfo_t output;
        char const* expected;
    } const rows[] = {
        {"HD", Described(1280, 720, VideoFormat_t::YUV420P), "bt709/bt709/bt709/tv"},
        {"full HD", Described(1920, 1080, VideoFormat_t::YUV420P), "bt709/bt709/bt709/tv"},
        {"just below HD", Described(1280, 718, VideoFormat_t::YUV420P), "smpte170m/smpte170m/smpte170m/tv"},
        {"525 lines", Described(720, 480, VideoFormat_t::YUV420P), "smpte170m/smpte170m/smpte170m/tv"},
        {"625 lines", Described(720, 576, VideoFormat_t::YUV420P), "bt470bg/smpte170m/smpte170m/tv"},
        {"full-range format", Described(640, 360, VideoFormat_t::YUVJ420P), "smpte170m/smpte170m/smpte170m/pc"},
        {"RGB", Described(1280, 720, VideoFormat_t::BGRA), "bt709/bt709/gbr/pc"},
        {"host says BT.601 in HD", Described(1280, 720, VideoFormat_t::YUV420P, hostSaysBt601),
         "smpte170m/bt709/smpte170m/tv"},
        {"host says full range", Described(1280, 720, VideoFormat_t::YUV420P, hostSaysFullRange),
         "bt709/bt709/bt709/pc"},
    };
    // All rows share one expectation, so the row's name is what identifies a failure.
    for (auto const& row : rows)
        EXPECT_EQ(ColorDescriptionText(OutputColorDescription(VideoMetadata_t(row.output))), row.expected) << row.name;
}

TEST(ColourDescription, EncoderWritesItIntoTheStreamAndRefusesHdr) {
    std::string const dir = vff::test::OutputDir("ColourDescription.EncoderWritesItIntoTheStreamAndRefusesHdr");
    // At 1280x720 the size rule would give bt709, so BT470BG in the stream can only come from the
    // host's description.
    ColorDescription_t const stated{ColorPrimaries_t::BT470BG, ColorTransfer_t::Unspecified, ColorMatrix_t::BT470BG,
                                    ColorRange_t::Unspecified};
    VideoInfo_t const info = Described(1280, 720, VideoFormat_t::YUV420P, stated);
    auto output = video::ffmpeg::OpenOutput(*vff::test::Output(dir + "/out.mp4", info, {}));
    video::ffmpeg::VideoEncodingStrategy_t encoder(output, VideoMetadata_t(info), Quality_t::High);
    // The parameters are read straight after construction, with no frame encoded: the constructor
    // alone has to fill them in.
    AVCodecParameters const& codec = *output->FormatContext().streams[encoder.StreamIndex()]->codecpar;
    EXPECT_EQ(codec.color_primaries, AVCOL_PRI_BT470BG);
    EXPECT_EQ(codec.color_trc, AVCOL_TRC_BT709);
    EXPECT_EQ(codec.color_space, AVCOL_SPC_BT470BG);
    EXPECT_EQ(codec.color_range, AVCOL_RANGE_MPEG);

    // Everything but the transfer stays as in the accepted case, so the refusal can only be due to
    // PQ.
    VideoInfo_t hdr = info;
    hdr.color.transfer = ColorTransfer_t::PQ;
    auto second = video::ffmpeg::OpenOutput(*vff::test::Output(dir + "/hdr.mp4", hdr, {}));
    // The refusal is expected from the constructor, before a frame could be handed over.
    EXPECT_THROW(video::ffmpeg::VideoEncodingStrategy_t(second, VideoMetadata_t(hdr), Quality_t::High),
                 VideoExportException_t);
}

}  // namespace
