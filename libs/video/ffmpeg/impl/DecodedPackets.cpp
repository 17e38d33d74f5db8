#include "video/ffmpeg/impl/DecodedPackets.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

namespace video::ffmpeg {
namespace {

// About 20 s of AAC at 48 kHz, some 60 KB: a reader moved back further than that without a
// seek of its own decodes the oldest packets again. The library's clip readers are never moved
// back under their feet (the demuxer resumes them after their last packet), so this serves
// readers that follow another's seek.
constexpr std::size_t kRemembered = 1024;

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

}  // namespace

std::size_t DecodedPackets_t::Hash_t::operator()(Identity_t const& identity) const {
    std::uint64_t hash = kFnvOffset;
    for (std::uint64_t part : {static_cast<std::uint64_t>(identity.pos), static_cast<std::uint64_t>(identity.dts),
                               static_cast<std::uint64_t>(identity.size)})
        hash = (hash ^ part) * kFnvPrime;
    return static_cast<std::size_t>(hash);
}

bool DecodedPackets_t::Again(AVPacket const& packet) {
    std::int64_t const time = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
    // Without a time, packets of one size may share their byte position too (the frames of a
    // Matroska lace share the block's): such a packet is new.
    if (time == AV_NOPTS_VALUE) return false;
    Identity_t const identity{packet.pos, time, packet.size};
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
