// Fits decoded pictures into the output size without distorting them: scaled as large as they
// fit and centred on a black canvas (letterbox or pillarbox), converted to the output's pixel
// format. The host builds one per output and places it in its video pipeline.
//
// Pictures are placed by what they show: stored size times sample aspect ratio, turned upright by
// the description's Rotation() (flipped left to right first where it is Mirrored(); a turn that
// is not a multiple of 90 degrees is not applied, with a warning), delivered with square pixels
// at exactly the output size (a size that cannot be delivered is refused at construction, naming
// it). A source with alpha is composited over black for an output without alpha.
//
// When input and output agree in size and pixel format (square, unturned pixels) no graph is built
// and samples pass through untouched. The graph follows the frames: a frame whose size or pixel
// format differs from what the graph was built for (a resolution switch in mid-stream) rebuilds it
// for that frame, and a frame that cannot be converted throws VideoExportException_t naming the
// stream and the format. An input description without a pixel format waits for the first frame.
// Hardware frames are refused.
//
// Colours: every picture is converted into the output's colour description (ColorDescription.h),
// read by its own tags (or, where they are silent, by its size), and tagged with it; pass-through
// needs the pictures to agree with the output in matrix and range too. HDR (PQ, HLG) input is
// refused with VideoExportException_t.
#pragma once

#include <memory>
#include <string>

#include "video/Metadata.h"
#include "video/ffmpeg/Export.h"
#include "video/ffmpeg/FilterGraph.h"

struct AVFrame;

namespace video::ffmpeg {

class VIDEO_FFMPEG_EXPORT VideoFilterGraph_t : public FilterGraphTransform_t {
public:
    // Throws FfmpegErrorException_t or VideoExportException_t when the graph cannot be built.
    VideoFilterGraph_t(std::unique_ptr<VideoMetadataIntf_t> input,
                       std::unique_ptr<VideoMetadataIntf_t> output);
    ~VideoFilterGraph_t() override;

    void ProcessSample(std::shared_ptr<MediaSampleIntf_t> const& sample) override;

    // True while samples pass through untouched (never before the first shape is known).
    bool PassThrough() const { return configured_ && source_ == nullptr; }

    // The filter description for an input of inW x inH shown in an outW x outH picture.
    static std::string FilterDescription(unsigned int inW, unsigned int inH, unsigned int outW,
                                         unsigned int outH);

private:
    // The picture shape the graph is built for, as seen on a frame or in the input description.
    struct Shape_t {
        int width = 0, height = 0, format = -1;  // AVPixelFormat
        Rational_t sampleAspect{1, 1};
        friend bool operator==(Shape_t const&, Shape_t const&) = default;
    };
    static Shape_t DescribedShape(VideoMetadataIntf_t const& input);
    Shape_t FrameShape(AVFrame const& frame) const;
    // Builds the graph (or chooses pass-through) for pictures of `shape` holding `color` (a
    // complete description).
    void Configure(Shape_t const& shape, ColorDescription_t const& color);
    void RefuseUndeliverableCanvas() const;
    void RefuseUnconvertible(Shape_t const& shape) const;
    void CheckDelivered() const;
    std::string InputName(Shape_t const& shape) const;
    // Rebuilds the graph when the frame is not what it was built for; false when the frame
    // cannot be taken (logged).
    bool Follow(AVFrame const& frame);
    void BuildGraph();
    void Filter(Frame_t& frame);
    // Colours: the "scale" options that convert into the output's, and whether pictures of
    // `input` (a complete description) already hold them.
    std::string ColorOptions() const;
    bool ColorsAgree(ColorDescription_t const& input) const;

    std::unique_ptr<VideoMetadataIntf_t> input_;
    std::unique_ptr<VideoMetadataIntf_t> output_;
    Shape_t shape_;          // what the graph (or pass-through) was set up for
    bool configured_ = false;  // false until a shape is known
    ColorDescription_t outputColor_;  // decided once, from the output description
    bool colorsAgree_ = false;        // the configured pictures hold the output's colours
};

}  // namespace video::ffmpeg
