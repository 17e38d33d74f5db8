// One stream's queue of routed packets, in the order they were read, each with the seek
// generation it was read in and its mark (taken by the thread that read it, see
// ReaderPositions_t::MarkOf). A ring that only grows: routing and taking a packet allocate
// nothing once the ring has reached the queue's longest length, where a deque allocates and
// frees a block every few packets, on two threads.
//
// The packet objects stay where they were made. Push swaps the routed packet for the empty one
// the slot held (the reading thread reads into that next), and TakeFront moves the front's
// payload and times into a packet the taking thread made: a packet object is made and freed on
// one thread, never made by the reading thread and freed by the one that takes it (such frees
// go to the other thread's heap and contend with its reads for the allocator's lock).
//
// Not thread-safe: the strategy guards each queue with its stream's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
}

#include "video/ffmpeg/EncodedPacket.h"
#include "video/ffmpeg/impl/ReaderPositions.h"

namespace video::ffmpeg {

class PacketQueue_t {
public:
    struct Entry_t {
        std::uint64_t generation = 0;
        ReaderPositions_t::Mark_t mark;
        // A routed packet while the entry is queued; an emptied one (or none) in a free slot.
        std::unique_ptr<EncodedPacket_t> packet;
    };

    bool Empty() const { return count_ == 0; }
    std::size_t Size() const { return count_; }

    // Queues `packet` (never null) and hands back in it the empty packet the slot held, or
    // none.
    void Push(std::uint64_t generation, ReaderPositions_t::Mark_t const& mark, std::unique_ptr<EncodedPacket_t>& packet) {
        if (count_ == ring_.size()) Grow();
        Entry_t& slot = ring_[(head_ + count_) & (ring_.size() - 1)];
        slot.generation = generation;
        slot.mark = mark;
        slot.packet.swap(packet);
        ++count_;
    }
    // The oldest entry; the queue must not be empty.
    Entry_t const& Front() const { return ring_[head_]; }
    // Moves the oldest entry's payload and times into `into` (an empty packet) and removes the
    // entry; the queue must not be empty.
    void TakeFront(EncodedPacket_t& into) {
        EncodedPacket_t& front = *ring_[head_].packet;
        into.TimeStamp(front.TimeStamp());
        into.Duration(front.Duration());
        av_packet_move_ref(into.EncodedPacket(), front.EncodedPacket());
        Advance();
    }
    // Removes the oldest entry and frees its payload; the queue must not be empty.
    void DropFront() {
        av_packet_unref(ring_[head_].packet->EncodedPacket());
        Advance();
    }
    // Hands over every entry (to be destroyed outside the lock); the queue is left empty.
    PacketQueue_t TakeAll() { return std::exchange(*this, PacketQueue_t()); }

private:
    void Advance() {
        head_ = (head_ + 1) & (ring_.size() - 1);
        --count_;
    }
    // Only a full ring grows, so every slot holds a queued entry and none an empty packet.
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
