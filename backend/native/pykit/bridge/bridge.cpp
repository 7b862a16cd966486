// _pykit_bridge: coroutine functions written in C++ that asyncio drives; each small
// function exercises one part of the kit's coroutine machinery.
#include "bridge.h"

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include <nanobind/stl/string.h>

#include "pykit/coro.h"
#include "pykit/errors.h"
#include "pykit/log.h"
#include "pykit/module.h"

using namespace nanobind::literals;
namespace nb = nanobind;
using pykit::Coro;
using pykit::py_await;

namespace bridge {

// asyncio raises RuntimeError when no loop is running in the calling thread, so call this only
// from code that the loop drives.
nb::object running_loop() {
    return pykit::import_attr("asyncio", "get_running_loop")();
}

namespace {

// ---- the coroutine object ------------------------------------------------------------------

Coro<nb::object> echo(nb::object value) {
    co_return value;
}

// The coroutine takes the awaitable by value, so its frame owns a reference for as long as it is
// suspended.
Coro<nb::object> await_value(nb::object awaitable) {
    nb::object value = co_await py_await(std::move(awaitable));
    co_return value;
}

// Strictly one after another: the values keep the order of the list, and the first error ends the
// coroutine with the later awaitables never awaited.
Coro<nb::object> await_all(nb::list awaitables) {
    nb::list values;
    for (nb::handle a : awaitables) {
        // The loop's handle owns nothing; borrow takes a reference of its own for py_await to
        // consume.
        nb::object value = co_await py_await(nb::borrow(a));
        values.append(value);
    }
    co_return values;
}

// Calls fn() while the body runs (re-entry, StopIteration leaving the body).
Coro<nb::object> call_during(nb::object fn) {
    nb::object value = fn();
    co_return value;
}

// Awaits `first`, swallowing whatever it raises (GeneratorExit included), then `second`.
Coro<nb::object> stubborn(nb::object first, nb::object second, nb::list log) {
    // Only the first await is inside the try. C++ forbids co_await in a handler, so the second
    // await comes after the block, and whatever it raises leaves the coroutine.
    try {
        nb::object value = co_await py_await(std::move(first));
        log.append(value);
    } catch (nb::python_error& e) {
        // The log thus receives either the value of `first` or the type of its error, never both.
        log.append(nb::borrow(e.type()));
    }
    nb::object value = co_await py_await(std::move(second));
    co_return value;
}

// The written-out finally: the clean-up runs on every way out and may itself await.
Coro<nb::object> guarded(nb::object awaitable, nb::list log, nb::object cleanup) {
    // C++ has no finally, and a handler may not contain co_await, so the error is parked here
    // while the clean-up awaits outside any handler.
    pykit::Failure failed;
    nb::object value;
    try {
        value = co_await py_await(std::move(awaitable));
    } catch (...) {
        // catch (...) takes C++ exceptions as well as Python errors, so the clean-up follows
        // either.
        failed.capture();
    }
    log.append("cleanup");
    try {
        // Without a cleanup there is no await, yet "cleaned" is still logged; a cleanup that
        // raises skips that entry.
        if (!cleanup.is_none()) co_await py_await(std::move(cleanup));
        log.append("cleaned");
    } catch (...) {
        // An error of the clean-up is recorded here rather than thrown on the spot, so both ways
        // out meet at the rethrow below.
        failed.replace();
    }
    // Must come before co_return: after a failed await `value` is still the null object it was
    // declared as.
    failed.rethrow();
    co_return value;
}

// Awaits `awaitable` inside another body of the same coroutine object, `depth` deep.
Coro<nb::object> nested(nb::object awaitable, int depth) {
    // The innermost body does the real await and returns its value bare; each level above wraps
    // it. With depth 2 and a value v the levels give v, then (1, v), then (2, (1, v)). A depth of
    // 0 or less returns v itself.
    if (depth <= 0) {
        nb::object value = co_await py_await(std::move(awaitable));
        co_return value;
    }
    // The child is a C++ body, not a Python awaitable, so it is awaited directly, without
    // py_await.
    auto child = nested(std::move(awaitable), depth - 1);
    nb::object inner = co_await std::move(child);
    co_return nb::make_tuple(depth, inner);
}

// `n` awaits of asyncio.sleep(0): the cost of one step through the Task.
Coro<nb::object> sleeps(std::size_t n) {
    // Looked up once, outside the loop, so the import is not part of the cost of each step.
    nb::object sleep = pykit::import_attr("asyncio", "sleep");
    nb::object zero = nb::int_(0);
    for (std::size_t i = 0; i < n; ++i) {
        // A coroutine object can be awaited only once, so every round needs a new sleep(0).
        nb::object pending = sleep(zero);
        co_await py_await(std::move(pending));
    }
    co_return nb::none();
}

// `n` awaits of in_executor(loop, None, fn): executor round trips.
Coro<nb::object> executor_trips(nb::object self, std::size_t n, nb::object fn) {
    nb::object loop = running_loop();
    // Fetched once through the module object, so rebinding the module's name while the loop runs
    // does not change the function used.
    nb::object in_executor = pykit::module_global(self, "in_executor");
    for (std::size_t i = 0; i < n; ++i) {
        // Each trip is awaited before the next is requested, so the trips never overlap and the
        // total is the sum of n round trips.
        nb::object pending = in_executor(loop, nb::none(), fn);
        co_await py_await(std::move(pending));
    }
    co_return nb::none();
}

// ---- errors --------------------------------------------------------------------------------

[[noreturn]] void throw_cpp(const std::string& kind) {
    // The names are compared exactly, so any other string, the empty one included, falls through
    // to the thrown int. That int can be caught only by type or by catch (...), as it has no
    // what().
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "out_of_range") throw std::out_of_range("index 7 out of range");
    if (kind == "runtime") throw std::runtime_error("kernel failed");
    throw 42;  // not an exception class at all
}

// Awaits `awaitable`; returns the error object it raised, caught in C++.
Coro<nb::object> catch_error(nb::object awaitable) {
    try {
        nb::object value = co_await py_await(std::move(awaitable));
        // The "ok" tag tells a returned value from a returned error object.
        co_return nb::make_tuple("ok", value);
    } catch (nb::python_error& e) {
        // co_return, unlike co_await, is allowed in a handler. The error becomes an ordinary
        // result, and borrow takes a reference that outlives `e`. A C++ exception is not caught
        // here.
        co_return nb::borrow(e.value());
    }
}

// The await comes first, so the throw happens in a body that may already have been suspended and
// resumed. If the awaitable itself raises, throw_cpp is never reached. No co_return is needed,
// because throw_cpp does not return.
Coro<nb::object> raise_cpp(nb::object awaitable, std::string kind) {
    co_await py_await(std::move(awaitable));
    throw_cpp(kind);
}

// ---- async with, phases, time limits ----------------------------------------------------------

Coro<nb::object> body_awaiting(nb::object awaitable, nb::object entered) {
    // The awaitable stands before `entered` in the parameters so that bind_front can fix it in
    // advance and leave `entered` for the kit to pass.
    nb::object value = co_await py_await(std::move(awaitable));
    co_return nb::make_tuple(entered, value);
}

// `async with cm as v: return (v, await awaitable)`; "suppressed" when the exit swallowed
// the body's error.
Coro<nb::object> with_cm(nb::object cm, nb::object awaitable) {
    // bind_front stores its own reference to the awaitable, leaving a callable that takes just the
    // value the context manager entered with.
    auto inner = pykit::async_with(std::move(cm), std::bind_front(body_awaiting, awaitable));
    auto result = co_await std::move(inner);
    // An empty result means that the body raised and the exit swallowed it, so there is no value
    // to unpack.
    if (!result) co_return nb::str("suppressed");
    co_return std::move(*result);
}

// The entered value is unused, but the parameter must stay because the callable handed to the
// phase is given it. "body done" is logged only when the await did not raise.
Coro<void> body_void(nb::object awaitable, nb::list log, nb::object /*entered*/) {
    co_await py_await(std::move(awaitable));
    log.append("body done");
}

// The kit's phase around a stage: without a profiler it adds nothing.
Coro<nb::object> phase_stage(nb::object profiler, nb::object name, nb::object awaitable, nb::list log,
                             nb::object meta) {
    auto inner = pykit::phase(std::move(profiler), std::move(name), std::move(meta),
                              std::bind_front(body_void, awaitable, log));
    // A body without a value leaves only whether it completed, hence a bool here where
    // phase_product gets an optional.
    bool completed = co_await std::move(inner);
    co_return nb::bool_(completed);
}

// The value a stage made inside the kit's phase, used after it: UnboundLocalError when
// the profiler suppressed the stage's error.
Coro<nb::object> phase_product(nb::object profiler, nb::object name, nb::object awaitable) {
    // Passes a null object as meta, where phase_stage passes the caller's keywords. The body is
    // the same one with_cm uses, so the product is the pair (entered, value).
    auto inner = pykit::phase(std::move(profiler), std::move(name), nb::object(),
                              std::bind_front(body_awaiting, std::move(awaitable)));
    // Empty when the profiler suppressed the stage's error; product below turns that case into the
    // UnboundLocalError, so `artifacts` holds a value whenever the next line is reached.
    std::optional<nb::object> made = co_await std::move(inner);
    nb::object artifacts = pykit::product(std::move(made), "artifacts");
    co_return artifacts;
}

Coro<nb::object> timed(nb::object seconds, nb::object awaitable) {
    auto inner = pykit::with_timeout(std::move(seconds), std::move(awaitable));
    nb::object value = co_await std::move(inner);
    co_return value;
}

// A timed wait on an asyncio.Event whose time-out is ignored: whether the event is set.
Coro<nb::object> wait_event(nb::object event, nb::object seconds) {
    // The try covers creating the wait as well as awaiting it. The value of the wait is dropped,
    // since the answer comes from the event itself.
    try {
        auto inner = pykit::with_timeout(std::move(seconds), event.attr("wait")());
        co_await std::move(inner);
    } catch (nb::python_error& e) {
        // Only TimeoutError and its subclasses are swallowed; anything else, a cancellation
        // included, goes on to the caller.
        if (!e.matches(PyExc_TimeoutError)) throw;
    }
    // Asked after the wait rather than inferred from it, so an event set just as the time ran out
    // still counts as set.
    co_return event.attr("is_set")();
}

// A string selects a C++ exception from throw_cpp; anything else is raised as a Python error. Both
// are really thrown, because std::current_exception gives is_ordinary something to judge only
// while a handler is active.
bool ordinary(nb::object what) {
    if (nb::isinstance<nb::str>(what)) {
        try {
            throw_cpp(nb::cast<std::string>(what));
        } catch (...) {
            return pykit::is_ordinary(std::current_exception());
        }
    }
    try {
        pykit::raise(what);
    } catch (...) {
        return pykit::is_ordinary(std::current_exception());
    }
    return false;
}

}  // namespace

