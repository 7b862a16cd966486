#pragma once
// Worker pools that a run describes in Python terms: real
// concurrent.futures.ThreadPoolExecutor objects, so that map_media receives them and
// the service layer's `contextual` wraps their tasks (the caller wraps: pools add no
// context of their own).
//
// Blocking code (a probe batch on an executor thread) closes its pool with PoolScope,
// which waits for every submitted job, also when an error leaves the scope. A coroutine
// closes a pool from the loop thread with close_off_loop: at once when the pool is idle,
// and without blocking the loop after a time-out, an error or a cancellation.
#include <nanobind/nanobind.h>

#include "pykit/coro.h"

namespace pykit {

namespace nb = nanobind;

// concurrent.futures.ThreadPoolExecutor(max_workers); ValueError for 0 workers, as
// Python raises it.
nb::object make_pool(nb::handle max_workers);

// pool.shutdown(wait=..., cancel_futures=...), GIL held (Python releases it while it joins).
void shutdown_pool(nb::handle pool, bool wait, bool cancel_futures = false);

// Closes a pool when the scope ends (`with pool:`): shutdown(wait=True), which waits for
// the jobs already submitted. close() does it now and lets its error through; the
// destructor does it on the way out of an error and reports its own error as unraisable.
class PoolScope {
public:
    explicit PoolScope(nb::object pool) : pool_(std::move(pool)) {}
    PoolScope(const PoolScope&) = delete;
    PoolScope& operator=(const PoolScope&) = delete;
    ~PoolScope();
    const nb::object& pool() const noexcept { return pool_; }
    void close();

private:
    nb::object pool_;
};

// fn(item) submitted to `pool` for every item at once, the results in item order once
// every job has ended; the first failure in item order is raised then. Unlike
// Executor.map, a failure cancels no job that was submitted.
nb::list map_in_order(nb::handle pool, nb::handle fn, nb::handle items);

// The results of `futures`, in their order, once every one has settled; the first
// failure in that order is raised then (a cancelled future raises CancelledError; a
// future cancelled by shutdown(cancel_futures=True) counts as settled).
nb::list results_in_order(nb::handle futures);

// concurrent.futures.as_completed(futures): the futures in completion order.
nb::object as_completed(nb::handle futures);

// Closes `pool` from the loop thread. Not `failed` (the pool is idle): shutdown(wait=True)
// at once. `failed` (a time-out, an error or a cancellation left work behind): jobs not
// started are cancelled, then the wait for the running ones runs in the loop's default
// executor, so the loop goes on serving; when that wait is cancelled, the coroutine
// stops waiting and raises the cancellation (the running jobs still end on their own).
Coro<void> close_off_loop(nb::object loop, nb::object pool, bool failed);

}  // namespace pykit
