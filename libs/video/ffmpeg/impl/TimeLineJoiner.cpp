#include "video/ffmpeg/impl/TimeLineJoiner.h"

#include <algorithm>
#include <string_view>

extern "C" {
#include <libavformat/avformat.h>
}

#include "video/ffmpeg/EncodedPacket.h"
#include "video/ffmpeg/impl/JoinedParts.h"

namespace video::ffmpeg {
namespace {

// The ffmpeg CLI's thresholds (its -dts_delta_threshold default, and a tenth of a second back).
constexpr std::int64_t kMaxJump = 10 * AV_TIME_BASE;
constexpr std::int64_t kMaxStepBack = AV_TIME_BASE / 10;

std::int64_t ToMicroseconds(std::int64_t ticks, AVRational timeBase) {
    return ticks == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(ticks, timeBase, AV_TIME_BASE_Q);
}

bool Joinable(AVStream const& stream) {
    AVMediaType const type = stream.codecpar ? stream.codecpar->codec_type : AVMEDIA_TYPE_UNKNOWN;
    return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO;
}

// Whether the packet holds no samples: a chained Ogg whose links share a serial number (a file
// joined to itself) hands the next link's header packets on as FLAC data, stamped and with the
// last frame's duration guessed for them. They decode to nothing, and the CLI's predictions,
// which follow the decoded samples, do not move for them: neither do the joiner's. (A FLAC frame
// begins with its 14-bit sync code.)
bool HoldsNoSamples(AVStream const& stream, AVPacket const& packet) {
    if (stream.codecpar->codec_id != AV_CODEC_ID_FLAC) return false;
    return packet.size < 2 || packet.data[0] != 0xFF || (packet.data[1] & 0xFE) != 0xF8;
}

// The most samples a Vorbis packet decodes to: half its long block (a long block after a long
// one), whose size the identification header gives as a power of two in the high nibble of its
// byte 28. Zero when the stream's headers do not show it.
std::int64_t VorbisMostSamples(AVCodecParameters const& codec) {
    constexpr std::string_view kIdentification("\x01vorbis", 7);
    constexpr std::size_t kBlockSizes = 28;
    if (codec.codec_id != AV_CODEC_ID_VORBIS || !codec.extradata) return 0;
    std::string_view const headers(reinterpret_cast<char const*>(codec.extradata),
                                   static_cast<std::size_t>(codec.extradata_size));
    std::size_t const at = headers.find(kIdentification);
    if (at == std::string_view::npos || at + kBlockSizes >= headers.size()) return 0;
    int const exponent = static_cast<unsigned char>(headers[at + kBlockSizes]) >> 4;
    return exponent >= 6 && exponent <= 13 ? (std::int64_t{1} << exponent) / 2 : 0;
}

// The packet's duration, or (for video that gives none) one frame at the stream's rate. The
// last packet of an Ogg stream's last page gets the rest of the page's granule as its duration:
// after a page lost to damage, whose samples the stamps no longer count, that rest holds the
// lost page's time, which no decoder gives (the CLI's predictions follow the decoded samples,
// and it joins the next link right after them). A Vorbis packet counts at most what it decodes.
std::int64_t DurationOf(AVStream const& stream, AVPacket const& packet) {
    if (packet.duration > 0) {
        std::int64_t duration = packet.duration;
        std::int64_t const most = VorbisMostSamples(*stream.codecpar);
        if (most > 0 && stream.codecpar->sample_rate > 0)
            duration = std::min(duration, av_rescale(most, stream.time_base.den,
                                                     std::int64_t{stream.codecpar->sample_rate} * stream.time_base.num));
        return ToMicroseconds(duration, stream.time_base);
    }
    AVRational const rate = stream.avg_frame_rate.num > 0 ? stream.avg_frame_rate : stream.r_frame_rate;
    if (stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO && rate.num > 0 && rate.den > 0)
        return av_rescale_q(1, av_inv_q(rate), AV_TIME_BASE_Q);
    return 0;
}

// Moves the packet's stamps by `ticks` of its stream's time base.
void ShiftTicks(AVStream const& stream, EncodedPacket_t& packet, std::int64_t ticks) {
    AVPacket& raw = *packet.EncodedPacket();
    if (raw.pts != AV_NOPTS_VALUE) raw.pts += ticks;
    if (raw.dts != AV_NOPTS_VALUE) raw.dts += ticks;
    if (packet.HasTimeStamp()) packet.TimeStamp(packet.TimeStamp() + static_cast<double>(ticks) * av_q2d(stream.time_base));
}

void Shift(AVStream const& stream, EncodedPacket_t& packet, std::int64_t microseconds) {
    if (microseconds != 0) ShiftTicks(stream, packet, av_rescale_q(microseconds, AV_TIME_BASE_Q, stream.time_base));
}

}  // namespace

TimeLineJoiner_t::TimeLineJoiner_t(AVFormatContext const& context)
    : enabled_(context.iformat && (context.iformat->flags & AVFMT_TS_DISCONT)),
      streams_(context.nb_streams, Stream_t{AV_NOPTS_VALUE, AV_NOPTS_VALUE, false}) {}

void TimeLineJoiner_t::Join(AVFormatContext const& context, EncodedPacket_t& packet) {
    if (!enabled_) return;
    AVPacket const& raw = *packet.EncodedPacket();
    if (raw.stream_index < 0 || static_cast<std::size_t>(raw.stream_index) >= streams_.size()) return;
    AVStream const& stream = *context.streams[raw.stream_index];
    if (!Joinable(stream)) return;
    auto const moved = raw.pos >= 0 ? moved_.find({raw.stream_index, raw.pos}) : moved_.end();
    std::int64_t const movedTicks = moved != moved_.end() ? moved->second : 0;
    if (anchor_ && anchor_->stream == raw.stream_index && anchor_->pos == raw.pos && raw.dts != AV_NOPTS_VALUE) {
        // The anchor's time on the joined line includes the packet's own move, if it had one.
        offset_ = ToMicroseconds(anchor_->dts, stream.time_base) -
                  ToMicroseconds(raw.dts + movedTicks, stream.time_base);
        anchor_.reset();
        // The packets read before it (a move lands a little earlier) went by the old offset: the
        // predictions they left would take the new one for a break.
        std::fill(streams_.begin(), streams_.end(), Stream_t{AV_NOPTS_VALUE, AV_NOPTS_VALUE, false});
    }
    Shift(stream, packet, offset_);
    Stream_t& state = streams_[static_cast<std::size_t>(raw.stream_index)];
    std::int64_t dts = ToMicroseconds(raw.dts, stream.time_base);
    if (dts != AV_NOPTS_VALUE && state.nextDts != AV_NOPTS_VALUE) {
        std::int64_t const delta = dts - state.nextDts;
        bool const jumped = delta < -kMaxJump || delta > kMaxJump;
        bool const wentBack = state.reached != AV_NOPTS_VALUE && dts + kMaxStepBack < state.reached;
        if (jumped || wentBack) {
            std::int64_t shift = -delta;
            if (parts_ && raw.pos >= 0) {
                std::int64_t const known = parts_->PartHolding(raw.pos).offset;
                if (known != offset_) shift = known - offset_;
            }
            offset_ += shift;
            Shift(stream, packet, shift);
            for (Stream_t& other : streams_) other.overlapping = true;
        }
    }
    if (state.overlapping) Overtake(stream, state, packet);
    // Read again after a move, without the stream's history, a packet moved on before is moved
    // the same way, so that it keeps the time it was handed out with.
    else if (movedTicks != 0) ShiftTicks(stream, packet, movedTicks);
    if (!HoldsNoSamples(stream, raw)) Follow(state, ToMicroseconds(raw.dts, stream.time_base), DurationOf(stream, raw));
}

// The ffmpeg CLI keeps every block of audio that overlaps the previous part, and its output
// stamps a block that would start before the last one at that one's time (it keeps the decoding
// times rising). Such a packet is moved to one tick after the stream's latest decoding time,
// until the stream's own times pass that: its block lands where the CLI has it.
void TimeLineJoiner_t::Overtake(AVStream const& stream, Stream_t& state, EncodedPacket_t& packet) {
    AVPacket& raw = *packet.EncodedPacket();
    std::int64_t const dts = ToMicroseconds(raw.dts, stream.time_base);
    if (dts == AV_NOPTS_VALUE || state.reached == AV_NOPTS_VALUE || dts > state.reached) {
        state.overlapping = false;
        return;
    }
    if (stream.codecpar->codec_type != AVMEDIA_TYPE_AUDIO) return;
    std::int64_t const after = av_rescale_q_rnd(state.reached, AV_TIME_BASE_Q, stream.time_base,
                                                static_cast<AVRounding>(AV_ROUND_UP | AV_ROUND_PASS_MINMAX)) + 1;
    std::int64_t const ticks = after - raw.dts;
    ShiftTicks(stream, packet, ticks);
    if (raw.pos >= 0) moved_[{raw.stream_index, raw.pos}] = ticks;
}

void TimeLineJoiner_t::Follow(Stream_t& stream, std::int64_t dts, std::int64_t duration) {
    if (dts == AV_NOPTS_VALUE) return;
    stream.nextDts = dts + duration;
    stream.reached = std::max(stream.reached, dts);  // NOPTS is the smallest value
}

void TimeLineJoiner_t::Anchor(int stream, std::int64_t pos, std::int64_t dts) {
    if (enabled_ && pos >= 0 && dts != AV_NOPTS_VALUE) anchor_ = Anchor_t{stream, pos, dts};
}

void TimeLineJoiner_t::Restart() {
    offset_ = 0;
    anchor_.reset();
    std::fill(streams_.begin(), streams_.end(), Stream_t{AV_NOPTS_VALUE, AV_NOPTS_VALUE, false});
}

void TimeLineJoiner_t::Continue(std::int64_t offset) {
    Restart();
    if (enabled_) offset_ = offset;
}

}  // namespace video::ffmpeg
