// freeweave, continued: placement snapshots. While pairs are measured, a task on the loop
// places the edges collected so far and publishes them as provisional; after each later
// stage the run publishes its records, seen through the camera-order pass on copies.
// Provisional placement never harms the run: its first failure trips a one-shot latch,
// which writes one warning and stops every further hand-over.
#include <nanobind/nanobind.h>

#include <utility>

#include "binding.h"
#include "pykit/capi.h"
#include "pykit/coro.h"
#include "pykit/errors.h"
#include "pykit/log.h"
#include "pykit/module.h"
#include "pykit/records.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;
using pykit::checked;
using pykit::Coro;

namespace freeweave_py {

// The dump is made in "json" mode, so the payloads hold JSON-ready values instead of live records.
// Order follows the input, and empty input gives an empty list.
nb::list dump_all(nb::handle records) {
    nb::list out;
    for (nb::handle r : records)
        out.append(pykit::call_kw(attr(r, "model_dump"), nb::make_tuple(), {{"mode", "json"}}));
    return out;
}

// A missing or empty camera_ids becomes a new empty set, so the camera-order pass gets a set even
// when the request names no camera. Otherwise the request's own object is handed back, not a copy.
nb::object camera_set(nb::handle req) {
    nb::object cams = attr(req, "camera_ids");
    return pykit::truthy(cams) ? cams : nb::object(nb::set());
}

namespace {

// ---- the failure latch ------------------------------------------------------------------------

void failure_init(nb::handle self) {
    self.attr("_lock") = pykit::import_attr("threading", "Lock")();
    self.attr("_tripped") = nb::bool_(false);
}

bool failure_tripped(nb::handle self) {
    return pykit::truthy(attr(self, "_tripped"));
}

// The first caller wins under the lock; its warning is written after the lock is let go.
void failure_trip(nb::handle module, nb::handle self, nb::handle stage, nb::handle exc) {
    nb::object lock = attr(self, "_lock");
    lock.attr("acquire")();
    bool won = false;
    // Attribute access can raise, so the lock is released on that path too; otherwise the next
    // caller of trip would block forever.
    try {
        if (!failure_tripped(self)) {
            self.attr("_tripped") = nb::bool_(true);
            won = true;
        }
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    // If two callers trip at once, the first finds false, sets true and goes on to warn; the
    // second finds true and returns here without a word.
    if (!won) return;
    nb::object type_name = attr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), "__name__");
    pykit::emit(module, "warning", "corvane.provisional.failed",
                {{"stage", nb::borrow(stage)},
                 {"error_type", type_name},
                 {"message", checked(PyObject_Str(exc.ptr()))}});
}

// ---- provisional snapshots ----------------------------------------------------------------------

Coro<nb::object> provisional_snapshots(nb::object self, nb::object collector, nb::object placer,
                                       nb::object interval_sec, nb::object stop, nb::object on_event,
                                       nb::object failure) {
    nb::object wait_for = pykit::import_attr("asyncio", "wait_for");
    nb::object timeout_error = pykit::import_attr("asyncio", "TimeoutError");
    // A collector still at version 0 counts as already seen, so nothing is placed before its
    // version first moves.
    nb::object seen = nb::int_(0);
    std::exception_ptr failed;
    try {
        while (!pykit::truthy(stop.attr("is_set")()) && !pykit::truthy(attr(failure, "tripped"))) {
            // The stop event doubles as the timer. With an interval of 2.0 and stop unset, the
            // wait times out after 2 seconds and a round begins; if stop is set after 0.5 seconds,
            // the wait ends at once.
            nb::object waiting = wait_for(stop.attr("wait")(), interval_sec);
            try {
                co_await pykit::py_await(std::move(waiting));
            } catch (nb::python_error& e) {
                // A timeout is the normal tick. Anything else, cancellation of the task included,
                // goes to the outer handler.
                if (!e.matches(timeout_error)) throw;
            }
            // Both flags may have changed while the coroutine was suspended, so they are read
            // again before any work.
            if (pykit::truthy(stop.attr("is_set")()) || pykit::truthy(attr(failure, "tripped"))) break;
            pykit::module_global(self, "check_cancelled")();
            // The version is read before the edges. Edges added in between are placed now and at
            // worst placed again next round, whereas the opposite order could mark them as seen
            // without placing them.
            nb::object version = attr(collector, "version");
            if (pykit::compare(version, seen, Py_EQ)) continue;
            // Marked before placing, so a version that yields no results is not retried. With
            // versions 3, 3, 5 on successive ticks, the first and third are placed and the second
            // goes back to waiting.
            seen = version;
            // This call is not awaited, so the event loop stands still until placing returns.
            nb::object results = attr(placer, "place")(attr(collector, "edges"));
            // Checked again because the run may have been cancelled during placing; a cancelled
            // run must not publish.
            pykit::module_global(self, "check_cancelled")();
            if (!pykit::truthy(results) || pykit::truthy(attr(failure, "tripped"))) continue;
            nb::dict payload;
            payload["phase"] = "measure";
            payload["confirmed"] = false;
            payload["provisional"] = true;
            payload["anchor"] = attr(placer, "anchor");
            payload["results"] = dump_all(results);
            on_event("placement_snapshot", payload);
        }
    } catch (...) {
        // Also catches what on_event raises, so a failing listener is handled like a failing
        // placement.
        failed = std::current_exception();
    }
    if (failed) {
        nb::python_error error = pykit::as_python_error(failed);
        // Tested before the general case, so that a cancelled run is never recorded as a placement
        // failure.
        if (error.matches(pykit::module_global(self, "SyncCancelled"))) co_return nb::none();
        // Errors that is_ordinary refuses pass on to the awaiting code and leave the latch
        // untouched.
        if (!pykit::is_ordinary(error)) throw error;
        // The error ends here: the latch keeps it as a warning of stage "loop", and the awaiting
        // code just gets None.
        attr(failure, "trip")("loop", error.value());
    }
    co_return nb::none();
}

// ---- stage snapshots ----------------------------------------------------------------------------

void placement_snapshot(nb::handle self, nb::handle results, nb::handle req, nb::handle on_event,
                        nb::handle phase) {
    nb::list visible;
    for (nb::handle r : results)
        visible.append(pykit::call_kw(attr(r, "model_copy"), nb::make_tuple(), {{"deep", true}}));
    // The pass works on the list in place and its return value is not used, so the dump below must
    // come after it. Without the deep copies its changes would reach the run's own records.
    pykit::module_global(self, "enforce_lensorder")(visible, attr(req, "frame_rate"), camera_set(req));
    nb::dict payload;
    payload["phase"] = phase;
    // Unlike the payload of the measuring loop, this one carries neither "provisional" nor
    // "anchor". Errors here go to the caller and do not trip the latch.
    payload["confirmed"] = false;
    payload["results"] = dump_all(visible);
    nb::borrow(on_event)("placement_snapshot", payload);
}

}  // namespace

