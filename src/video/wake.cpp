/*
 * Waiters compare a counter kept under a mutex, so a wake that comes between reading the count and
 * waiting is not lost.
 */
#include "video/wake.h"

#include <condition_variable>
#include <mutex>

namespace video::render_loop {
namespace {
struct Wake {
    std::mutex m;
    std::condition_variable cv;
    uint64_t count = 0;
};
// Immortal: threads still running at exit may call wake.
Wake& state() {
    static Wake* w = new Wake;
    return *w;
}
}  // namespace

void wake() {
    Wake& w = state();
    {
        std::lock_guard lock(w.m);
        ++w.count;
    }
    w.cv.notify_all();
}

uint64_t wake_count() {
    Wake& w = state();
    std::lock_guard lock(w.m);
    return w.count;
}

uint64_t wait_wake(uint64_t seen, std::chrono::nanoseconds timeout) {
    Wake& w = state();
    std::unique_lock lock(w.m);
    // Returns at once if the count has already moved; several wakes during one round end a single
    // wait.
    w.cv.wait_for(lock, timeout, [&] { return w.count != seen; });
    return w.count;
}

}  // namespace video::render_loop
