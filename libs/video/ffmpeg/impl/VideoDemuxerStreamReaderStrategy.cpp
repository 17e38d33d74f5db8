/*
 * Supplies the video side of a demuxer-backed reader, pairing the stream's codec context with a
 * software decoder that gets the requested thread count.
 */
#include "video/ffmpeg/StreamReaderStrategy.h"

namespace video::ffmpeg {

VideoDemuxerStreamReaderStrategy_t::VideoDemuxerStreamReaderStrategy_t(std::shared_ptr<Demuxer_t> demuxer,
                                                                       int decoderThreads)
    : DemuxerStreamReaderStrategy_t(std::move(demuxer), Kind_t::Video), decoderThreads_(decoderThreads) {}

VideoDemuxerStreamReaderStrategy_t::~VideoDemuxerStreamReaderStrategy_t() = default;

std::unique_ptr<DecodingStrategyIntf_t> VideoDemuxerStreamReaderStrategy_t::StreamDecoder() {
    return Decoder([this]() -> std::unique_ptr<DecodingStrategyIntf_t> {
        // Kept as a separate statement: as an argument below, it could be evaluated after
        // TimeBase().
        CodecContextPtr context = NewCodecContext();  // prepares the time base when needed
        return std::make_unique<SoftwareVideoDecodingStrategy_t>(std::move(context), TimeBase(), decoderThreads_);
    });
}

}  // namespace video::ffmpeg
