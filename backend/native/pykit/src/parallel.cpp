/*
 * Runs body for each index below count on several threads, the caller's among them, which draw
 * indices from a shared counter. After a failure no new index is started, so some may never run;
 * the first exception is rethrown once the started threads are joined.
 */
#include "pykit/parallel.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace pykit {

void run_parallel(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& body) {
    if (count == 0) return;
    threads = std::max<std::size_t>(1, std::min(threads, count));

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first;
    std::mutex first_mutex;

    auto worker = [&] {
        while (!failed.load(std::memory_order_relaxed)) {
            // Relaxed order is enough: fetch_add still gives each index to one worker, and join()
            // makes the bodies' writes visible to the caller.
            std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            try {
                body(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(first_mutex);
                if (!first) first = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
                return;
            }
        }
    };

    std::vector<std::thread> pool;
    // Reserved so that emplace_back never has to reallocate while threads are running.
    pool.reserve(threads - 1);
    try {
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    } catch (const std::system_error&) {
        // No more threads to be had: those started and this one do the work.
    }
    worker();
    for (std::thread& t : pool) t.join();
    if (first) std::rethrow_exception(first);
}

}  // namespace pykit
