/*
 * Drives concurrent.futures thread pools through their Python API: creating them, mapping over
 * items in order, collecting results and shutting down.
 */
#include "pykit/pools.h"

#include "pykit/module.h"

namespace pykit {

using namespace nb::literals;

nb::object make_pool(nb::handle max_workers) {
    return import_attr("concurrent.futures", "ThreadPoolExecutor")(max_workers);
}

void shutdown_pool(nb::handle pool, bool wait, bool cancel_futures) {
    pool.attr("shutdown")("wait"_a = wait, "cancel_futures"_a = cancel_futures);
}

// A destructor must not throw, so a failed shutdown is reported as unraisable. After close() the
// handle is empty and nothing happens.
PoolScope::~PoolScope() {
    if (!pool_.is_valid()) return;
    try {
        close();
    } catch (nb::python_error& e) {
        e.discard_as_unraisable(pool_);
    }
}

void PoolScope::close() {
    // Emptied before the shutdown, so that one that throws is not tried again by the destructor.
    nb::object pool = std::move(pool_);
    shutdown_pool(pool, true);
}

nb::list results_in_order(nb::handle futures) {
    nb::list all = nb::list(futures);
    // Each future's own wait: concurrent.futures.wait() never wakes for a future that
    // shutdown(cancel_futures=True) cancelled.
    nb::object cancelled = import_attr("concurrent.futures", "CancelledError");
    // Waits for all futures before a result is read, so a failure is raised only when no task is
    // still running. exception() returns a task's error without raising it.
    for (nb::handle f : all) {
        try {
            f.attr("exception")();
        } catch (nb::python_error& e) {
            if (!e.matches(cancelled)) throw;
        }
    }
    nb::list results;
    for (nb::handle f : all) results.append(f.attr("result")());
    return results;
}

nb::list map_in_order(nb::handle pool, nb::handle fn, nb::handle items) {
    nb::object submit = pool.attr("submit");
    nb::list futures;
    for (nb::handle item : items) futures.append(submit(fn, item));
    return results_in_order(futures);
}

nb::object as_completed(nb::handle futures) {
    return import_attr("concurrent.futures", "as_completed")(futures);
}

// After success the shutdown is waited for in place. After a failure queued tasks are cancelled
// and the wait moves to the loop's default executor, so the loop keeps running while started tasks
// finish.
Coro<void> close_off_loop(nb::object loop, nb::object pool, bool failed) {
    if (!failed) {
        shutdown_pool(pool, true);
        co_return;
    }
    shutdown_pool(pool, false, true);
    nb::object joined = loop.attr("run_in_executor")(nb::none(), pool.attr("shutdown"));
    co_await py_await(std::move(joined));
}

}  // namespace pykit
