#include "video/ffmpeg/StreamReaderStrategy.h"

namespace video::ffmpeg {

DxvaStreamReaderStrategy_t::DxvaStreamReaderStrategy_t(ATL::CComPtr<IDirect3DDevice9Ex> device,
                                                       std::shared_ptr<Demuxer_t> demuxer)
    : DemuxerStreamReaderStrategy_t(std::move(demuxer), Kind_t::Video), device_(std::move(device)) {}

DxvaStreamReaderStrategy_t::~DxvaStreamReaderStrategy_t() = default;

std::unique_ptr<DecodingStrategyIntf_t> DxvaStreamReaderStrategy_t::StreamDecoder() {
    return Decoder([this]() -> std::unique_ptr<DecodingStrategyIntf_t> {
        CodecContextPtr context = NewCodecContext();  // prepares the time base when needed
        // The decoder gets a reference of its own for its set-up; the strategy keeps its own.
        return std::make_unique<DXVAVideoDecodingStrategy_t>(device_, std::move(context), TimeBase());
    });
}

}  // namespace video::ffmpeg
