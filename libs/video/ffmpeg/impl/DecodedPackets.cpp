#include "video/ffmpeg/impl/DecodedPackets.h"

#include <algorithm>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

namespace video::ffmpeg {
namespace {

// About 20 s of AAC at 48 kHz, some 100 KB: a reader moved back further than that without a
// seek of its own decodes the oldest packets again. The library's clip readers are never moved
// back under their feet (the demuxer resumes them after their last packet), so this serves
// readers that follow another's seek.
constexpr std::size_t kRemembered = 1024;
// The digest reads this many bytes at each end of the payload: with the size, position and
// time, enough to tell two packets apart, and cheap for large PCM packets.
constexpr int kDigestEnd = 256;

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

std::uint64_t Digest(std::uint8_t const* data, int size) {
    std::uint64_t hash = kFnvOffset;
    auto add = [&hash](std::uint8_t const* from, int count) {
        for (int i = 0; i < count; ++i) hash = (hash ^ from[i]) * kFnvPrime;
    };
    if (!data || size <= 0) return hash;
    int const head = std::min(size, kDigestEnd);
    add(data, head);
    int const tail = std::min(size - head, kDigestEnd);
    add(data + size - tail, tail);
    return hash;
}

}  // namespace

std::size_t DecodedPackets_t::Hash_t::operator()(Identity_t const& identity) const {
    std::uint64_t hash = identity.digest;
    for (std::uint64_t part : {static_cast<std::uint64_t>(identity.pos), static_cast<std::uint64_t>(identity.dts),
                               static_cast<std::uint64_t>(identity.size)})
        hash = (hash ^ part) * kFnvPrime;
    return static_cast<std::size_t>(hash);
}

bool DecodedPackets_t::Again(AVPacket const& packet) {
    std::int64_t const time = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
    // Without a place or a time, equal payloads (silence) are all a packet has: it is new.
    if (packet.pos < 0 && time == AV_NOPTS_VALUE) return false;
    Identity_t const identity{packet.pos, time, packet.size, Digest(packet.data, packet.size)};
    if (!known_.insert(identity).second) return true;
    order_.push_back(identity);
    if (order_.size() > kRemembered) {
        known_.erase(order_.front());
        order_.pop_front();
    }
    return false;
}

void DecodedPackets_t::Clear() {
    known_.clear();
    order_.clear();
}

}  // namespace video::ffmpeg
