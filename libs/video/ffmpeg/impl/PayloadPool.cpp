/*
 * Payloads are copied into reference-counted buffers grouped by rounded-up size. Adopt turns
 * payload plus padding into a class index, which picks the pool and its buffer size. FFmpeg's pool
 * calls Allocate only when it has no free buffer to hand out.
 */
#include "video/ffmpeg/impl/PayloadPool.h"

#include <bit>
#include <cstring>

#include "video/ffmpeg/impl/PayloadSpares.h"

namespace video::ffmpeg {

// Rounds up: 1100 bytes give base 1024, step 256, one step, so class 5, which SizeOfClass turns
// into 1280.
std::size_t PayloadPool_t::ClassOf(std::size_t bytes) {
    if (bytes <= (std::size_t{1} << kSmallestShift)) return 0;
    int shift = std::bit_width(bytes - 1) - 1;  // the largest power of two below `bytes`
    std::size_t const base = std::size_t{1} << shift;
    std::size_t const step = base / kSteps;
    std::size_t steps = (bytes - base + step - 1) / step;
    if (steps == kSteps) {
        ++shift;
        steps = 0;
    }
    return static_cast<std::size_t>(shift - kSmallestShift) * kSteps + steps;
}

std::size_t PayloadPool_t::SizeOfClass(std::size_t index) {
    std::size_t const base = std::size_t{1} << (kSmallestShift + index / kSteps);
    return base + (index % kSteps) * (base / kSteps);
}

std::size_t PayloadPool_t::SizeFor(std::size_t bytes) {
    if (bytes > (std::size_t{1} << kLargestShift)) return 0;
    return SizeOfClass(ClassOf(bytes));
}

AVBufferRef* PayloadPool_t::Allocate(void* opaque, std::size_t size) {
    auto& self = *static_cast<PayloadPool_t*>(opaque);
    // The count never falls, so at the limit null reaches Adopt through the pool, while returned
    // buffers are still reused.
    if (self.pooledBytes_ + size > kMaxPooledBytes) return nullptr;
    AVBufferRef* buffer = PayloadSpares_t::Make(size);
    if (buffer) self.pooledBytes_ += size;
    return buffer;
}

void PayloadPool_t::Adopt(AVPacket& packet) {
    if (!packet.buf || packet.size < 0) return;
    std::size_t const bytes = static_cast<std::size_t>(packet.size) + AV_INPUT_BUFFER_PADDING_SIZE;
    // Keeps the index inside pools_: exactly 16 MiB gives 60, the last.
    if (bytes > (std::size_t{1} << kLargestShift)) return;
    std::size_t const index = ClassOf(bytes);
    BufferPoolPtr& pool = pools_[index];
    if (!pool) pool.reset(av_buffer_pool_init2(SizeOfClass(index), this, &Allocate, nullptr));
    AVBufferRef* buffer = pool ? av_buffer_pool_get(pool.get()) : nullptr;
    if (!buffer) return;
    if (packet.size > 0) std::memcpy(buffer->data, packet.data, static_cast<std::size_t>(packet.size));
    std::memset(buffer->data + packet.size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    // Only after the copy, since packet.data may point into this buffer.
    av_buffer_unref(&packet.buf);
    packet.buf = buffer;
    packet.data = buffer->data;
}

}  // namespace video::ffmpeg
