#pragma once
// The event loop seen from worker threads: posting calls, the thread-safe event
// callback of a run, progress counters, a one-shot latch, a stop flag, and Python
// references that C++ closures may carry to any thread.
//
// Only the loop's own Task steps a coroutine; a worker thread reaches the loop only by
// posting (call_soon_threadsafe), never waits for it, and never calls Python without
// the GIL. Posted calls run on the loop thread in posting order.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <nanobind/nanobind.h>

namespace pykit {

namespace nb = nanobind;

// loop.call_soon_threadsafe(fn, *args), GIL held. A closed loop raises RuntimeError.
template <typename... Args>
void post(nb::handle loop, nb::handle fn, Args&&... args) {
    loop.attr("call_soon_threadsafe")(fn, std::forward<Args>(args)...);
}

// The same, but a loop that is already closed drops the call: false then.
bool post_unless_closed_impl(nb::handle loop, nb::handle args);
template <typename... Args>
bool post_unless_closed(nb::handle loop, nb::handle fn, Args&&... args) {
    return post_unless_closed_impl(loop, nb::make_tuple(fn, std::forward<Args>(args)...));
}

// Whether the calling thread runs an event loop (asyncio.get_running_loop() would not raise).
bool thread_runs_loop();

// The thread-safe event callback `_safe(event, data)` of a run: on a thread that runs no
// event loop it posts on_event(event, data) to `loop` and returns at once; on a thread
// that runs one (any loop) it calls on_event directly. Posts arrive first in, first out;
// a posted call's error goes to the loop's exception handler; a closed loop raises
// RuntimeError in the sender.
nb::object make_event_sink(nb::handle loop, nb::handle on_event);

// A C++ closure made Python-visible with a name: `fn` (a nb::cpp_function) behind a
// functools.partial that carries __name__, __qualname__ (and __module__ when given), so
// that functools.wraps (the service layer's `contextual`) accepts it as it accepts an
// inner Python function. A nanobind function made at run time has no __qualname__.
nb::object closure(nb::object fn, const char* name, const char* qualname, nb::handle module = nb::handle());

// ---- progress counters ------------------------------------------------------------------

// A per-phase progress counter: `done` and `total` under one mutex, one
// "phase_progress" event {"phase", "done", "total"} per change, sent after unlocking
// (so the callback may tick again, and concurrent events may arrive out of order).
struct ProgressCore {
    std::mutex lock;
    std::atomic<std::int64_t> done{0};
    std::atomic<std::int64_t> total{0};
};

// Binds `module.<name>`, the Python class of progress counters:
// `<name>(on_event, phase, total)` with exactly the fields `_on_event`, `_phase`,
// `_total`, `_lock` (not re-entrant) and `_done`, no __dict__, and the methods `tick()`
// and `add_total(n)` (nothing for n <= 0). A callback error leaves the numbers updated.
nb::object add_progress_counter_type(nb::handle module, const char* name);

// ---- latch, stop flag, references ---------------------------------------------------------

// A one-shot latch: exactly one trip() wins (the first, across threads); it stays tripped.
// The winner writes its trace after trip() returned, outside any lock.
class OneShotLatch {
public:
    bool trip() noexcept { return !tripped_.exchange(true); }
    bool tripped() const noexcept { return tripped_.load(); }

private:
    std::atomic<bool> tripped_{false};
};

// A flag any thread sets and tests (the stop flag of deliveries).
class StopFlag {
public:
    void set() noexcept { set_.store(true); }
    bool is_set() const noexcept { return set_.load(); }

private:
    std::atomic<bool> set_{false};
};

// A Python reference that a C++ closure may carry to any thread: copying and releasing
// take the GIL when the thread does not hold it (at interpreter exit the reference is
// left alone).
class Held {
public:
    Held() = default;
    explicit Held(nb::handle h);  // GIL held
    Held(const Held& other);
    Held(Held&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Held& operator=(Held other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Held();
    nb::handle get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// A counter ticked from C++ threads: counts without the GIL, then takes it to send the
// event. Made from a counter object with the GIL held; copied and dropped on any thread.
class ProgressTicker {
public:
    explicit ProgressTicker(nb::handle counter);
    // One unit done; a callback error is thrown as nb::python_error.
    void tick() const;

private:
    Held counter_;
    std::shared_ptr<ProgressCore> core_;
};

}  // namespace pykit