void add_snapshots(nb::module_& m) {
    // A borrowed handle, captured by the lambdas below so that they can reach the module's globals
    // and its log.
    nb::handle self = m;
    pykit::ClassBuilder(m, "_ProvisionalFailure",
                        "The run's one-shot latch of provisional placement.\n\n"
                        "The first failure writes one warning, and from then on no edge is handed over and the "
                        "snapshot\n"
                        "task ends.")
        .method("__init__", &failure_init, nb::sig("def __init__(self) -> None"))
        .method(
            "trip",
            [self](nb::handle latch, nb::handle stage, nb::handle exc) {
                failure_trip(self, latch, stage, exc);
            },
            "stage"_a.none(), "exc"_a.none(),
            nb::sig("def trip(self, stage: str, exc: BaseException) -> None"),
            "Trips the latch; only the first caller writes \"corvane.provisional.failed\".")
        .property("tripped", &failure_tripped, nb::sig("def tripped(self) -> bool"),
                  "Whether provisional placement has failed in this run.")
        .instance_attr("_lock", "typing.Any")
        .instance_attr("_tripped", "bool")
        .make_class(nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));

    m.def(
        "_provisional_snapshots",
        [self](nb::object collector, nb::object placer, nb::object interval_sec, nb::object stop,
               nb::object on_event, nb::object failure) {
            // The coroutine outlives this call, so it gets its own reference to the module and
            // takes over the arguments; plain handles could dangle once the call has returned.
            return pykit::coroutine(
                "_provisional_snapshots",
                provisional_snapshots(nb::borrow(self), std::move(collector), std::move(placer),
                                      std::move(interval_sec), std::move(stop), std::move(on_event),
                                      std::move(failure)));
        },
        "collector"_a.none(), "placer"_a.none(), "interval_sec"_a.none(), "stop"_a.none(),
        "on_event"_a.none(), "failure"_a.none(),
        nb::sig(
            "def _provisional_snapshots(collector: typing.Any, placer: typing.Any, interval_sec: float, "
            "stop: "
            "asyncio.Event, on_event: collections.abc.Callable[[str, dict[str, typing.Any]], None], failure: "
            "_ProvisionalFailure) -> collections.abc.Coroutine[typing.Any, typing.Any, None]"),
        "Coroutine: at most once per interval_sec, while stop is not set and the latch holds, places\n"
        "the edges collected since the last attempt and publishes the records as a provisional\n"
        "\"placement_snapshot\"; a cancelled run ends it silently, any other failure trips the latch.");
    // Plain handles are enough here, since the work is finished before the call returns.
    m.def(
        "_placement_snapshot",
        [self](nb::handle results, nb::handle req, nb::handle on_event, nb::handle phase) {
            placement_snapshot(self, results, req, on_event, phase);
        },
        "results"_a.none(), "req"_a.none(), "on_event"_a.none(), "phase"_a.none(),
        nb::sig(
            "def _placement_snapshot(results: list[vontra_ko.config.CorvaneResult], req: MasterlessRequest, "
            "on_event: collections.abc.Callable[[str, dict[str, typing.Any]], None], phase: str) -> None"),
        "Publishes the records as a \"placement_snapshot\" of the given phase, after the camera-order\n"
        "pass on deep copies; the records themselves are left as they are.");
}

}  // namespace freeweave_py
