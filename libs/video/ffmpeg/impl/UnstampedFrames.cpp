/*
 * Replaces guessed decoding times that would step back within a video stream. Mend compares each
 * packet with the one read before it in its stream, so it must see packets in reading order, with
 * Restart after every move.
 */
#include "video/ffmpeg/impl/UnstampedFrames.h"

#include <string_view>

#include "video/ffmpeg/EncodedPacket.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace video::ffmpeg {

UnstampedFrames_t::UnstampedFrames_t(AVFormatContext const& context) : streams_(context.nb_streams) {
    // Ogg stamps by pages, which its own landings look after.
    bool const mayBreak = context.iformat && (context.iformat->flags & AVFMT_TS_DISCONT) &&
                          std::string_view(context.iformat->name) != "ogg";
    // For other formats the loop never runs, so video stays false and Mend leaves every packet
    // alone.
    for (unsigned i = 0; i < context.nb_streams && mayBreak; ++i) {
        streams_[i].video = context.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        streams_[i].timeBase = context.streams[i]->time_base;
    }
}

void UnstampedFrames_t::Restart() {
    for (Stream_t& stream : streams_) stream.next = stream.last = INT64_MIN;
}

void UnstampedFrames_t::Mend(EncodedPacket_t& read) {
    AVPacket& packet = *read.EncodedPacket();
    if (packet.stream_index < 0 || static_cast<std::size_t>(packet.stream_index) >= streams_.size()) return;
    Stream_t& stream = streams_[static_cast<std::size_t>(packet.stream_index)];
    if (!stream.video || packet.dts == AV_NOPTS_VALUE) return;
    bool const guessed = packet.pts == AV_NOPTS_VALUE && packet.pos < 0;
    // With last 9000 and a duration of 3600, next is 12600: a guessed 5400 becomes 12600.
    if (guessed && stream.last != INT64_MIN && packet.dts <= stream.last) {
        packet.dts = stream.next;
        read.TimeStamp(static_cast<double>(packet.dts) * av_q2d(stream.timeBase));
    }
    // Stores the mended time, so consecutive guesses keep rising.
    stream.last = packet.dts;
    stream.next = packet.dts + (packet.duration > 0 ? packet.duration : 1);
}

}  // namespace video::ffmpeg
