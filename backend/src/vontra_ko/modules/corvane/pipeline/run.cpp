// The driver of the run against a master: the master's duration and analysis, the
// chronology priors, the per-clip pool under one deadline, the second pass and the
// recovery, with the run's progress events and profiler phases.
//
// The driver runs on the service layer's event loop and never blocks it: the master
// analysis runs on a worker of its own, the other blocking stages (the duration read, the
// priors, both passes) in the loop's default executor, and the per-clip pool is closed
// without waiting on the loop thread. Clip outcomes reach the run only through calls
// posted to the loop, where the results gate (read and written on the loop thread only)
// accepts them while the first pass lasts.
#include <nanobind/nanobind.h>

#include <functional>
#include <memory>

#include "binding.h"
#include "pykit/capi.h"
#include "pykit/coro.h"
#include "pykit/errors.h"
#include "pykit/log.h"
#include "pykit/loop.h"
#include "pykit/module.h"
#include "pykit/pools.h"
#include "pykit/pyops.h"
#include "pykit/types.h"
#include "pykit/words.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace pipeline_py {

namespace {

using pykit::checked;
using pykit::Coro;
using pykit::py_await;
using pykit::truthy;

// Builds a fresh dict with its keys in the order listed; a key given twice would keep its last
// value.
nb::dict fields(std::initializer_list<std::pair<const char*, nb::object>> items) {
    nb::dict d;
    for (const auto& [k, v] : items) d[k] = v;
    return d;
}

// in_executor(loop, None, fn, *args) of the service layer: fn(*args) off the loop thread.
nb::object off_loop(nb::handle loop, nb::handle fn, std::initializer_list<nb::handle> args) {
    // The call order is loop, None, fn, then args. The list, and the tuple made from it, hold
    // references, so the handles in `args` need to live no longer than this call.
    nb::list all;
    all.append(loop);
    all.append(nb::none());
    all.append(fn);
    for (nb::handle a : args) all.append(a);
    nb::object in_executor = pykit::import_attr("vontra_ko.modules.corvane.run_control", "in_executor");
    return checked(PyObject_CallObject(in_executor.ptr(), nb::tuple(all).ptr()));
}

// What the run's stages share. Owned jointly with the calls posted to the loop, which may
// run after the driver has ended; `results` and `open` are touched on the loop thread only.
struct Run {
    // `self` is the extension module, through which the stages look up their Python functions by
    // name at call time. The request and callback stay as given for the whole run.
    nb::object self, req, on_event, loop;
    // Filled in stage order: the duration before any stage, then the two analyses by master_stage.
    // Pool threads read all three during the first pass, so nothing may assign them while it runs.
    nb::object master_duration, master_coarse, master_fine;
    // True when more than half of the newly found priors lie after the master's end. It is set
    // before the first pass, which copies it once on starting.
    bool unreliable = false;
    bool open = false;  // the results gate
    // In order of arrival, not of the request. Crashed clips leave no entry, so it can be shorter
    // than the clip list.
    nb::list results;
};

// ---- master analysis ----------------------------------------------------------------------------

Coro<nb::object> master_stage(std::shared_ptr<Run> run, nb::object /*entered*/) {
    // One worker is enough, as a single job is submitted; the pool lives for this stage alone.
    nb::object pool = pykit::make_pool(nb::int_(1));
    nb::object build = pykit::module_global(
        run->self, "contextual")(pykit::module_global(run->self, "_build_master_artifacts"));
    nb::object pending = run->loop.attr("run_in_executor")(pool, build, run->req.attr("master_path"),
                                                            run->req.attr("project_path"));
    // The error is kept aside so that the pool is shut down on every path before it goes on to the
    // caller.
    pykit::Failure failed;
    nb::object artifacts;
    try {
        artifacts = co_await py_await(std::move(pending));
    } catch (...) {
        failed.capture();
    }
    // After an error or a cancellation the build is not waited for: it ends on its own
    // thread, and its cache write stays behind the source-generation check.
    try {
        // After success the shutdown may wait, since the only job has already ended; after a
        // failure it returns at once.
        pykit::shutdown_pool(pool, !failed, static_cast<bool>(failed));
    } catch (...) {
        failed.replace();
    }
    // This has to come before the reads below: after a failed build `artifacts` is still empty and
    // has no attributes to read.
    failed.rethrow();
    const State& s = state();
    // Converted once here and kept in the run, so that every clip and the second pass work on the
    // same arrays.
    run->master_coarse = s.ascontiguous(artifacts.attr("mfcc_coarse"));
    run->master_fine = s.ascontiguous(artifacts.attr("mfcc_fine"));
    // The analysis itself travels in `run`; this value just tells the driver that the stage
    // reached its end.
    co_return nb::bool_(true);
}

// ---- chronology priors --------------------------------------------------------------------------

// (enriched tasks, priors found, priors after the master's end), run off the loop.
nb::object chronology_priors(nb::handle self, nb::handle clips, nb::handle start, nb::handle mode,
                             nb::handle master_duration) {
    // Each task adds exactly one entry, so order and length match `clips` even when a prior can't
    // be built.
    nb::list enriched;
    long total = 0, impossible = 0;
    nb::object clip_task = pykit::module_global(self, "ClipTask");
    for (nb::handle task : clips) {
        // A task that brings its own expected start passes unchanged and enters neither counter,
        // so it has no say in whether the priors are judged unreliable.
        if (!task.attr("expected_start_sec").is_none()) {
            enriched.append(task);
            continue;
        }
        // The original task is the fallback: if anything below raises, the clip still goes into
        // the run, without a prior.
        nb::object chosen = nb::borrow(task);
        try {
            nb::object chrono = call(pykit::module_global(self, "build_chronology"), {},
                                     {{"clip_path", task.attr("clip_path")},
                                      {"master_start", nb::borrow(start)},
                                      {"mode", nb::borrow(mode)}});
            nb::object prior = chrono.attr("expected_start_sec");
            // A new task is built instead of changing the caller's. Only these four fields are
            // carried over, so a further ClipTask field would have to be added here too. It is
            // built even when the prior is None.
            nb::object renewed = call(clip_task, {},
                                      {{"device_id", task.attr("device_id")},
                                       {"clip_path", task.attr("clip_path")},
                                       {"expected_start_sec", prior},
                                       {"clip_name", task.attr("clip_name")}});
            if (!prior.is_none()) {
                // Compared before either counter moves, so a comparison that raises counts
                // nothing. The test is strict: with a master of 3600 s, a prior of 3600 is found
                // but not late, while 3601 is both.
                const bool late = pykit::compare(prior, master_duration, Py_GT);
                ++total;
                if (late) ++impossible;
            }
            // Assigned last, so a task is replaced only after every step for it has succeeded.
            chosen = renewed;
        } catch (nb::python_error& e) {
            // Cancellation and similar errors must end the stage; just ordinary ones are confined
            // to the clip.
            if (!pykit::is_ordinary(e)) throw;
            call(pykit::module_global(self, "logger").attr("error"),
                 {nb::str("chronology prep failed for %s"), task.attr("clip_path")},
                 {{"exc_info", nb::borrow(e.value())}});
        }
        enriched.append(chosen);
    }
    return nb::make_tuple(enriched, total, impossible);
}

Coro<nb::object> chronology_stage(std::shared_ptr<Run> run, nb::object start, nb::object /*entered*/) {
    // Wraps the C++ function as a Python callable for the executor. It owns a reference to the
    // module, so the module outlives the job.
    nb::object stage = nb::cpp_function(
        [owner = run->self](nb::handle clips, nb::handle start, nb::handle mode, nb::handle duration) {
            return chronology_priors(owner, clips, start, mode, duration);
        },
        nb::name("chronology_prior"));
    // The arguments are positional and must follow the lambda's parameter order: clips, start,
    // mode, duration.
    nb::object pending = off_loop(run->loop, stage,
                                  {run->req.attr("clips"), start, run->req.attr("chronology_mode"), run->master_duration});
    nb::object made = co_await py_await(std::move(pending));
    co_return made;
}

// ---- first pass ---------------------------------------------------------------------------------

nb::object payload_of(nb::handle r) {
    // `state` is the constant "done" for each delivered clip; how the clip fared is in `status`
    // and `bucket`.
    return fields({{"clip_id", r.attr("clip_id")},
                   {"device_id", r.attr("device_id")},
                   {"clip_name", r.attr("clip_name")},
                   {"state", nb::str("done")},
                   {"score", r.attr(pykit::fields::standard_score)},
                   {pykit::fields::offset_frames, r.attr(pykit::fields::offset_frames)},
                   {pykit::fields::offset_seconds, r.attr(pykit::fields::offset_seconds)},
                   {pykit::fields::duration_seconds, r.attr(pykit::fields::duration_seconds)},
                   {"status", r.attr("status")},
                   {"bucket", r.attr(pykit::fields::confidence_bucket)}});
}

Coro<nb::object> first_pass(std::shared_ptr<Run> run, nb::object enriched, nb::object /*entered*/) {
    nb::object self = run->self, module = pykit::module_name(self);
    nb::object req = run->req;
    nb::object master_path = req.attr("master_path"), mode = req.attr("chronology_mode"),
               frame_rate = req.attr("frame_rate"), project_path = req.attr("project_path");
    // One Python bool made up front, so that every clip is processed under the same judgement of
    // the priors.
    nb::object unreliable = nb::bool_(run->unreliable);
    nb::object process = pykit::closure(
        nb::cpp_function(
            [self, run, master_path, mode, frame_rate, project_path, unreliable](nb::handle task) -> nb::object {
                // Runs on a pool thread. An ordinary error is logged and becomes None, so one bad
                // clip doesn't end the batch; `progress` then drops the None.
                try {
                    return pykit::module_global(self, "_process_clip_sync")(
                        master_path, task, run->master_duration, mode, run->master_coarse, run->master_fine,
                        frame_rate, unreliable, project_path);
                } catch (nb::python_error& e) {
                    if (!pykit::is_ordinary(e)) throw;
                    call(pykit::module_global(self, "logger").attr("error"), {nb::str("clip task crashed")},
                         {{"exc_info", nb::borrow(e.value())}});
                    return nb::none();
                }
            },
            nb::name("process"), nb::arg("task").none()),
        "process", "run_pipeline.<locals>.process", module);
    nb::object progress = pykit::closure(
        nb::cpp_function(
            [run](nb::handle outcome) {
                // None marks a crashed clip. The gate can be read without a lock because this body
                // runs on the loop thread.
                if (outcome.is_none() || !run->open) return;
                // Stored before the event goes out, so a callback that raises does not lose the
                // result.
                run->results.append(outcome);
                run->on_event("clip_progress", payload_of(outcome));
            },
            nb::name("progress"), nb::arg("result").none()),
        "progress", "run_pipeline.<locals>.progress", module);
    nb::object loop = run->loop;
    // Posts `progress` to the loop instead of calling it, which keeps the gate and the list off
    // the worker threads. Through `progress` it also keeps the Run alive for as long as a posted
    // call is pending.
    nb::object hand_over = pykit::closure(
        nb::cpp_function([loop, progress](nb::handle outcome) { pykit::post_unless_closed(loop, progress, outcome); },
                         nb::name("hand_over_result"), nb::arg("o").none()),
        "hand_over_result", "run_pipeline.<locals>.hand_over_result", module);
    // Tasks that name the same clip path get equal keys.
    nb::object media_key = pykit::closure(
        nb::cpp_function([](nb::handle task) -> nb::object { return task.attr("clip_path"); },
                         nb::name("clip_media_key"), nb::arg("task").none()),
        "clip_media_key", "run_pipeline.<locals>.clip_media_key", module);

    // Opened before any clip is submitted; otherwise the earliest outcomes would be dropped.
    run->open = true;
    nb::object pool = pykit::make_pool(pykit::module_global(self, "get_worker_count")());
    nb::object clips = nb::int_(nb::len(nb::object(req.attr("clips"))));
    // One limit for the whole batch, whatever the worker count: 12 clips get 12 times
    // CLIP_TIMEOUT_SEC, and an empty request still gets one share rather than a zero deadline.
    nb::object deadline =
        pykit::mul(pykit::module_global(self, "CLIP_TIMEOUT_SEC"), state().max(nb::int_(1), clips));
    // `failed` covers every abnormal end, a timeout included, and `cancelled` the non-ordinary
    // errors among them. They are carried out of the handlers because C++ forbids co_await inside
    // a catch block, and closing the pool may need one.
    bool failed = false, cancelled = false;
    pykit::Failure failure;
    try {
        nb::object map_media = pykit::import_attr("vontra_ko.modules.corvane.sync_io", "map_media");
        nb::object job = off_loop(loop, map_media,
                                  {process, enriched, media_key,
                                   pykit::module_global(self, "get_worker_count")(), pool, hand_over});
        auto limited = pykit::with_timeout(deadline, std::move(job));
        co_await std::move(limited);
    } catch (nb::python_error& e) {
        failed = true;
        // A timeout is not captured in `failure`, so the stage still ends normally and the run
        // goes on with the clips delivered in time. `failed` stays true so that the pool is closed
        // as after an error.
        if (e.matches(PyExc_TimeoutError)) {
            pykit::module_global(self, "logger")
                .attr("warning")("Scadenza del lotto clip: si conservano i risultati già consegnati");
        } else {
            // Other errors are captured and thrown again once the pool is dealt with.
            cancelled = !pykit::is_ordinary(e);
            failure.capture();
        }
    } catch (...) {
        // An exception from C++ rather than Python counts as a failure but not as a cancellation,
        // so the running clips are still awaited.
        failed = true;
        failure.capture();
    }
    // Must precede the close below: while that is awaited the loop keeps running posted calls, and
    // an open gate would let clips in after the deadline.
    run->open = false;
    // Late outcomes are dropped by the closed gate. The pool is closed without holding the
    // loop: at once when it is idle, otherwise queued clips are cancelled and the running
    // ones awaited off the loop; a cancelled run does not wait for them at all.
    try {
        if (cancelled) {
            pykit::shutdown_pool(pool, false, true);
        } else {
            auto closing = pykit::close_off_loop(loop, pool, failed);
            co_await std::move(closing);
        }
    } catch (...) {
        failure.replace();
    }
    failure.rethrow();
    co_return nb::bool_(true);
}

// ---- passes -------------------------------------------------------------------------------------

// results = stage(...) off the loop; an ordinary error keeps the list it had, after the
// fallback event and the log line.
Coro<nb::object> pass_stage(std::shared_ptr<Run> run, const char* name, const char* fallback, const char* message,
                            nb::object current, nb::object args, nb::object /*entered*/) {
    // `name`, `fallback` and `message` are raw pointers read after a suspension, so callers must
    // pass strings that outlive the coroutine, such as literals.
    nb::object self = run->self;
    // The frame rate is bound by keyword, which leaves the positional arguments to each pass's own
    // `args`.
    nb::object stage =
        state().partial(pykit::module_global(self, name), "frame_rate"_a = run->req.attr("frame_rate"));
    nb::object in_executor = pykit::import_attr("vontra_ko.modules.corvane.run_control", "in_executor");
    // `args` is appended to the fixed three, so the refinement is called as stage(results, coarse,
    // duration, clip_by_id). Errors raised up to this point, such as an unknown function name, are
    // outside the try and get no fallback.
    nb::object pending = checked(PyObject_CallObject(
        in_executor.ptr(), nb::tuple(pykit::add(nb::make_tuple(run->loop, nb::none(), stage), args)).ptr()));
    nb::object made;
    std::exception_ptr failed;
    try {
        made = co_await py_await(std::move(pending));
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        nb::python_error error = pykit::as_python_error(failed);
        // A cancellation goes on to the caller; falling back here would let a cancelled run
        // continue.
        if (!pykit::is_ordinary(error)) throw error;
        // The event carries only the error's class name; the full exception goes to the log.
        pykit::emit(self, "warning", fallback, {{"error_class", nb::object(error.type().attr("__name__"))}});
        call(pykit::module_global(self, "logger").attr("error"), {nb::str(message)},
             {{"exc_info", nb::borrow(error.value())}});
        // This is the same list object that was passed to the stage, not a copy, so changes the
        // stage made in place before failing would remain in it.
        co_return current;
    }
    co_return made;
}

// ---- the run --------------------------------------------------------------------------------------

Coro<nb::object> run_pipeline(nb::object self, nb::object req, nb::object on_event, nb::object profiler,
                              nb::object emit_run_complete) {
    auto run = std::make_shared<Run>();
    run->self = self;
    run->req = req;
    run->on_event = on_event;
    // asyncio raises here if no loop is running in this thread.
    run->loop = pykit::import_attr("asyncio", "get_running_loop")();
    const State& s = state();
    nb::object master_path = req.attr("master_path");

    // Read first because run_started reports it. If the read fails, the run ends before any event
    // is sent.
    nb::object reading =
        off_loop(run->loop, pykit::module_global(self, "_master_duration_sec"), {master_path});
    run->master_duration = co_await py_await(std::move(reading));
    on_event("run_started", fields({{"run_id", req.attr("run_id")},
                                    {"total_clips", nb::int_(nb::len(nb::object(req.attr("clips"))))},
                                    {"master", text(master_path)},
                                    {"master_duration_sec", run->master_duration}}));

    // A run cancelled through its flag stops before its next stage and sends no completion.
    const auto stop_if_cancelled = [self] { pykit::module_global(self, "check_cancelled")(); };
    // check_cancelled signals by raising, and nothing in this driver catches it, so the error
    // leaves through the coroutine.
    stop_if_cancelled();
    // The bound shared_ptr is copied into the stage, and the phase supplies the one argument left
    // open, `entered`.
    auto analysing = pykit::phase(profiler, nb::str("corvane.master_artifacts"),
                                  fields({{"master_duration_sec", run->master_duration}}),
                                  std::bind_front(master_stage, run));
    auto analysed = co_await std::move(analysing);
    // A profiler that swallowed the analysis's error leaves no master analysis to go on with.
    pykit::product(std::move(analysed), "master_coarse");

    MasterStart start = master_start(master_path, run->master_duration);
    nb::object clips = req.attr("clips");
    stop_if_cancelled();
    auto prioring = pykit::phase(profiler, nb::str("corvane.chronology_prior"),
                                 fields({{"clip_count", nb::int_(nb::len(clips))}}),
                                 std::bind_front(chronology_stage, run, start.local));
    nb::object priors = pykit::product(co_await std::move(prioring), "enriched_clips");
    // The order is that of the tuple made in chronology_priors: tasks, priors found, late priors.
    auto [enriched, total, impossible] = pykit::unpack<3>(priors);
    const long found = nb::cast<long>(total), late = nb::cast<long>(impossible);
    // A strict majority is needed: 3 late of 6 gives 0.5 and the priors stand, 4 of 6 gives about
    // 0.67 and they are unreliable. With none found, the first test avoids a division by zero.
    run->unreliable = found > 0 && static_cast<double>(late) / static_cast<double>(found) > 0.5;

    stop_if_cancelled();
    auto syncing = pykit::phase(profiler, nb::str("corvane.clip_sync"),
                                fields({{"clip_count", nb::int_(nb::len(enriched))},
                                        {"workers", pykit::module_global(self, "get_worker_count")()}}),
                                std::bind_front(first_pass, run, enriched));
    // The outcome is not checked, unlike the two stages before: if the profiler swallowed an
    // error, the run goes on with whatever reached `run->results`.
    co_await std::move(syncing);

    nb::list lines;
    // Sorted for the event alone, since clips arrive in whatever order they finish; the passes
    // below get the list in arrival order. The rounding to two decimals likewise touches only the
    // event.
    for (nb::handle r : s.sorted(run->results, "key"_a = s.device_clip))
        lines.append(fields({{"device", r.attr("device_id")},
                             {"clip", r.attr("clip_name")},
                             {"offset", round_to(r.attr(pykit::fields::offset_seconds), 2)},
                             {"score", round_to(r.attr(pykit::fields::standard_score), 2)},
                             {"status", r.attr("status")}}));
    pykit::emit(self, "info", "corvane.pass1_offsets", {{"clips", lines}});
    // Built from the enriched tasks, so both passes see the priors. Two tasks with the same device
    // and clip name share a key, and the later one stays.
    nb::dict clip_by_id;
    for (nb::handle task : enriched) clip_by_id[clip_key(task.attr("device_id"), task.attr("clip_name"))] = task;

    // Another reference to the same list, not a copy. The gate is closed by now, so late clips
    // cannot alter it under the passes.
    nb::object results = run->results;
    stop_if_cancelled();
    auto refining = pykit::phase(
        profiler, nb::str("corvane.refine_weak"), fields({{"results_in", nb::int_(nb::len(results))}}),
        std::bind_front(pass_stage, run, "_refine_weak_clips", "corvane.refinement.fallback_pass1",
                        "second-pass refinement failed; using pass-1 results", results,
                        nb::make_tuple(results, run->master_coarse, run->master_duration, clip_by_id)));
    auto refined = co_await std::move(refining);
    // Empty when the profiler swallowed the stage's error; the pass-1 list is then kept.
    if (refined) results = std::move(*refined);

    stop_if_cancelled();
    // The arguments are bound after the refinement, so recovery works on the refined list and also
    // falls back to it.
    auto recovering = pykit::phase(
        profiler, nb::str("corvane.recover_weak"), fields({{"results_in", nb::int_(nb::len(results))}}),
        std::bind_front(pass_stage, run, "_recover_weak_clips", "corvane.recovery.fallback",
                        "weak-clip recovery failed; using pre-recovery results", results,
                        nb::make_tuple(results, clip_by_id)));
    auto recovered = co_await std::move(recovering);
    if (recovered) results = std::move(*recovered);

    // A flag raised during the recovery is still seen here: the run then ends with an error and
    // neither announces nor returns its results.
    stop_if_cancelled();
    // Without the event the results are returned all the same. The count is that of the final
    // list, after both passes.
    if (truthy(emit_run_complete))
        on_event("run_complete", fields({{"run_id", req.attr("run_id")}, {"results_count", nb::int_(nb::len(results))}}));
    co_return results;
}

}  // namespace

