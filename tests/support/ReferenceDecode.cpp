/*
 * Opens a media file with plain FFmpeg calls and passes the decoded frames of one stream to a
 * callback. DecodeStream gets its input from OpenInput, feeds the chosen stream's packets to a
 * decoder, empties the decoder after each packet, and drains it at the end of the file.
 */
#include "support/ReferenceDecode.h"

#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "video/ffmpeg/impl/FfmpegPtr.h"

namespace vff::test {

InputPtr OpenInput(std::string const& path) {
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) throw std::runtime_error("cannot open " + path);
    // Owned from here on, so the throw below still closes the file.
    InputPtr input(context);
    if (avformat_find_stream_info(context, nullptr) < 0) throw std::runtime_error("no stream info in " + path);
    return input;
}

void DecodeStream(std::string const& path, AVMediaType type,
                  std::function<bool(AVFrame& frame, AVStream const& stream)> const& take) {
    InputPtr input = OpenInput(path);
    AVCodec const* codec = nullptr;
    int const index = av_find_best_stream(input.get(), type, -1, -1, &codec, 0);
    if (index < 0) throw std::runtime_error("no stream of that type in " + path);
    AVStream const& stream = *input->streams[index];
    video::ffmpeg::CodecContextPtr decoder(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(decoder.get(), stream.codecpar);
    decoder->pkt_timebase = stream.time_base;
    if (type == AVMEDIA_TYPE_AUDIO && decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        // The count is read first because the uninit clears it.
        int const channels = decoder->ch_layout.nb_channels;
        av_channel_layout_uninit(&decoder->ch_layout);
        av_channel_layout_default(&decoder->ch_layout, channels);
    }
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) throw std::runtime_error("cannot decode " + path);
    video::ffmpeg::PacketPtr packet(av_packet_alloc());
    video::ffmpeg::FramePtr frame(av_frame_alloc());
    auto receive = [&] {
        while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            bool const more = take(*frame, stream);
            // The frame is reused, so `take` must make its own reference to keep the data after it
            // returns.
            av_frame_unref(frame.get());
            if (!more) return false;
        }
        return true;
    };
    bool more = true;
    while (more && av_read_frame(input.get(), packet.get()) >= 0) {
        // Packets of other streams, and those the decoder refuses, are skipped without ending the
        // loop.
        if (packet->stream_index == index && avcodec_send_packet(decoder.get(), packet.get()) >= 0) more = receive();
        av_packet_unref(packet.get());
    }
    if (!more) return;
    // A null packet starts the drain, which brings out frames the decoder still holds, such as
    // those delayed by reordering.
    avcodec_send_packet(decoder.get(), nullptr);
    receive();
}

}  // namespace vff::test
