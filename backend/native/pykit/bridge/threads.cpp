// _pykit_bridge, continued: the thread-safe event callback, progress counters ticked
// from C++ threads, the one-shot latch, deliveries under a stop flag, and pools.
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "bridge.h"
#include "pykit/coro.h"
#include "pykit/log.h"
#include "pykit/loop.h"
#include "pykit/module.h"
#include "pykit/pools.h"
#include "pykit/threads.h"

using namespace nanobind::literals;
namespace nb = nanobind;

namespace bridge {

namespace {

// `threads` C++ threads tick `counter` `per_thread` times each, the GIL released
// meanwhile (the calling thread sits in a C++ stage).
void tick_from_threads(nb::handle counter, std::size_t threads, std::size_t per_thread) {
    const pykit::ProgressTicker ticker(counter);
    pykit::parallel_for(threads * per_thread, threads, [&](std::size_t) { ticker.tick(); });
}

// `threads` threads fail at the same moment; only the latch's winner writes the trace.
// Returns the number of winners.
int trip_race(nb::handle self, std::size_t threads, nb::object stage, nb::object error) {
    pykit::OneShotLatch latch;
    std::latch start(static_cast<std::ptrdiff_t>(threads));
    std::atomic<int> winners{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    {
        nb::gil_scoped_release released;
        std::vector<std::thread> pool;
        for (std::size_t t = 0; t < threads; ++t) {
            pool.emplace_back([&] {
                start.arrive_and_wait();
                if (!latch.trip()) return;
                ++winners;
                try {
                    nb::gil_scoped_acquire gil;
                    pykit::emit(self, "warning", "corvane.provisional.failed",
                                {{"stage", stage},
                                 {"error_type", nb::object(error.type().attr("__name__"))},
                                 {"message", nb::str(error)}});
                } catch (...) {
                    std::lock_guard<std::mutex> hold(failure_lock);
                    failure = std::current_exception();
                }
            });
        }
        for (std::thread& t : pool) t.join();
    }
    if (failure) std::rethrow_exception(failure);
    return winners.load();
}

// What the workers of a delivery map share: the stop flag and the callbacks.
struct Deliveries {
    pykit::StopFlag stop;
    nb::object on_edge;
    nb::object measure;
};

// Measures every item on `pool` (submitted at once); each result other than None is
// delivered as on_edge(index, result) on the worker, until on_edge first raises an
// ordinary error. The results come back in submission order; a failing measurement
// abandons the items not started, lets the running ones finish and is raised.
nb::list deliver_map(nb::handle self, nb::object pool, nb::list items, nb::object measure,
                     nb::object on_edge) {
    auto shared = std::make_shared<Deliveries>();
    shared->on_edge = std::move(on_edge);
    shared->measure = std::move(measure);
    nb::object contextual = pykit::module_global(self, "contextual");
    nb::list futures;
    for (std::size_t i = 0; i < items.size(); ++i) {
        nb::object task = nb::cpp_function(
            [shared, i](nb::handle item) -> nb::object {
                nb::object result = shared->measure(item);
                if (result.is_none() || shared->stop.is_set()) return result;
                try {
                    shared->on_edge(i, result);
                } catch (nb::python_error& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    shared->stop.set();
                }
                return result;
            },
            nb::name("measure_item"));
        task = pykit::closure(std::move(task), "measure_item", "deliver_map.<locals>.measure_item",
                              self.attr("__name__"));
        futures.append(pool.attr("submit")(contextual(task), items[i]));
    }
    try {
        return pykit::results_in_order(futures);
    } catch (nb::python_error&) {
        pykit::shutdown_pool(pool, true, true);
        throw;
    }
}

// probe(cid) for every id on a pool of `workers` closed on every way out (waiting for
// every submitted probe), results in id order; the first failure in id order is raised
// once all have ended.
nb::list probe_all(nb::handle self, nb::list ids, nb::object probe, nb::object workers) {
    pykit::PoolScope scope(pykit::make_pool(workers));
    nb::object job = pykit::module_global(self, "contextual")(probe);
    nb::list results = pykit::map_in_order(scope.pool(), job, ids);
    scope.close();
    return results;
}

// Hands the last reference to `obj` to a C++ thread that drops it without holding the GIL.
void drop_on_thread(nb::object obj) {
    pykit::Held held(obj);
    obj.reset();
    nb::gil_scoped_release released;
    std::thread([h = std::move(held)]() mutable { pykit::Held gone = std::move(h); }).join();
}

}  // namespace

void add_threads(nb::module_& m) {
    nb::handle self = m;
    m.def("_make_threadsafe_on_event", &pykit::make_event_sink, "loop"_a.none(), "on_event"_a.none(),
          "The run's event callback made safe to call from any thread.");
    pykit::add_progress_counter_type(m, "_ProgressCounter");
    m.def("tick_from_threads", &tick_from_threads, "counter"_a.none(), "threads"_a, "per_thread"_a,
          "Ticks `counter` from C++ threads while this thread waits without the GIL.");
    m.def(
        "trip_race",
        [self](std::size_t threads, nb::object stage, nb::object error) {
            return trip_race(self, threads, stage, error);
        },
        "threads"_a, "stage"_a.none(), "error"_a.none(),
        "Threads failing at once trip one latch; the number of winners.");
    m.def(
        "deliver_map",
        [self](nb::object pool, nb::list items, nb::object measure, nb::object on_edge) {
            return deliver_map(self, std::move(pool), std::move(items), std::move(measure),
                               std::move(on_edge));
        },
        "pool"_a.none(), "items"_a, "measure"_a.none(), "on_edge"_a.none(),
        "Measures items on `pool`, delivering results until on_edge fails; results in submission order.");
    m.def(
        "probe_all",
        [self](nb::list ids, nb::object probe, nb::object workers) {
            return probe_all(self, std::move(ids), std::move(probe), std::move(workers));
        },
        "ids"_a, "probe"_a.none(), "workers"_a.none(),
        "probe(id) for every id on a pool of `workers`, in id order.");
    m.def("drop_on_thread", &drop_on_thread, "obj"_a.none(),
          "Drops this reference to `obj` on a C++ thread that does not hold the GIL.");
    m.def("make_pool", &pykit::make_pool, "max_workers"_a.none(),
          "A ThreadPoolExecutor of `max_workers` threads.");
}

}  // namespace bridge