// Each coroutine binding follows one pattern: the lambda moves its arguments into the C++ body,
// whose frame then owns them, and pykit::coroutine wraps that body under its Python name.
// Arguments marked none() accept None; a `log` is not, since the bodies append to it. A new
// coroutine function should take its parameters by value, because references to the lambda's
// arguments would dangle once the lambda returns.
void add_coroutines(nb::module_& m) {
    m.def(
        "echo", [](nb::object value) { return pykit::coroutine("echo", echo(std::move(value))); },
        "value"_a.none(), "Coroutine: returns `value` without awaiting.");
    m.def(
        "await_value",
        [](nb::object awaitable) {
            return pykit::coroutine("await_value", await_value(std::move(awaitable)));
        },
        "awaitable"_a.none(), "Coroutine: `return await awaitable`.");
    m.def(
        "await_all",
        [](nb::list awaitables) { return pykit::coroutine("await_all", await_all(std::move(awaitables))); },
        "awaitables"_a, "Coroutine: awaits each awaitable in turn; the list of their values.");
    m.def(
        "sleeps", [](std::size_t n) { return pykit::coroutine("sleeps", sleeps(n)); }, "n"_a,
        "Coroutine: awaits asyncio.sleep(0) `n` times.");
    // A handle, not an object: the module owns the function and the function owns this lambda, so
    // an owning capture would make a reference cycle.
    nb::handle self = m;
    m.def(
        "executor_trips",
        [self](std::size_t n, nb::object fn) {
            // Here an owning reference is needed, since the coroutine may live longer than the
            // call that made it.
            return pykit::coroutine("executor_trips", executor_trips(nb::borrow(self), n, std::move(fn)));
        },
        "n"_a, "fn"_a.none(), "Coroutine: awaits in_executor(loop, None, fn) `n` times.");
    m.def(
        "call_during",
        [](nb::object fn) { return pykit::coroutine("call_during", call_during(std::move(fn))); },
        "fn"_a.none(), "Coroutine: returns fn(), called while the body runs.");
    m.def(
        "stubborn",
        [](nb::object first, nb::object second, nb::list log) {
            return pykit::coroutine("stubborn",
                                    stubborn(std::move(first), std::move(second), std::move(log)));
        },
        "first"_a.none(), "second"_a.none(), "log"_a,
        "Coroutine: awaits `first` swallowing its error (its type goes to `log`), then returns await "
        "`second`.");
    m.def(
        "guarded",
        [](nb::object awaitable, nb::list log, nb::object cleanup) {
            return pykit::coroutine("guarded",
                                    guarded(std::move(awaitable), std::move(log), std::move(cleanup)));
        },
        "awaitable"_a.none(), "log"_a, "cleanup"_a.none() = nb::none(),
        "Coroutine: `try: return await awaitable finally: log 'cleanup'; await cleanup; log 'cleaned'`.");
    m.def(
        "nested",
        [](nb::object awaitable, int depth) {
            return pykit::coroutine("nested", nested(std::move(awaitable), depth), "bridge.nested");
        },
        "awaitable"_a.none(), "depth"_a, "Coroutine: awaits `awaitable` through `depth` nested C++ bodies.");
    m.def(
        "catch_error",
        [](nb::object awaitable) {
            return pykit::coroutine("catch_error", catch_error(std::move(awaitable)));
        },
        "awaitable"_a.none(), "Coroutine: the error that awaiting raised, caught in C++, or ('ok', value).");
    m.def(
        "raise_cpp",
        [](nb::object awaitable, std::string kind) {
            return pykit::coroutine("raise_cpp", raise_cpp(std::move(awaitable), std::move(kind)));
        },
        "awaitable"_a.none(), "kind"_a,
        "Coroutine: awaits, then throws a C++ exception: 'bad_alloc', 'out_of_range', 'runtime' or a "
        "non-class.");
    // Bound directly, without pykit::coroutine: it awaits nothing and returns its bool at once.
    m.def("ordinary", &ordinary, "error"_a.none(),
          "Whether an exception (instance, class, or the kind of a C++ exception) is an ordinary error.");
    m.def(
        "with_cm",
        [](nb::object cm, nb::object awaitable) {
            return pykit::coroutine("with_cm", with_cm(std::move(cm), std::move(awaitable)));
        },
        "cm"_a.none(), "awaitable"_a.none(),
        "Coroutine: `async with cm as v: return (v, await awaitable)`, or 'suppressed'.");
    // Keyword arguments beyond the named ones are gathered in `meta` and handed to the phase as
    // its metadata.
    m.def(
        "phase_stage",
        [](nb::object profiler, nb::object name, nb::object awaitable, nb::list log, nb::kwargs meta) {
            return pykit::coroutine("phase_stage",
                                    phase_stage(std::move(profiler), std::move(name), std::move(awaitable),
                                                std::move(log), std::move(meta)));
        },
        "profiler"_a.none(), "name"_a.none(), "awaitable"_a.none(), "log"_a, "meta"_a,
        "Coroutine: a stage awaiting `awaitable` inside the kit's profiler phase; False when suppressed.");
    m.def(
        "phase_product",
        [](nb::object profiler, nb::object name, nb::object awaitable) {
            return pykit::coroutine(
                "phase_product", phase_product(std::move(profiler), std::move(name), std::move(awaitable)));
        },
        "profiler"_a.none(), "name"_a.none(), "awaitable"_a.none(),
        "Coroutine: (entered, value) made inside the kit's phase; UnboundLocalError when the phase "
        "suppressed.");
    // Returns the context manager itself, for Python code to enter with `async with`, where
    // phase_stage and phase_product enter the phase from C++.
    m.def(
        "_phase",
        [](nb::object profiler, nb::object name, nb::kwargs meta) {
            return pykit::make_phase(profiler, name, meta);
        },
        "profiler"_a.none(), "name"_a.none(), "meta"_a,
        "The profiler's phase `name` as an async context manager (no-op without one).");
    m.def(
        "timed",
        [](nb::object seconds, nb::object awaitable) {
            return pykit::coroutine("timed", timed(std::move(seconds), std::move(awaitable)));
        },
        "seconds"_a.none(), "awaitable"_a.none(),
        "Coroutine: the value of `awaitable` within `seconds`, else TimeoutError.");
    m.def(
        "wait_event",
        [](nb::object event, nb::object seconds) {
            return pykit::coroutine("wait_event", wait_event(std::move(event), std::move(seconds)));
        },
        "event"_a.none(), "seconds"_a.none(),
        "Coroutine: waits at most `seconds` for an asyncio.Event; whether it is set.");
}

}  // namespace bridge

NB_MODULE(_pykit_bridge, m) {
    m.doc() = "Test-only coroutine functions and thread pieces of the kit's asyncio bridge.";
    // executor_trips looks up "in_executor" on this module when its body runs, so that name must
    // stay in the list even though nothing here calls it directly.
    pykit::bind_names(m, "vontra_ko.modules.corvane.run_control",
                      {"in_executor", "contextual", "check_cancelled", "SyncCancelled"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.sync_io", {"map_media"});
    pykit::bind_names(m, "vontra_ko.pipeline.event", {"emit"});
    m.attr("logger") = pykit::get_logger(m);
    bridge::add_coroutines(m);
    bridge::add_threads(m);
    bridge::add_runs(m);
}
