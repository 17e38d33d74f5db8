// The read-ahead strategy (lock order: see DemuxerStrategy.h). The wait lock is held alone: the
// task releases it before it reads (container lock, then a stream lock) and requesters release
// it before they take from their queue (stream lock).
#include <exception>
#include <string>

#include "base/system/Log.h"
#include "video/ffmpeg/DemuxerStrategy.h"
#include "video/metadata/AVFormatContextHandle.h"

namespace video::ffmpeg {
namespace {

// Runs a callable when the scope is left by any way.
template <typename F>
class OnExit {
public:
    explicit OnExit(F f) : f_(std::move(f)) {}
    OnExit(OnExit const&) = delete;
    OnExit& operator=(OnExit const&) = delete;
    ~OnExit() { f_(); }

private:
    F f_;
};

}  // namespace

DemuxerStrategyRemoteStream_t::DemuxerStrategyRemoteStream_t(
    base::memory::chk_shared_ptr<AVFormatContextHandle_t> handle,
    base::memory::chk_shared_ptr<std::recursive_mutex> containerLock,
    base::memory::chk_shared_ptr<StreamReaderCounts_t> readerCounts, bool freshContainer)
    : DemuxerStrategyGeneral_t(std::move(handle), std::move(containerLock), std::move(readerCounts), freshContainer) {}

DemuxerStrategyRemoteStream_t::~DemuxerStrategyRemoteStream_t() {
    std::future<void> task;
    bool running = false;
    {
        std::lock_guard<std::mutex> guard(waitLock_);
        stopping_.store(true);
        running = readerRunning_;
        task = std::move(readerTask_);
        packetSignal_.notify_all();
    }
    // A live source may block a read for as long as it stays silent: interrupt it instead of
    // waiting for it.
    if (running) Handle().Abort();
    if (task.valid()) task.wait();
    if (running) Handle().ClearAbort();
}

void DemuxerStrategyRemoteStream_t::SeekStreamThrough(int /*streamIndex*/, double seconds) { SeekStream(seconds); }

std::unique_ptr<EncodedPacket_t> DemuxerStrategyRemoteStream_t::NextStreamPacket(int streamIndex) {
    if (streamIndex < 0 || streamIndex >= StreamCount()) return nullptr;
    for (;;) {
        // The counter is noted before the queue is looked at, so a packet routed after the look
        // shows as a changed counter and the wait below does not start.
        std::uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> guard(waitLock_);
            seen = readCount_;
        }
        if (auto packet = TakeQueuedPacket(streamIndex)) return packet;
        // The task may have read this stream's last packets in the batch that met the end.
        if (EndOfInput()) {
            AwaitRouting();
            return TakeQueuedPacket(streamIndex);
        }

        std::future<void> ended;  // a finished task's future, released after unlocking
        std::unique_lock<std::mutex> lock(waitLock_);
        if (stopping_.load()) return nullptr;
        if (!readerRunning_) {
            if (EndOfInput()) continue;
            ended = StartReaderLocked();
        }
        packetSignal_.wait(lock, [&] { return readCount_ != seen || !readerRunning_ || stopping_.load(); });
        lock.unlock();
    }
}

std::size_t DemuxerStrategyRemoteStream_t::ReaderTasksStarted() const {
    std::lock_guard<std::mutex> guard(waitLock_);
    return tasksStarted_;
}

std::future<void> DemuxerStrategyRemoteStream_t::StartReaderLocked() {
    // The task's first step takes the wait lock, held here, so it cannot finish before it is
    // marked running.
    std::future<void> task = std::async(std::launch::async, [this] { RunReader(); });
    std::future<void> ended = std::move(readerTask_);
    readerTask_ = std::move(task);
    readerRunning_ = true;
    ++tasksStarted_;
    return ended;
}

void DemuxerStrategyRemoteStream_t::RunReader() {
    // Every way out marks the task stopped and wakes the requesters.
    OnExit finish([this] { FinishReader(); });
    try {
        ReadUntilStopped();
    } catch (std::exception const& e) {
        base::system::Log(base::system::LogLevel::Error,
                          std::string("video::ffmpeg::DemuxerStrategyRemoteStream_t reader task failed: ") + e.what());
        EndInput();
    } catch (...) {
        base::system::Log(base::system::LogLevel::Error, "video::ffmpeg::DemuxerStrategyRemoteStream_t reader task failed");
        EndInput();
    }
}

void DemuxerStrategyRemoteStream_t::ReadUntilStopped() {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(waitLock_);
            if (stopping_.load() || EndOfInput()) return;
        }
        ReadPacket();
        WarnOfBacklog();
        std::lock_guard<std::mutex> guard(waitLock_);
        ++readCount_;
        packetSignal_.notify_all();
    }
}

// The task reads as fast as the input delivers; a consumer that stalls lets the queues grow
// without bound. Say so once.
void DemuxerStrategyRemoteStream_t::WarnOfBacklog() {
    constexpr std::size_t kBacklogPackets = 10000;
    if (warnedBacklog_ || QueuedTotal() < kBacklogPackets) return;
    warnedBacklog_ = true;
    base::system::Log(base::system::LogLevel::Warning,
                      "WARNING: video::ffmpeg::DemuxerStrategyRemoteStream_t: %u packets read ahead and not yet taken",
                      static_cast<unsigned>(kBacklogPackets));
}

void DemuxerStrategyRemoteStream_t::FinishReader() {
    std::lock_guard<std::mutex> guard(waitLock_);
    readerRunning_ = false;
    ++readCount_;
    packetSignal_.notify_all();
}

}  // namespace video::ffmpeg
