// One stream's queue of routed packets, in the order they were read, each with the seek
// generation it was read in and its mark (taken by the thread that read it, see
// ReaderPositions_t::MarkOf). A ring that only grows: routing and taking a packet allocate
// nothing once the ring has reached the queue's longest length, where a deque allocates and
// frees a block every few packets, on two threads.
//
// Not thread-safe: the strategy guards each queue with its stream's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "video/ffmpeg/EncodedPacket.h"
#include "video/ffmpeg/impl/ReaderPositions.h"

namespace video::ffmpeg {

class PacketQueue_t {
public:
    struct Entry_t {
        std::uint64_t generation = 0;
        ReaderPositions_t::Mark_t mark;
        std::unique_ptr<EncodedPacket_t> packet;
    };

    bool Empty() const { return count_ == 0; }
    std::size_t Size() const { return count_; }

    void Push(Entry_t entry) {
        if (count_ == ring_.size()) Grow();
        ring_[(head_ + count_) & (ring_.size() - 1)] = std::move(entry);
        ++count_;
    }
    // The oldest entry; the queue must not be empty.
    Entry_t& Front() { return ring_[head_]; }
    // Removes the oldest entry and hands it over; the queue must not be empty.
    Entry_t Pop() {
        Entry_t entry = std::move(ring_[head_]);
        head_ = (head_ + 1) & (ring_.size() - 1);
        --count_;
        return entry;
    }
    // Hands over every entry (to be destroyed outside the lock); the queue is left empty.
    PacketQueue_t TakeAll() { return std::exchange(*this, PacketQueue_t()); }

private:
    void Grow() {
        std::vector<Entry_t> larger(ring_.empty() ? kFirstSize : 2 * ring_.size());
        for (std::size_t i = 0; i < count_; ++i)
            larger[i] = std::move(ring_[(head_ + i) & (ring_.size() - 1)]);
        ring_.swap(larger);
        head_ = 0;
    }

    static constexpr std::size_t kFirstSize = 64;  // a power of two, as every later size
    std::vector<Entry_t> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace video::ffmpeg
