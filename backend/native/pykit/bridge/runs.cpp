// _pykit_bridge, continued: run-shaped coroutines. A first pass that hands outcomes from
// a pool to the loop under a deadline, and a masterless-shaped run with phases, executor
// stages, a snapshot task, the measurement's finally and the failure guard.
#include <functional>
#include <memory>

#include "bridge.h"
#include "pykit/coro.h"
#include "pykit/log.h"
#include "pykit/loop.h"
#include "pykit/module.h"
#include "pykit/pools.h"
#include "pykit/types.h"

using namespace nanobind::literals;
namespace nb = nanobind;
using pykit::Coro;
using pykit::py_await;

namespace bridge {

namespace {

// The lookup happens when the call is made, so a name rebound in the module is seen by the next
// use rather than fixed at load.
nb::object global(nb::handle self, const char* name) {
    return pykit::module_global(self, name);
}

// ---- a first pass under a deadline ---------------------------------------------------------------

// The results gate: read and written on the loop thread only, owned jointly by the
// coroutine and the posted calls (which may run after the coroutine has ended).
struct Gate {
    // Goes from true to false once, at the end of the timed part of first_pass, and is not
    // reopened. After that, late outcomes no longer change `results`.
    bool open = true;
    nb::list results;
    nb::object on_event;
};

// map_media(work, items, identity, workers, pool, hand_over) in the default executor,
// for at most `deadline` seconds; outcomes reach the loop through posted calls and are
// kept (and sent as "clip_progress") while the gate is open. Gives (results, timed_out).
// The pool is closed without blocking the loop, unless `close_on_loop` asks for the
// close that waits on the loop thread.
Coro<nb::object> first_pass(nb::object self, nb::object work, nb::object items, nb::object pool,
                            nb::object workers, nb::object deadline, nb::object on_event,
                            bool close_on_loop) {
    nb::object loop = running_loop();
    // The `progress` lambda holds its own share, so a posted call that runs after the coroutine
    // frame is gone still finds a live gate to test.
    auto gate = std::make_shared<Gate>();
    gate->on_event = on_event;
    nb::object progress = nb::cpp_function(
        [gate](nb::handle outcome) {
            // Testing the gate needs no lock, because this body and the line that closes the gate
            // both run on the loop thread. The outcome is stored before the event is sent, so it
            // is kept even if on_event raises.
            if (outcome.is_none() || !gate->open) return;
            gate->results.append(outcome);
            gate->on_event("clip_progress", outcome);
        },
        nb::name("progress"));
    // Called where the outcome is produced, off the loop thread, so it only posts `progress` to
    // the loop and touches neither the gate nor on_event itself.
    nb::object hand_over = nb::cpp_function(
        [loop, progress](nb::handle outcome) { pykit::post_unless_closed(loop, progress, outcome); },
        nb::name("hand_over_result"));
    nb::object identity = nb::cpp_function([](nb::handle x) { return nb::borrow(x); }, nb::name("media_key"));
    bool timed_out = false, failed = false;
    // Carries an exception out of its handler: C++ forbids co_await inside a catch block, and
    // closing the pool below may have to await.
    pykit::Failure failure;
    try {
        // map_media's own return value is dropped; outcomes count only if they came through
        // `hand_over` while the gate was open.
        nb::object job = global(self, "in_executor")(loop, nb::none(), global(self, "map_media"), work, items,
                                                     identity, workers, pool, hand_over);
        auto inner = pykit::with_timeout(deadline, job);
        co_await std::move(inner);
    } catch (nb::python_error& e) {
        failed = true;
        // A time-out is an outcome, not an error: nothing is captured, so the coroutine goes on to
        // return what was kept.
        if (e.matches(PyExc_TimeoutError))
            timed_out = true;
        else
            failure.capture();
    } catch (...) {
        failed = true;
        failure.capture();
    }
    // Must precede the pool's closing, since the loop keeps running during that await and may
    // deliver more posted outcomes. With three items, two delivered before the deadline and the
    // third during closing, the return value is two results and timed_out true.
    gate->open = false;
    try {
        if (close_on_loop)
            pykit::shutdown_pool(pool, true);  // waits on the loop thread for the running work
        else {
            // `failed` is true after a time-out as well as after an error, so both close the pool
            // in the same way.
            auto closing = pykit::close_off_loop(loop, pool, failed);
            co_await std::move(closing);
        }
    } catch (...) {
        failure.replace();
    }
    failure.rethrow();
    co_return nb::make_tuple(gate->results, timed_out);
}

// ---- a masterless-shaped run -----------------------------------------------------------------------

nb::dict payload(std::initializer_list<std::pair<const char*, nb::object>> items) {
    nb::dict d;
    // Keys keep the order of the list, and a repeated key keeps its last value.
    for (const auto& [k, v] : items) d[k] = v;
    return d;
}

// Provisional snapshots until `stop` is set: one cycle per `interval` (the time-out of
// the wait is ignored), the run's cancellation token checked, a failure latched once.
Coro<void> snapshot_loop(nb::object self, nb::object stop, nb::object interval, nb::object safe,
                         std::shared_ptr<pykit::OneShotLatch> latch) {
    try {
        while (!pykit::truthy(stop.attr("is_set")()) && !latch->tripped()) {
            try {
                // Waiting on the event doubles as the pause between snapshots: a set `stop` ends
                // it at once instead of after the full interval.
                auto inner = pykit::with_timeout(interval, stop.attr("wait")());
                co_await std::move(inner);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_TimeoutError)) throw;
            }
            // Checked again because `stop` may have been set during the wait. With an interval of
            // 5 and a stop at 12, snapshots go out at about 5 and 10, and none at 12.
            if (pykit::truthy(stop.attr("is_set")()) || latch->tripped()) break;
            global(self, "check_cancelled")();
            safe("placement_snapshot",
                 payload({{"phase", nb::str("measure")}, {"provisional", nb::bool_(true)}}));
        }
    } catch (nb::python_error& e) {
        // A cancelled run ends the task quietly, without tripping the latch or writing a trace.
        if (e.matches(global(self, "SyncCancelled"))) co_return;
        // asyncio's CancelledError derives from BaseException, not Exception, so cancelling the
        // task still propagates. Ordinary errors end here and do not reach whoever awaits the
        // task.
        if (!e.matches(PyExc_Exception)) throw;
        if (latch->trip())
            pykit::emit(self, "warning", "corvane.provisional.failed",
                        {{"stage", "loop"},
                         {"error_type", nb::object(e.type().attr("__name__"))},
                         {"message", nb::str(e.value())}});
    }
}

