// The packets an audio decoder has decoded since it was last flushed, each known by what makes
// it that packet: its byte position, decoding time and size. A packet that reaches the decoder
// again (a stream reader that follows another reader's seek back of the shared container) is
// told by these from a new one whose time steps back (files joined byte-wise whose audio
// overlaps at the join, stamps rounded to milliseconds); its time alone cannot tell them apart.
// The payload is not read here: its buffer goes back to the demuxer's pool and is filled again
// on the demuxer's thread, ordered by FFmpeg's reference count alone, which ThreadSanitizer
// cannot see (the demuxer reads payloads only where it reads them, under its lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_set>

struct AVPacket;

namespace video::ffmpeg {

class DecodedPackets_t {
public:
    // Whether the packet was decoded before; a new one is remembered from now on (the oldest
    // are forgotten beyond a bound). One without a time is always new.
    bool Again(AVPacket const& packet);
    void Clear();

private:
    struct Identity_t {
        std::int64_t pos;
        std::int64_t dts;
        int size;
        bool operator==(Identity_t const&) const = default;
    };
    struct Hash_t {
        std::size_t operator()(Identity_t const& identity) const;
    };

    std::unordered_set<Identity_t, Hash_t> known_;
    std::deque<Identity_t> order_;  // the same, oldest first, to forget them in that order
};

}  // namespace video::ffmpeg
