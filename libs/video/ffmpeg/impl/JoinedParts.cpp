#include "video/ffmpeg/impl/JoinedParts.h"

#include <algorithm>
#include <limits>

extern "C" {
#include <libavformat/avformat.h>
}

#include "video/ffmpeg/EncodedPacket.h"
#include "video/ffmpeg/FfmpegOwners.h"
#include "video/ffmpeg/impl/TimeLineJoiner.h"

namespace video::ffmpeg {
namespace {

// Byte positions sampled over the file (one more sits near its end).
constexpr std::int64_t kSamples = 64;
// How far before a stretch whose time goes back its reading through a joiner starts.
constexpr std::int64_t kLeadIn = 1 << 20;
// A sample reads at most this many packets looking for one of its stream.
constexpr int kMaxSamplePackets = 4096;
// The search for a key frame halves its byte range down to this, then reads on packet by packet.
constexpr std::int64_t kNarrowEnough = 64 * 1024;
// The joiner's own threshold for a time that goes back.
constexpr std::int64_t kStepBack = AV_TIME_BASE / 10;
// Packets a search for a key frame reads on at most.
constexpr int kMaxScanPackets = 100000;

struct Sample_t {
    std::int64_t at;   // the byte position sampled
    std::int64_t pos;  // the position of the packet found there
    std::int64_t dts;  // its decoding time (AV_TIME_BASE units)
};

struct Break_t {
    std::int64_t pos;    // of the packet the joiner broke the time line at
    std::int64_t shift;  // what the break added to the offset
    std::int64_t dts;    // that packet's own decoding time (AV_TIME_BASE units)
};

std::int64_t Microseconds(std::int64_t ticks, AVStream const& stream) {
    return av_rescale_q(ticks, stream.time_base, AV_TIME_BASE_Q);
}

bool SeekToByte(AVFormatContext& context, std::int64_t pos) {
    return av_seek_frame(&context, -1, pos, AVSEEK_FLAG_BYTE) >= 0;
}

// The first packet of `stream` with a decoding time and a position, read from byte `at` on.
std::optional<Sample_t> SampleAt(AVFormatContext& context, int stream, std::int64_t at, AVPacket& packet) {
    if (!SeekToByte(context, at)) return std::nullopt;
    for (int i = 0; i < kMaxSamplePackets && av_read_frame(&context, &packet) >= 0; ++i) {
        std::optional<Sample_t> sample;
        if (packet.stream_index == stream && packet.dts != AV_NOPTS_VALUE && packet.pos >= 0)
            sample = Sample_t{at, packet.pos, Microseconds(packet.dts, *context.streams[stream])};
        av_packet_unref(&packet);
        if (sample) return sample;
    }
    return std::nullopt;
}

// Reads from byte `from` through the first packet at or after byte `until` with a joiner of its
// own; appends the breaks it meets at or after byte `after` and past the last one appended.
void FindBreaks(AVFormatContext& context, std::int64_t from, std::int64_t after, std::int64_t until,
                std::vector<Break_t>& breaks) {
    if (!SeekToByte(context, from)) return;
    TimeLineJoiner_t joiner(context);
    for (;;) {
        int result = 0;
        auto packet = EncodedPacket_t::Read(&context, result);
        if (result < 0) return;
        AVPacket const& raw = *packet->EncodedPacket();
        std::int64_t const pos = raw.pos;
        std::int64_t const dts =
            raw.dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : Microseconds(raw.dts, *context.streams[raw.stream_index]);
        std::int64_t const before = joiner.Offset();
        joiner.Join(context, *packet);
        bool const fresh = breaks.empty() || pos > breaks.back().pos;
        if (joiner.Offset() != before && pos >= after && fresh) breaks.push_back({pos, joiner.Offset() - before, dts});
        if (pos >= until) return;
    }
}

// The last key frame of `stream` shown at or before `target`, read from byte `from` on until a
// picture of the stream shows after it or a packet lies at or past byte `to`.
std::optional<std::int64_t> LastKeyFrame(AVFormatContext& context, int stream, std::int64_t target,
                                         std::int64_t from, std::int64_t to, AVPacket& packet) {
    if (!SeekToByte(context, from)) return std::nullopt;
    std::optional<std::int64_t> keyFrame;
    for (int i = 0; i < kMaxScanPackets && av_read_frame(&context, &packet) >= 0; ++i) {
        bool const beyond = packet.pos >= to;
        bool const mine = !beyond && packet.stream_index == stream && packet.dts != AV_NOPTS_VALUE;
        std::int64_t const shown = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
        bool const past = mine && Microseconds(shown, *context.streams[stream]) > target;
        if (mine && !past && (packet.flags & AV_PKT_FLAG_KEY) && packet.pos >= 0) keyFrame = packet.pos;
        av_packet_unref(&packet);
        if (beyond || past) break;
    }
    return keyFrame;
}

}  // namespace

bool JoinedParts_t::Applies(AVFormatContext const& context) {
    int const flags = context.iformat ? context.iformat->flags : 0;
    return (flags & AVFMT_TS_DISCONT) && !(flags & AVFMT_NO_BYTE_SEEK) && context.pb &&
           (context.pb->seekable & AVIO_SEEKABLE_NORMAL) && avio_size(context.pb) > 0;
}

JoinedParts_t::JoinedParts_t(AVFormatContext& context, int stream) {
    parts_.push_back({0, 0, std::numeric_limits<std::int64_t>::min()});
    if (stream < 0 || static_cast<unsigned>(stream) >= context.nb_streams || !Applies(context)) return;
    std::int64_t const size = avio_size(context.pb);
    PacketPtr packet(av_packet_alloc());
    if (!packet) return;
    std::vector<Sample_t> samples;
    for (std::int64_t i = 0; i <= kSamples; ++i) {
        std::int64_t const at = i < kSamples ? size * i / kSamples : size - size / (2 * kSamples);
        std::optional<Sample_t> sample = SampleAt(context, stream, at, *packet);
        // Samples close together in a small file find the same packet.
        if (sample && (samples.empty() || sample->pos > samples.back().pos)) samples.push_back(*sample);
    }
    std::vector<Break_t> breaks;
    for (std::size_t j = 0; j + 1 < samples.size(); ++j) {
        if (samples[j + 1].dts + kStepBack >= samples[j].dts) continue;
        FindBreaks(context, std::max<std::int64_t>(0, samples[j].at - kLeadIn), samples[j].at, samples[j + 1].pos,
                   breaks);
    }
    std::int64_t offset = 0;
    for (Break_t const& found : breaks) {
        offset += found.shift;
        std::int64_t const start = found.dts == AV_NOPTS_VALUE ? parts_.back().start : found.dts + offset;
        parts_.push_back({found.pos, offset, start});
    }
}

JoinedParts_t::Part_t const& JoinedParts_t::PartAt(std::int64_t time) const {
    std::size_t found = 0;
    for (std::size_t i = 1; i < parts_.size(); ++i)
        if (parts_[i].start <= time) found = i;
    return parts_[found];
}

JoinedParts_t::Part_t const& JoinedParts_t::PartHolding(std::int64_t pos) const {
    std::size_t found = 0;
    for (std::size_t i = 1; i < parts_.size(); ++i)
        if (parts_[i].pos <= pos) found = i;
    return parts_[found];
}

std::int64_t JoinedParts_t::EndOf(Part_t const& part) const {
    for (Part_t const& next : parts_)
        if (next.pos > part.pos) return next.pos;
    return std::numeric_limits<std::int64_t>::max();
}

// The byte range is halved by samples until it is small, keeping the half whose packet at its
// start lies a while (`back`) before the target; read on from there, the key frame is the last
// one shown at or before the target. Without one in that while, the while doubles, as far back
// as the part's first byte.
std::optional<std::int64_t> JoinedParts_t::KeyFrameBefore(AVFormatContext& context, int stream, std::int64_t target,
                                                          std::int64_t from, std::int64_t to) {
    PacketPtr packet(av_packet_alloc());
    if (!packet || stream < 0 || static_cast<unsigned>(stream) >= context.nb_streams) return std::nullopt;
    to = std::min(to, avio_size(context.pb));
    for (std::int64_t back = AV_TIME_BASE; back <= 16 * AV_TIME_BASE; back *= 2) {
        std::int64_t low = from, high = to;
        while (high - low > kNarrowEnough) {
            std::int64_t const middle = low + (high - low) / 2;
            std::optional<Sample_t> sample = SampleAt(context, stream, middle, *packet);
            if (sample && sample->pos < to && sample->dts <= target - back) low = middle;
            else high = middle;
        }
        if (auto keyFrame = LastKeyFrame(context, stream, target, low, to, *packet)) return keyFrame;
        if (low == from) break;
    }
    return std::nullopt;
}

}  // namespace video::ffmpeg
