// The demuxer's payload buffers: how much larger than a payload they are, what a packet holds
// once its payload is moved into one, and the bound on what the pools keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "video/ffmpeg/FfmpegOwners.h"
#include "video/ffmpeg/impl/PayloadPool.h"
#include "video/ffmpeg/impl/PayloadSpares.h"

namespace vff::test {
namespace {

using video::ffmpeg::PacketPtr;
using video::ffmpeg::PayloadPool_t;
using video::ffmpeg::PayloadSpares_t;

// A packet as av_read_frame leaves it: its own padded, reference-counted payload.
PacketPtr PacketOfSize(int size, unsigned char fill) {
    PacketPtr packet(av_packet_alloc());
    EXPECT_EQ(av_new_packet(packet.get(), size), 0);
    std::memset(packet->data, fill, static_cast<std::size_t>(size));
    return packet;
}

TEST(PayloadPool, BuffersHoldThePayloadAndAreAtMostAQuarterLarger) {
    for (std::size_t bytes : {std::size_t{1}, std::size_t{64}, std::size_t{512}, std::size_t{513},
                              std::size_t{1000}, std::size_t{34130}, std::size_t{86607}, std::size_t{1} << 20,
                              (std::size_t{1} << 20) + 1, std::size_t{1} << 24}) {
        std::size_t const size = PayloadPool_t::SizeFor(bytes);
        EXPECT_GE(size, bytes);
        EXPECT_LE(size, std::max<std::size_t>(512, bytes + bytes / 4)) << bytes;
    }
    EXPECT_EQ(PayloadPool_t::SizeFor((std::size_t{1} << 24) + 1), 0u);
}

TEST(PayloadPool, AdoptedPacketsKeepTheirBytesAndOutliveThePool) {
    std::vector<PacketPtr> packets;
    {
        PayloadPool_t pool;
        for (int size : {0, 7, 341, 34130}) {
            packets.push_back(PacketOfSize(size, static_cast<unsigned char>(size)));
            AVBufferRef const* own = packets.back()->buf;
            pool.Adopt(*packets.back());
            EXPECT_NE(packets.back()->buf, own) << size;
        }
    }
    for (PacketPtr const& packet : packets) {
        std::vector<unsigned char> const expected(static_cast<std::size_t>(packet->size),
                                                  static_cast<unsigned char>(packet->size));
        EXPECT_EQ(std::vector<unsigned char>(packet->data, packet->data + packet->size), expected);
        std::vector<unsigned char> const padding(packet->data + packet->size,
                                                 packet->data + packet->size + AV_INPUT_BUFFER_PADDING_SIZE);
        EXPECT_EQ(padding, std::vector<unsigned char>(AV_INPUT_BUFFER_PADDING_SIZE, 0));
        EXPECT_TRUE(av_buffer_is_writable(packet->buf));
    }
}

// Payloads held all at once (a backlog nobody reads) fill the pools up to their bound; the rest
// keep the buffers they came in. Buffers given back are used again.
TEST(PayloadPool, WhatThePoolsKeepIsBounded) {
    PayloadPool_t pool;
    std::vector<PacketPtr> held;
    int pooled = 0;
    for (int i = 0; i < 64; ++i) {
        held.push_back(PacketOfSize(1 << 20, 1));
        AVBufferRef const* own = held.back()->buf;
        pool.Adopt(*held.back());
        pooled += held.back()->buf != own;
    }
    EXPECT_GT(pooled, 16);
    EXPECT_LT(pooled, 64);
    held.clear();
    for (int i = 0; i < pooled; ++i) {
        held.push_back(PacketOfSize(1 << 20, 2));
        AVBufferRef const* own = held.back()->buf;
        pool.Adopt(*held.back());
        EXPECT_NE(held.back()->buf, own) << i;
    }
}

// The memory of a pool that is gone serves the next pool's buffers of the same size, and what
// waits so is bounded.
TEST(PayloadPool, ANewPoolReusesTheBuffersOfOneThatIsGone) {
    PayloadSpares_t::Release();
    std::vector<std::uint8_t const*> freed;
    {
        PayloadPool_t pool;
        std::vector<PacketPtr> packets;
        for (int i = 0; i < 8; ++i) {
            packets.push_back(PacketOfSize(700, 1));
            pool.Adopt(*packets.back());
            freed.push_back(packets.back()->data);
        }
    }
    EXPECT_EQ(PayloadSpares_t::SpareBytes(), 8 * PayloadPool_t::SizeFor(700 + AV_INPUT_BUFFER_PADDING_SIZE));
    PayloadPool_t next;
    PacketPtr packet = PacketOfSize(700, 3);
    next.Adopt(*packet);
    EXPECT_NE(std::find(freed.begin(), freed.end(), packet->data), freed.end());
    EXPECT_EQ(std::vector<unsigned char>(packet->data, packet->data + packet->size),
              std::vector<unsigned char>(700, 3));

    {
        PayloadPool_t big;
        std::vector<PacketPtr> held;
        for (int i = 0; i < 30; ++i) {
            held.push_back(PacketOfSize(1 << 20, 1));
            big.Adopt(*held.back());
        }
    }
    EXPECT_LE(PayloadSpares_t::SpareBytes(), PayloadSpares_t::kMaxBytes);
    EXPECT_GT(PayloadSpares_t::SpareBytes(), PayloadSpares_t::kMaxBytes / 2);
    PayloadSpares_t::Release();
    EXPECT_EQ(PayloadSpares_t::SpareBytes(), 0u);
}

}  // namespace
}  // namespace vff::test