void add_run(nb::module_& m) {
    // A borrowed handle, so that the function stored in the module does not in turn own the module
    // and form a reference cycle; each call takes its own reference for the length of the run.
    nb::handle self = m;
    m.def(
        "run_pipeline",
        [self](nb::object req, nb::object on_event, nb::object profiler, nb::object emit_run_complete) {
            return pykit::coroutine("run_pipeline", run_pipeline(nb::borrow(self), std::move(req), std::move(on_event),
                                                                 std::move(profiler), std::move(emit_run_complete)));
        },
        "req"_a.none(), "on_event"_a.none(), "profiler"_a.none() = nb::none(),
        "emit_run_complete"_a.none() = nb::bool_(true),
        nb::sig("def run_pipeline(req: PipelineRequest, on_event: EventCallback, profiler: object | None = None, "
                "emit_run_complete: bool = True) -> collections.abc.Coroutine[object, object, list[vontra_ko.config.CorvaneResult]]"),
        "Runs the synchronisation of every clip of the request against its master and returns\n"
        "the accepted result records, reporting run_started, clip_progress and run_complete.");
    // Rebinds the name to the wrapped function, so Python callers get the wrapper. It has to
    // follow the def above, and `sync_io_run` must already be reachable through the module when
    // add_run is called.
    m.attr("run_pipeline") = pykit::module_global(m, "sync_io_run")(m.attr("run_pipeline"));
}

}  // namespace pipeline_py
