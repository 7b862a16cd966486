/*
 * Jobs pass from submit() through one queue to workers sleeping on cv_; mutex_ guards the queue,
 * idle count and stop flag. A job is called once, with true by a worker or false at shutdown. It
 * runs with the mutex released, so it may submit more.
 */
#include "native_host/async_runtime.h"

namespace native_host {

std::string failure_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
    }
    return "unknown error";
}

// A cap of 0 would start no thread and leave jobs waiting, hence the minimum of 1.
AsyncRuntime::AsyncRuntime(size_t max_threads) : max_threads_(max_threads < 1 ? 1 : max_threads) {}

AsyncRuntime::~AsyncRuntime() {
    std::deque<std::function<void(bool)>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    cv_.notify_all();
    for (auto& job : dropped) job(false);
    // Once stopping_ is set submit() adds no threads, so this loop needs no lock.
    for (auto& t : threads_) t.join();
}

size_t AsyncRuntime::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void AsyncRuntime::submit(std::function<void(bool)> job) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        job(false);
        return;
    }
    queue_.push_back(std::move(job));
    // With 1 idle worker and 2 queued jobs, 1 < 2 starts another thread, cap permitting.
    if (idle_ < queue_.size() && threads_.size() < max_threads_) {
        try {
            threads_.emplace_back([this] { worker(); });
        } catch (const std::system_error&) {
            // No new thread: a running one takes the job when it is free.
        }
    }
    lock.unlock();
    cv_.notify_one();
}

void AsyncRuntime::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;  // stopping
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job(true);
        lock.lock();
    }
}

}  // namespace native_host
