// Payloads of the packets a demuxer reads, kept in buffers of its own that go back to it when
// their last reference is dropped, instead of to the allocator. av_read_frame allocates each
// payload on the thread that reads; with two readers on two threads, half the payloads (all of
// the other stream's) are freed on the other thread. Its frees then contend with the reading
// thread's allocations for the allocator's lock, and the payloads queued meanwhile grow the heap
// that those frees shrink again, so that reads keep meeting fresh pages. Copied into a pooled
// buffer right after the read, the payload av_read_frame allocated is freed at once by the
// thread that allocated it (the next read reuses it), and the pooled buffers stay mapped. The
// copy costs less than it saves (fewer page faults, less CPU time in the two-reader benchmark).
// The strategy moves only the payloads of the streams other than the one the reading thread
// asked for: that thread takes its own stream's packets, and frees their payloads itself.
//
// Buffers come in sizes a quarter of a doubling apart (at most a quarter larger than needed); a
// payload larger than the largest keeps its own allocation. The pools keep the buffers they
// made until the demuxer's strategy goes and the last of them is back (their memory then waits
// for the next demuxer's pools, PayloadSpares.h); once they have made
// kMaxPooledBytes, further payloads keep their own allocations (a read-ahead backlog, say).
//
// Adopt runs under the container lock (which guards the table of pools); the pools themselves
// are FFmpeg's, thread-safe: a buffer goes back from whichever thread drops it.
#pragma once

#include <array>
#include <cstddef>

#include "video/ffmpeg/FfmpegOwners.h"

namespace video::ffmpeg {

class PayloadPool_t {
public:
    // Moves the packet's payload into a pooled buffer (padded as FFmpeg wants, the padding
    // zeroed) and frees the one it had. Leaves the packet as it is when it has no payload
    // reference, when the payload is larger than the largest size, or when no buffer is to be had.
    void Adopt(AVPacket& packet);

    // The buffer size that holds `bytes` (payload and padding); 0 when larger than the largest.
    static std::size_t SizeFor(std::size_t bytes);

private:
    static constexpr int kSteps = 4;          // sizes per doubling
    static constexpr int kSmallestShift = 9;  // 512 bytes
    static constexpr int kLargestShift = 24;  // 16 MiB
    static constexpr std::size_t kSizes = (kLargestShift - kSmallestShift) * kSteps + 1;
    static constexpr std::size_t kMaxPooledBytes = std::size_t{32} << 20;
    static std::size_t ClassOf(std::size_t bytes);
    static std::size_t SizeOfClass(std::size_t index);
    // A pool's allocator, called only from Adopt: counts what the pools have made.
    static AVBufferRef* Allocate(void* opaque, std::size_t size);

    // Both guarded by the container lock.
    std::array<BufferPoolPtr, kSizes> pools_;  // made on first use
    std::size_t pooledBytes_ = 0;              // made by all the pools so far
};

}  // namespace video::ffmpeg