Coro<nb::object> probe_body(nb::object self, nb::object loop, nb::object safe, nb::object probe,
                            nb::object /*entered*/) {
    nb::object counter = global(self, "_ProgressCounter")(safe, "probe", 2);
    // The probe runs on an executor thread and receives the bound `tick` as its argument; the
    // counter reports through `safe`, which may be called from any thread.
    nb::object found = global(self, "in_executor")(loop, nb::none(), probe, counter.attr("tick"));
    nb::object value = co_await py_await(std::move(found));
    co_return value;
}

Coro<nb::object> solve_body(nb::object safe, nb::object /*entered*/) {
    safe("placement_snapshot", payload({{"phase", nb::str("solve")}}));
    co_return nb::none();
}

Coro<nb::object> in_phase(nb::object self, nb::object profiler, const char* name, nb::dict meta,
                          std::function<Coro<nb::object>(nb::object)> body) {
    // `meta` becomes keyword arguments, as in _phase(profiler, "masterless.probe", clip_count=2).
    // A null result means a Python error is already set, which the python_error thrown below picks
    // up.
    nb::object cm = nb::steal(
        PyObject_Call(global(self, "_phase").ptr(), nb::make_tuple(profiler, name).ptr(), meta.ptr()));
    if (!cm.is_valid()) throw nb::python_error();
    auto inner = pykit::async_with(std::move(cm), std::move(body));
    auto value = co_await std::move(inner);
    if (!value) co_return nb::none();
    co_return std::move(*value);
}

