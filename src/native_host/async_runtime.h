// The asynchronous runtime's blocking pool: work that may wait (timeline loads, locate waits)
// runs on pool threads, which grow on demand up to a cap so that long waits do not starve
// other work. A task that throws, or that shutdown drops before it ran, ends with the reason's
// text as its error.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/result.h"

namespace native_host {

// The text of a task's failure: an exception's what(), else "unknown error".
std::string failure_text(const std::exception_ptr& e);

class AsyncRuntime {
public:
    explicit AsyncRuntime(size_t max_threads = 64);
    // Drops queued tasks (they end with "runtime shut down") and joins the pool.
    ~AsyncRuntime();
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    // Runs `f` on the pool; the future holds its value, or the text of its failure ("runtime
    // shut down" when shutdown dropped it). The failure crosses threads as text, never as an
    // exception object: that object would be shared with the pool thread, which may let go of
    // the task after the caller has read it and free it there, ordered with the caller's reads
    // only by the standard library's own reference count, which ThreadSanitizer does not see.
    template <class F>
    auto spawn_blocking(F f) -> std::future<engine::Result<decltype(f()), std::string>> {
        using T = decltype(f());
        using R = engine::Result<T, std::string>;
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        auto job = [promise, f = std::move(f)](bool run) mutable {
            if (!run) {
                promise->set_value(R(engine::Err(std::string("runtime shut down"))));
                return;
            }
            try {
                if constexpr (std::is_void_v<T>) {
                    f();
                    promise->set_value(R());
                } else {
                    promise->set_value(R(f()));
                }
            } catch (...) {
                promise->set_value(R(engine::Err(failure_text(std::current_exception()))));
            }
        };
        submit(std::move(job));
        return future;
    }

    // Runs `job(true)` on the pool, or `job(false)` when the runtime shuts down first.
    void submit(std::function<void(bool)> job);

    // Threads started so far (tests).
    size_t threads() const;

private:
    void worker();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void(bool)>> queue_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    size_t max_threads_;
    bool stopping_ = false;
};

}  // namespace native_host
