// A mutex for sections of well under a microsecond that two threads enter at a high rate, such
// as a stream's queue, which the thread that routes a packet and the thread that takes one both
// lock for every packet. A thread that finds it held spins a little before it sleeps: the holder
// is about to let go, and sleeping would cost a system call on each side and a wake-up of tens
// of microseconds where the wait takes a fraction of one. Never hold it across anything that
// blocks. Meets the standard Lockable requirements (std::lock_guard, std::unique_lock).
#pragma once

#include <mutex>

namespace video::ffmpeg {

// Tells the processor that the thread spins waiting for another (saves power, and on a core
// shared with another thread leaves it the core's resources).
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A line of its own: the locks of two streams, taken by two threads, would otherwise share one.
class alignas(64) BriefMutex_t {
public:
    void lock() {
        for (int i = 0; i < kSpins; ++i) {
            if (mutex_.try_lock()) return;
            SpinPause();
        }
        mutex_.lock();
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    // About a microsecond of spinning before the thread sleeps.
    static constexpr int kSpins = 64;

    std::mutex mutex_;
};

}  // namespace video::ffmpeg