Coro<nb::object> stages(nb::object self, nb::object loop, nb::object safe, nb::object profiler,
                        nb::object probe, nb::object measure, nb::object interval) {
    // bind_front stores copies of the leading arguments, leaving a callable that takes just the
    // entered value supplied by async_with.
    auto probing = in_phase(self, profiler, "masterless.probe", payload({{"clip_count", nb::int_(2)}}),
                            std::bind_front(probe_body, self, loop, safe, probe));
    nb::object probed = co_await std::move(probing);
    nb::object stop = pykit::import_attr("asyncio", "Event")();
    auto latch = std::make_shared<pykit::OneShotLatch>();
    nb::object task = loop.attr("create_task")(
        pykit::coroutine("snapshot_loop", snapshot_loop(self, stop, interval, safe, latch)));
    // From here to the rethrow the code acts as a try/finally: the snapshot task is stopped and
    // awaited whether or not the measurement failed.
    pykit::Failure failed;
    nb::object edges;
    try {
        nb::object measured = global(self, "in_executor")(loop, nb::none(), measure, safe);
        edges = co_await py_await(std::move(measured));
    } catch (...) {
        failed.capture();
    }
    // Has to come before the await of the task, which otherwise would have no signal to leave its
    // loop.
    stop.attr("set")();
    try {
        co_await py_await(std::move(task));
    } catch (...) {
        failed.replace();
    }
    // Rethrown only once the task has ended, and before the solve phase, so a failed measurement
    // never starts solving.
    failed.rethrow();
    auto solving =
        in_phase(self, profiler, "masterless.solve", nb::dict(), std::bind_front(solve_body, safe));
    co_await std::move(solving);
    co_return nb::make_tuple(probed, edges);
}

Coro<nb::object> fake_run(nb::object self, nb::object run_id, nb::object on_event, nb::object profiler,
                          nb::object probe, nb::object measure, nb::object interval) {
    nb::object loop = running_loop();
    nb::object safe = global(self, "_make_threadsafe_on_event")(loop, on_event);
    safe("run_started", payload({{"run_id", run_id}}));
    nb::object value;
    try {
        auto running = stages(self, loop, safe, profiler, probe, measure, interval);
        value = co_await std::move(running);
    } catch (...) {
        nb::python_error error = pykit::as_python_error(std::current_exception());
        // Cancellation and other errors outside Exception pass through without a run_error event
        // or a trace.
        if (!error.matches(PyExc_Exception)) throw error;
        nb::object type_name = error.type().attr("__name__");
        nb::str message(error.value());
        safe("run_error", payload({{"run_id", run_id}, {"error_type", type_name}, {"message", message}}));
        pykit::emit(self, "error", "corvane.run_error", {{"error_type", type_name}, {"message", message}});
        throw error;
    }
    // Outside the try, so it is sent only after the stages succeed; a run that sent run_error
    // never sends run_complete.
    safe("run_complete", payload({{"run_id", run_id}}));
    co_return value;
}

}  // namespace

void add_runs(nb::module_& m) {
    // A non-owning handle, captured by both lambdas. Each call borrows a new reference from it, so
    // the coroutine keeps the module alive while it is suspended.
    nb::handle self = m;
    m.def(
        "first_pass",
        [self](nb::object work, nb::object items, nb::object pool, nb::object workers, nb::object deadline,
               nb::object on_event, bool close_on_loop) {
            return pykit::coroutine(
                "first_pass",
                first_pass(nb::borrow(self), std::move(work), std::move(items), std::move(pool),
                           std::move(workers), std::move(deadline), std::move(on_event), close_on_loop));
        },
        "work"_a.none(), "items"_a, "pool"_a.none(), "workers"_a.none(), "deadline"_a.none(),
        "on_event"_a.none(), "close_on_loop"_a = false,
        "Coroutine: map `work` over `items` on `pool` under a deadline; (results kept, timed out).");
    m.def(
        "fake_run",
        [self](nb::object run_id, nb::object on_event, nb::object profiler, nb::object probe,
               nb::object measure, nb::object interval) {
            return pykit::coroutine(
                "fake_run",
                fake_run(nb::borrow(self), std::move(run_id), std::move(on_event), std::move(profiler),
                         std::move(probe), std::move(measure), std::move(interval)));
        },
        "run_id"_a.none(), "on_event"_a.none(), "profiler"_a.none(), "probe"_a.none(), "measure"_a.none(),
        "interval"_a.none(),
        "Coroutine: a masterless-shaped run over executor fakes; (probe value, measured value).");
}

}  // namespace bridge
