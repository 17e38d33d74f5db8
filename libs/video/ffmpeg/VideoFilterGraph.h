// Fits decoded pictures into the output size without distorting them: scaled as large as they
// fit and centred on a black canvas (letterbox or pillarbox), converted to the output's pixel
// format. The host builds one per output and places it in its video pipeline.
//
// When input and output agree in size and pixel format no graph is built and samples pass
// through untouched; a same-size input of another format is converted with "scale=W:H". Each
// frame's own size and format are checked in pass-through, and hardware frames are refused.
#pragma once

#include <memory>
#include <string>

#include "video/Metadata.h"
#include "video/ffmpeg/Export.h"
#include "video/ffmpeg/FilterGraph.h"

namespace video::ffmpeg {

class VIDEO_FFMPEG_EXPORT VideoFilterGraph_t : public FilterGraphTransform_t {
public:
    // Throws FfmpegErrorException_t or VideoExportException_t when the graph cannot be built.
    VideoFilterGraph_t(std::unique_ptr<VideoMetadataIntf_t> input,
                       std::unique_ptr<VideoMetadataIntf_t> output);
    ~VideoFilterGraph_t() override;

    void ProcessSample(std::shared_ptr<MediaSampleIntf_t> const& sample) override;

    bool PassThrough() const { return source_ == nullptr; }

    // The filter description for an input of inW x inH shown in an outW x outH picture.
    static std::string FilterDescription(unsigned int inW, unsigned int inH, unsigned int outW,
                                         unsigned int outH);

private:
    void BuildGraph();
    void PassOn(std::shared_ptr<MediaSampleIntf_t> const& sample);
    void Filter(Frame_t& frame);

    std::unique_ptr<VideoMetadataIntf_t> input_;
    std::unique_ptr<VideoMetadataIntf_t> output_;
};

}  // namespace video::ffmpeg
