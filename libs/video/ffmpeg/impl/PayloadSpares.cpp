#include "video/ffmpeg/impl/PayloadSpares.h"

#include <array>
#include <mutex>

extern "C" {
#include <libavutil/mem.h>
}

namespace video::ffmpeg {
namespace {

// A spare's own memory holds the link to the next spare of its size.
struct Spare_t {
    Spare_t* next;
};

// The few sizes in use get a list each (the pools' sizes are a quarter of a doubling apart).
constexpr std::size_t kLists = 64;

struct Spares_t {
    std::mutex mutex;  // guards everything below
    std::array<std::size_t, kLists> sizes{};  // 0: a list not yet given a size
    std::array<Spare_t*, kLists> heads{};
    std::size_t bytes = 0;
    std::size_t buffers = 0;
    bool released = false;

    // The list of buffers of `size`, given one if `add`; null when there is none.
    Spare_t** ListOf(std::size_t size, bool add) {
        for (std::size_t i = 0; i < kLists; ++i) {
            if (sizes[i] == size) return &heads[i];
            if (sizes[i] == 0) {
                if (!add) return nullptr;
                sizes[i] = size;
                return &heads[i];
            }
        }
        return nullptr;
    }
};

// Trivially destructible, so that a buffer coming back after the release at exit still finds
// the lock and the released mark.
constinit Spares_t spares;

struct ReleaseAtExit_t {
    ~ReleaseAtExit_t() {
        {
            std::lock_guard lock(spares.mutex);
            spares.released = true;
        }
        PayloadSpares_t::Release();
    }
} const releaseAtExit;

}  // namespace

AVBufferRef* PayloadSpares_t::Make(std::size_t size) {
    void* data = nullptr;
    if (size >= sizeof(Spare_t)) {
        std::lock_guard lock(spares.mutex);
        if (Spare_t** head = spares.ListOf(size, false); head && *head) {
            data = *head;
            *head = (*head)->next;
            spares.bytes -= size;
            --spares.buffers;
        }
    }
    if (!data) data = av_malloc(size);
    if (!data) return nullptr;
    AVBufferRef* buffer = av_buffer_create(static_cast<std::uint8_t*>(data), size, &GiveBack,
                                           reinterpret_cast<void*>(size), 0);
    if (!buffer) GiveBack(reinterpret_cast<void*>(size), static_cast<std::uint8_t*>(data));
    return buffer;
}

void PayloadSpares_t::GiveBack(void* opaque, std::uint8_t* data) {
    auto const size = reinterpret_cast<std::size_t>(opaque);
    {
        std::lock_guard lock(spares.mutex);
        bool const fits = !spares.released && size >= sizeof(Spare_t) && spares.bytes + size <= kMaxBytes &&
                          spares.buffers < kMaxBuffers;
        if (Spare_t** head = fits ? spares.ListOf(size, true) : nullptr) {
            auto* spare = reinterpret_cast<Spare_t*>(data);
            spare->next = *head;
            *head = spare;
            spares.bytes += size;
            ++spares.buffers;
            return;
        }
    }
    av_free(data);
}

void PayloadSpares_t::Release() {
    std::array<Spare_t*, kLists> heads{};
    {
        std::lock_guard lock(spares.mutex);
        heads = spares.heads;
        spares.heads = {};
        spares.bytes = 0;
        spares.buffers = 0;
    }
    for (Spare_t* spare : heads) {
        while (spare) {
            Spare_t* next = spare->next;
            av_free(spare);
            spare = next;
        }
    }
}

std::size_t PayloadSpares_t::SpareBytes() {
    std::lock_guard lock(spares.mutex);
    return spares.bytes;
}

}  // namespace video::ffmpeg
