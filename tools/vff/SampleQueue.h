// A small bounded queue between a producer thread (decoding and transforming one track) and
// the writer thread. Bounded so that a fast track cannot run ahead and fill memory; closable
// so the writer learns the end of a track; a producer's failure travels to the consumer, and a
// cancel (the writer failed) releases a blocked producer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

namespace vff {

template <typename T>
class SampleQueue {
public:
    explicit SampleQueue(std::size_t capacity) : capacity_(capacity) {}

    // Producer: waits while the queue is full; false once the queue was cancelled.
    bool Push(T item) {
        std::unique_lock<std::mutex> lock(mutex_);
        notFull_.wait(lock, [&] { return cancelled_ || items_.size() < capacity_; });
        if (cancelled_) return false;
        items_.push_back(std::move(item));
        notEmpty_.notify_one();
        return true;
    }
    // Producer: no more items; `error` (if any) is rethrown to the consumer after the items.
    void Close(std::exception_ptr error = nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        error_ = error;
        notEmpty_.notify_all();
    }
    // Consumer: waits for an item; empty at the end of the track. Rethrows a producer failure.
    std::optional<T> Pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) {
            if (error_) std::rethrow_exception(error_);
            return std::nullopt;
        }
        T item = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return item;
    }
    // Consumer: stop the producer and drop what is queued.
    void Cancel() {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        items_.clear();
        notFull_.notify_all();
    }
    bool Cancelled() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return cancelled_;
    }

private:
    mutable std::mutex mutex_;  // guards every member below
    // Waited on under mutex_ by the producer until items_ has room or cancelled_ is set.
    std::condition_variable notFull_;
    // Waited on under mutex_ by the consumer until items_ is not empty or closed_ is set.
    std::condition_variable notEmpty_;
    std::deque<T> items_;
    std::size_t capacity_;
    bool closed_ = false;
    bool cancelled_ = false;
    std::exception_ptr error_;
};

}  // namespace vff
