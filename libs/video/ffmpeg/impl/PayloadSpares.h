// Payload buffers kept past the demuxer that made them, for the next demuxer's pools. A pool's
// buffers go when its demuxer's strategy goes and the last of them is back; a host that opens
// one input after another (clips of one file, a probe and then the reading) would otherwise have
// each new demuxer fault in fresh pages for the same few hundred buffers the last one just freed
// (the audio packets queued while the video reader runs ahead, say). The memory given back here
// is handed out again, warm, for a buffer of the same size.
//
// What is kept is bounded: at most kMaxBytes and kMaxBuffers in all; a buffer beyond either goes
// back to the allocator. The spares are released when the library is unloaded or the process
// exits; a buffer that comes back after that is freed at once.
//
// Thread-safe: buffers come back from whichever thread drops their last reference.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/buffer.h>
}

namespace video::ffmpeg {

class PayloadSpares_t {
public:
    static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;
    static constexpr std::size_t kMaxBuffers = 4096;

    // A buffer of `size` bytes (contents undefined): a spare of that size when there is one,
    // else a new one; null when memory runs out. When its last reference goes, its memory comes
    // back here.
    static AVBufferRef* Make(std::size_t size);
    // Frees every spare (at exit too, after which buffers that come back are freed at once).
    static void Release();
    // The bytes the spares hold now.
    static std::size_t SpareBytes();

private:
    static void GiveBack(void* opaque, std::uint8_t* data);
};

}  // namespace video::ffmpeg
