/*
 * Gives an audio stream its decoder. The codec context is built in a statement of its own, because
 * TimeBase() must be read after it and C++ fixes no order between the arguments of one call.
 */
#include "video/ffmpeg/StreamReaderStrategy.h"

namespace video::ffmpeg {

AudioDemuxerStreamReaderStrategy_t::AudioDemuxerStreamReaderStrategy_t(std::shared_ptr<Demuxer_t> const& demuxer)
    : DemuxerStreamReaderStrategy_t(demuxer, Kind_t::Audio) {}

AudioDemuxerStreamReaderStrategy_t::~AudioDemuxerStreamReaderStrategy_t() = default;

std::unique_ptr<DecodingStrategyIntf_t> AudioDemuxerStreamReaderStrategy_t::StreamDecoder() {
    return Decoder([this]() -> std::unique_ptr<DecodingStrategyIntf_t> {
        CodecContextPtr context = NewCodecContext();  // prepares the time base when needed
        return std::make_unique<AudioDecodingStrategy_t>(std::move(context), TimeBase(), FirstStamp());
    });
}

}  // namespace video::ffmpeg
