// freeweave, continued: the run itself. One coroutine on the service layer's event loop
// takes the clips through their stages in a fixed order: probing, coarse loading, the
// measured graph with its provisional snapshots, readmission, the solve and the bridge,
// the result records, then the clock gate, the placement gate, recovery, raw refinement,
// recorder groups, the timecode modes and park rescue, the final camera order and the
// treatment of audio-inconsistent clips. Every stage after "run_started" sits inside one
// guard that reports a failure as "run_error" and lets the same exception through.
//
// Probing, measuring, envelope building, refinement and file sizes leave the loop through
// the service layer's executor; loading runs its own pool. Everything else runs on the loop
// thread, one stage at a time, so no two stages change the records at once.
#include <nanobind/nanobind.h>

#include <functional>
#include <memory>
#include <utility>

#include "binding.h"
#include "pykit/capi.h"
#include "pykit/coro.h"
#include "pykit/errors.h"
#include "pykit/log.h"
#include "pykit/loop.h"
#include "pykit/module.h"
#include "pykit/pyops.h"
#include "pykit/types.h"
#include "pykit/words.h"

namespace nb = nanobind;
using namespace nb::literals;
using pykit::checked;
using pykit::compare;
using pykit::Coro;
using pykit::py_await;
using pykit::truthy;

namespace freeweave_py {

namespace {

// PyObject_Size answers -1 with a Python error set when the object has no length. Turning that
// into an exception here keeps the -1 from being passed on as a count.
nb::object length_of(nb::handle o) {
    const Py_ssize_t n = PyObject_Size(o.ptr());
    if (n < 0) throw nb::python_error();
    return nb::int_(n);
}

// Builds the one-entry dict of fields that a stage hands to its profiler phase.
nb::dict meta(const char* key, nb::object value) {
    nb::dict d;
    d[key] = std::move(value);
    return d;
}

// What one run's stages hand each other; local to one call. A product that a suppressed
// stage never made stays invalid, and reading it raises as Python does for an unbound local.
struct Run {
    nb::object self, req, loop, on_event, profiler;
    nb::object bridge_components;
    // Both dicts are keyed by clip id and keep the order of the request. probed is filled by
    // probe_stage and is the set of clips that goes on to the clip-time probe and to loading.
    nb::dict clips_by_id, probed;  // every clip; those whose duration could be probed
    nb::object durations, creation_times, clockmark_by_clip, waveforms;
    // Once stages() has split the clips, each distinct id is either in dead_ids or has its task in
    // live_clips. The first list turns into failure records, the second into graph nodes.
    nb::list dead_ids, live_clips;
    // inconsistent_nodes lives from graph_stage to the very end: it is filled while edges are
    // measured, loses the clips that kept an edge, and is read in final_passes to park the rest.
    nb::object inconsistent_nodes, rejected_edges, nodes, edges;
    // results is one list of records that the passes after build_results change in place, so each
    // pass sees what the ones before it did and their order matters.
    nb::object placements, global_pos, solver_origin_ids, results, gate_counter, envelopes;
    // env_paths carries the paths from seatcheck_stage into envelope_stage, because a stage
    // started through a phase receives nothing but the run.
    nb::object need, env_paths;

    // Looks the name up on the module at the moment of use, so the names bound in add_run must be
    // there by the time a stage runs.
    nb::object fn(const char* name) const { return pykit::module_global(self, name); }
    nb::object frame_rate() const { return attr(req, "frame_rate"); }
};

using RunPtr = std::shared_ptr<Run>;

// The name is the one shown in the error text and need not match the field: run->envelopes, for
// one, is reported as "placement_envelopes".
const nb::object& bound(const nb::object& value, const char* name) {
    if (!value.is_valid()) {
        PyErr_Format(PyExc_UnboundLocalError,
                     "cannot access local variable '%s' where it is not associated with a value", name);
        throw nb::python_error();
    }
    return value;
}

// await in_executor(loop, None, fn, *args)
Coro<nb::object> off_loop(RunPtr run, nb::object fn, nb::object args) {
    // The parameters are taken by value so that the coroutine's frame owns them across the
    // suspension; a reference to a caller's temporary could dangle by then. With args (a, b) the
    // call becomes in_executor(loop, None, fn, a, b).
    nb::object head = nb::make_tuple(run->loop, nb::none(), fn);
    nb::object call = checked(PyNumber_Add(head.ptr(), args.ptr()));
    nb::object pending = checked(PyObject_CallObject(run->fn("in_executor").ptr(), call.ptr()));
    nb::object value = co_await py_await(std::move(pending));
    co_return value;
}

// A call without arguments for the executor: fn(*args, **kwargs) on a worker thread.
nb::object deferred(nb::object fn, nb::object args, nb::object kwargs, const char* name) {
    // off_loop passes positional arguments only, so keyword arguments have to be bound beforehand.
    // The lambda captures its three objects by value and thus keeps them alive until the worker
    // has made the call.
    return nb::cpp_function(
        [fn, args, kwargs]() -> nb::object {
            return checked(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
        },
        nb::name(name));
}

// Copies the four values into a plain dict, so that a trace carries them without holding on to the
// edge object.
nb::dict edge_fields(nb::handle e) {
    nb::dict d;
    d["a"] = attr(e, "a");
    d["b"] = attr(e, "b");
    d["lag"] = attr(e, "lag");
    d["weight"] = attr(e, "weight");
    return d;
}

nb::list edge_list(nb::handle edges) {
    nb::list out;
    for (nb::handle e : edges) out.append(edge_fields(e));
    return out;
}

// ---- stages up to the clock gate ------------------------------------------------------------

// A clip whose duration cannot be probed is one clip's failure, not the run's: it is traced
// as a clip that cannot be decoded, left out of the other probes and of loading, and ends
// as a failure record. Only a run in which no clip can be probed fails, with the first
// clip's error.
Coro<bool> probe_stage(RunPtr run, nb::object /*entered*/) {
    // Two steps are counted per clip, one for each probe: 10 clips give a total of 20. A clip that
    // fails the first probe is ticked twice in the loop below, so the count still reaches the
    // total.
    nb::object counter = run->fn("_ProgressCounter")(run->on_event, "probe", 2 * run->clips_by_id.size());
    nb::object tick = attr(counter, "tick");
    nb::dict failures;
    // Capturing the dict by value copies the reference, not the content, so what the callback
    // stores is visible here. It is read only after the awaited probe has returned.
    nb::object on_error = nb::cpp_function(
        [failures](nb::handle cid, nb::handle error) { failures[cid] = error; }, nb::name("_probe_failed"));
    nb::dict kwargs;
    kwargs["on_error"] = on_error;
    nb::object call = deferred(run->fn("_probe_durations_for"), nb::make_tuple(run->clips_by_id, tick),
                               kwargs, "_probe_durations_for");
    auto probing = off_loop(run, call, nb::make_tuple());
    run->durations = co_await std::move(probing);
    for (auto [cid, task] : run->clips_by_id) {
        if (!pykit::contains(failures, cid)) {
            run->probed[cid] = task;
            continue;
        }
        pykit::emit(run->self, "warning", "corvane.masterless.decode_failed",
                    {{"path", checked(PyObject_Str(attr(task, "clip_path").ptr()))}});
        tick();  // its duration probe
        tick();  // and the clip-time probe it does not get
    }
    // The loop never gets past its first clip, as raising that clip's error leaves the function.
    // The lookup cannot miss, because an empty probed means that each clip went into failures. A
    // request without clips has no failures either and passes on.
    if (run->probed.size() == 0 && failures.size() > 0)
        for (auto [cid, task] : run->clips_by_id) pykit::raise(failures[cid]);
    auto timing = off_loop(run, run->fn("_probe_clip_times_for"), nb::make_tuple(run->probed, tick));
    nb::object clip_times = co_await std::move(timing);
    nb::dict creation, clockmarks;
    for (nb::handle entry : checked(PyMapping_Items(clip_times.ptr()))) {
        nb::handle cid = PyTuple_GET_ITEM(entry.ptr(), 0);
        // Each value is a pair of creation time and timecode, split here into two dicts with the
        // same keys. A clip that failed its duration probe is in neither, which is why later
        // readers use mapping_get and accept None.
        auto [ct, tc] = pykit::unpack<2>(PyTuple_GET_ITEM(entry.ptr(), 1));
        creation[cid] = ct;
        clockmarks[cid] = tc;
    }
    run->creation_times = creation;
    run->clockmark_by_clip = clockmarks;
    co_return true;
}

Coro<bool> load_stage(RunPtr run, nb::object /*entered*/) {
    // Only probed clips are loaded. A clip without a duration therefore has no waveform either,
    // and stages() catches both kinds of failure with a single test.
    nb::object loading =
        run->fn("_load_waveforms")(run->loop, run->probed, run->on_event, attr(run->req, "project_path"));
    run->waveforms = co_await py_await(std::move(loading));
    co_return true;
}

// The run's edge callback while provisional placement lasts.
nb::object make_deliver(nb::handle self, nb::object collector, nb::object failure) {
    // Hands each measured edge to the collector until something fails. The first ordinary error
    // trips the shared failure flag, and edges delivered after that are ignored, so trouble with
    // the provisional placement does not stop the measuring. Other exceptions are passed through.
    return pykit::closure(nb::cpp_function(
                              [collector, failure](nb::handle index, nb::handle edge) {
                                  if (truthy(attr(failure, "tripped"))) return;
                                  try {
                                      collector.attr("add")(index, edge);
                                  } catch (nb::python_error& e) {
                                      if (!pykit::is_ordinary(e)) throw;
                                      failure.attr("trip")("on_edge", e.value());
                                  }
                              },
                              nb::name("deliver"), nb::arg("index").none(), nb::arg("edge").none()),
                          "deliver", "run_freeweave.<locals>.deliver", attr(self, "__name__"));
}

Coro<bool> graph_stage(RunPtr run, nb::object /*entered*/) {
    nb::object req = run->req;
    // Both containers start empty and are handed to measure_edges. They are replaced rather than
    // appended to, so this stage does not depend on earlier contents.
    run->inconsistent_nodes = nb::set();
    run->rejected_edges = nb::list();
    run->nodes = run->fn("build_nodes")(run->live_clips, bound(run->durations, "durations"),
                                        bound(run->creation_times, "creation_times"));
    nb::object pairs =
        run->fn("candidate_pairs")(run->nodes, run->fn("CT_WINDOW_SLACK_SEC"), run->fn("CANDIDATE_TOP_K"));

    nb::object failure = run->fn("_ProvisionalFailure")();
    nb::object collector = nb::none(), placer = nb::none();
    if (truthy(attr(req, "provisional_snapshots"))) {
        try {
            collector = run->fn("EdgeCollector")();
            placer = pykit::call_kw(
                run->fn("ProvisionalPlacer"),
                nb::make_tuple(run->nodes, run->clips_by_id, run->durations, run->frame_rate()),
                {{"consensus_tol", attr(req, "consensus_tol_sec")}, {"min_agree", attr(req, "min_agree")}});
        } catch (nb::python_error& e) {
            if (!pykit::is_ordinary(e)) throw;
            // Collector and placer are dropped together, since the snapshot task needs both. With
            // the collector at None neither the task nor the deliver callback is made, and the
            // stage goes on without provisional snapshots.
            collector = nb::none();
            placer = nb::none();
            failure.attr("trip")("placer", e.value());
        }
    }
    // Setting this event is how the stage asks the snapshot task to finish. The event is made even
    // when there is no task, so the code after measuring can set it without a test.
    nb::object stop = pykit::import_attr("asyncio", "Event")();
    nb::object task = nb::none(), deliver = nb::none();
    if (!collector.is_none()) {
        deliver = make_deliver(run->self, collector, failure);
        nb::object snapshots = run->fn("_provisional_snapshots")(
            collector, placer, attr(req, "provisional_interval_sec"), stop, run->on_event, failure);
        task = run->loop.attr("create_task")(snapshots);
    }

    // C++ does not allow co_await inside a catch handler. The error is therefore stored here, the
    // snapshot task is awaited after the handler, and only then is the error thrown again.
    pykit::Failure measuring;
    nb::object edges;
    try {
        auto measured =
            off_loop(run, run->fn("measure_edges"),
                     nb::make_tuple(pairs, run->waveforms, run->fn("EDGE_SCORE_FLOOR"), run->on_event,
                                    run->inconsistent_nodes, run->rejected_edges, deliver));
        edges = co_await std::move(measured);
    } catch (...) {
        measuring.capture();
    }
    // This part runs whether measuring succeeded or failed. Waiting for the task means that no
    // provisional snapshot can arrive after the stage has moved on. If stopping or waiting fails
    // as well, that newer error is recorded through replace().
    try {
        stop.attr("set")();
        if (!task.is_none()) co_await py_await(std::move(task));
    } catch (...) {
        measuring.replace();
    }
    measuring.rethrow();

    // Looks through the rejected edges for ones to bring back. PyNumber_Add joins the two lists
    // into a new one, leaving the measured list itself as it was.
    nb::object readmitted = pykit::call_kw(
        run->fn("readmit_by_device_consensus"), nb::make_tuple(run->nodes, edges, run->rejected_edges),
        {{"consensus_tol", attr(req, "consensus_tol_sec")}, {"min_agree", attr(req, "min_agree")}});
    if (truthy(readmitted)) {
        pykit::emit(run->self, "info", "corvane.consistency.readmitted", {{"edges", edge_list(readmitted)}});
        edges = checked(PyNumber_Add(edges.ptr(), readmitted.ptr()));
    }
    // A clip that still has an edge is not inconsistent, whatever was noted while measuring. With
    // {A, B, C} marked and an edge between A and B, only C stays in the set. discard() accepts ids
    // that are not in it.
    for (nb::handle e : edges) {
        run->inconsistent_nodes.attr("discard")(attr(e, "a"));
        run->inconsistent_nodes.attr("discard")(attr(e, "b"));
    }
    run->edges = edges;
    co_return true;
}

Coro<bool> solve_stage(RunPtr run, nb::object /*entered*/) {
    nb::object req = run->req;
    run->placements = pykit::call_kw(
        run->fn("solve_components"), nb::make_tuple(run->nodes, run->edges),
        {{"consensus_tol", attr(req, "consensus_tol_sec")}, {"min_agree", attr(req, "min_agree")}});
    run->fn("_ProgressCounter")(run->on_event, "solve", 1).attr("tick")();
    // The trace lists the heaviest edges first and cuts them at the cap: with a cap of 3, weights
    // 1, 5, 2, 4 would show as 5, 4, 2. edge_count gives the full number, so a shortened list can
    // be recognised. The solver's own input is not affected.
    nb::object by_weight =
        pykit::call_kw(pykit::import_attr("builtins", "sorted"), nb::make_tuple(run->edges),
                       {{"key", pykit::import_attr("operator", "attrgetter")("weight")}, {"reverse", true}});
    nb::object cap = run->fn("_SOLVE_EDGES_EMIT_CAP");
    nb::object heaviest = checked(PySequence_GetSlice(by_weight.ptr(), 0, nb::cast<Py_ssize_t>(cap)));
    pykit::emit(run->self, "info", "corvane.solve.edges",
                {{"edge_count", length_of(run->edges)},
                 {"edges", edge_list(heaviest)},
                 {"scores", run->fn("_best_edge_scores")(run->nodes, run->edges)}});
    co_return true;
}

Coro<bool> bridge_stage(RunPtr run, nb::object /*entered*/) {
    run->global_pos = pykit::call_kw(run->bridge_components,
                                     nb::make_tuple(bound(run->placements, "placements"), run->nodes),
                                     {{"agree_tol_sec", run->fn("CHRONOLOGY_AGREE_TOLERANCE_SEC")}});
    nb::set origins;
    nb::object zero = nb::int_(0);
    for (nb::handle entry : checked(PyMapping_Items(run->global_pos.ptr()))) {
        nb::handle pos = PyTuple_GET_ITEM(entry.ptr(), 1);
        // Collects the clips placed at exactly 0, after excluding those without a position. This
        // has to happen here: later passes move clips, and failure records also carry offset 0
        // without being origins.
        if (!pos.is_none() && compare(pos, zero, Py_EQ))
            origins.add(nb::handle(PyTuple_GET_ITEM(entry.ptr(), 0)));
    }
    run->solver_origin_ids = origins;
    co_return true;
}

// Makes the records that all later passes work on: those of the graph's nodes from emit_results,
// then one failure record per dead clip. Appending to the same list means that a failed clip is
// still reported at the end.
void build_results(const RunPtr& run) {
    nb::object scores = run->fn("_best_edge_scores")(run->nodes, run->edges);
    nb::object results =
        run->fn("emit_results")(run->nodes, run->placements, bound(run->global_pos, "global_pos"),
                                run->clips_by_id, run->durations, run->frame_rate(), scores);
    nb::object record = run->fn("CorvaneResult");
    nb::object zero = nb::float_(0.0);
    nb::object bucket = run->fn("bucket_from_score")(zero);
    // A clip that failed only while loading still shows its duration and creation time here. One
    // whose duration could not be probed has neither entry, and mapping_get gives None for it.
    for (nb::handle cid : run->dead_ids) {
        nb::object task = item(run->clips_by_id, cid);
        results.attr("append")(
            pykit::call_kw(record, nb::make_tuple(),
                           {{"clip_id", cid},
                            {"device_id", attr(task, "device_id")},
                            {"clip_name", attr(task, "clip_name")},
                            {pykit::fields::offset_frames, nb::int_(0)},
                            {pykit::fields::offset_seconds, zero},
                            {pykit::fields::standard_score, zero},
                            {pykit::fields::confidence_bucket, bucket},
                            {"status", "failed"},
                            {pykit::fields::duration_seconds, pykit::mapping_get(run->durations, cid)},
                            {pykit::fields::recovered_via, "decode_failed"},
                            {pykit::fields::gate_status, "decode_failed"},
                            {"creation_time", pykit::mapping_get(run->creation_times, cid)}}));
    }
    run->results = results;
}

// Reports the records as they stand at the moment of the call, so where it is called decides what
// is shown. The phases sent during a run are "solve", "gate", "recovery" and "refine", in that
// order.
void snapshot(const RunPtr& run, const char* phase) {
    run->fn("_placement_snapshot")(run->results, run->req, run->on_event, phase);
}

Coro<bool> clock_gate_stage(RunPtr run, nb::object /*entered*/) {
    nb::object apply_clock_gate =
        pykit::import_attr("vontra_ko.modules.corvane.faithcheck", "apply_clock_gate");
    // Gathers the ends of the clips to find how far the timeline reaches. Clips at 0 lasting 60 s
    // and at 50 lasting 30 s give a span of 80 s. Parked clips are left out because their offset
    // is not a real place.
    nb::list ends;
    nb::str parked(pykit::words::parked);
    for (nb::handle r : run->results) {
        nb::object duration = attr(r, pykit::fields::duration_seconds);
        if (compare(attr(r, "status"), parked, Py_EQ) || duration.is_none() ||
            !compare(duration, nb::int_(0), Py_NE))
            continue;
        ends.append(checked(PyNumber_Add(attr(r, pykit::fields::offset_seconds).ptr(), duration.ptr())));
    }
    // The default is needed when each clip is parked or has no length, since max() of an empty
    // list raises; the span is then 0.0.
    nb::object span = pykit::call_kw(pykit::import_attr("builtins", "max"), nb::make_tuple(ends),
                                     {{"default", nb::float_(0.0)}});
    apply_clock_gate(run->results, run->creation_times, span);
    run->gate_counter.attr("tick")();
    co_return true;
}

// ---- passes after the clock gate -----------------------------------------------------------

nb::dict paths_of(const RunPtr& run, nb::handle ids, nb::handle skip = nb::handle()) {
    // Maps ids to clip paths and quietly drops ids that have no task in this run. With skip given,
    // ids already found there are left out as well, which seatmend_stage uses to avoid building an
    // envelope twice.
    nb::dict out;
    for (nb::handle cid : ids) {
        if (skip.is_valid() && pykit::contains(skip, cid)) continue;
        nb::object task = pykit::mapping_get(run->clips_by_id, cid, nb::handle());
        if (task.is_valid()) out[cid] = attr(task, "clip_path");
    }
    return out;
}

Coro<nb::object> build_envelopes(RunPtr run, nb::object paths) {
    // The ticks come from the worker thread that builds the envelopes. They belong to the gate
    // counter, so callers raise its total by the number of paths before they start.
    nb::dict kwargs;
    kwargs["on_tick"] = attr(run->gate_counter, "tick");
    kwargs["project_path"] = attr(run->req, "project_path");
    nb::object call = deferred(run->fn("build_placement_envelopes"), nb::make_tuple(paths), kwargs,
                               "build_placement_envelopes");
    auto building = off_loop(run, call, nb::make_tuple());
    nb::object envelopes = co_await std::move(building);
    co_return envelopes;
}

// Takes its input from run->env_paths, which seatcheck_stage must have set before it opens this
// phase.
Coro<bool> envelope_stage(RunPtr run, nb::object /*entered*/) {
    auto building = build_envelopes(run, run->env_paths);
    run->envelopes = co_await std::move(building);
    co_return true;
}

Coro<bool> ncc_stage(RunPtr run, nb::object /*entered*/) {
    pykit::call_kw(run->fn("apply_seatcheck"),
                   nb::make_tuple(run->results, bound(run->envelopes, "placement_envelopes")),
                   {{"creation_times", run->creation_times}});
    co_return true;
}

Coro<bool> seatcheck_stage(RunPtr run, nb::object /*entered*/) {
    nb::object need = run->fn("placement_env_ids")(run->results);
    nb::list preview;
    // The lens order is tried on deep copies, so that whatever it changes stays off the real
    // records. Only the ids of the clips it returns are used: they get envelopes now, ready for
    // the real pass in final_passes, which takes the envelopes as an argument.
    for (nb::handle r : run->results)
        preview.append(pykit::call_kw(attr(r, "model_copy"), nb::make_tuple(), {{"deep", true}}));
    nb::object invalid = run->fn("enforce_lensorder")(preview, run->frame_rate(), camera_set(run->req));
    nb::set touched;
    for (nb::handle r : invalid) touched.add(attr(r, "clip_id"));
    // An in-place operator may return a different object from the one it was called on, so its
    // result has to be assigned back to need.
    need = checked(PyNumber_InPlaceOr(need.ptr(), touched.ptr()));
    run->env_paths = paths_of(run, need);
    // The total grows before the building starts, so the ticks of the envelopes have room beside
    // the three fixed gate steps.
    run->gate_counter.attr("add_total")(length_of(run->env_paths));

    auto building = pykit::phase(run->profiler, nb::str("masterless.seatcheck.envelopes"), nb::object(),
                                 std::bind_front(envelope_stage, run));
    co_await std::move(building);
    // The check reads run->envelopes, so this phase may start only after the one that builds them
    // has been awaited.
    auto gating = pykit::phase(run->profiler, nb::str("masterless.seatcheck.ncc"), nb::object(),
                               std::bind_front(ncc_stage, run));
    co_await std::move(gating);
    snapshot(run, "gate");
    run->gate_counter.attr("tick")();
    co_return true;
}

Coro<bool> seatmend_stage(RunPtr run, nb::object /*entered*/) {
    nb::object envelopes = bound(run->envelopes, "placement_envelopes");
    nb::object rec_need = run->fn("recovery_reference_ids")(run->results);
    // Only envelopes not yet at hand are built. If A and B exist and recovery asks for B and C,
    // missing holds C alone and the merged dict ends up with A, B and C.
    nb::dict missing = paths_of(run, rec_need, envelopes);
    if (missing.size() > 0) {
        run->gate_counter.attr("add_total")(length_of(missing));
        auto building = build_envelopes(run, missing);
        nb::object extra = co_await std::move(building);
        // Merging goes into a fresh dict, so the objects returned by the two builds are left
        // unchanged. The result replaces run->envelopes and also serves final_passes.
        nb::dict merged;
        checked(PyObject_CallMethod(merged.ptr(), "update", "O", envelopes.ptr()));
        checked(PyObject_CallMethod(merged.ptr(), "update", "O", extra.ptr()));
        run->envelopes = merged;
    }
    pykit::call_kw(run->fn("apply_seatmend"),
                   nb::make_tuple(run->results, run->envelopes, run->creation_times),
                   {{"frame_rate", run->frame_rate()}});
    snapshot(run, "recovery");
    // The refinement comes after the "recovery" snapshot, so that snapshot shows the recovered
    // positions before they are refined.
    pykit::call_kw(run->fn("refine_rescued_placements"), nb::make_tuple(run->results, run->envelopes),
                   {{"fps", run->frame_rate()}});
    run->gate_counter.attr("tick")();
    co_return true;
}

Coro<bool> crudepolish_stage(RunPtr run, nb::object /*entered*/) {
    nb::dict clip_paths;
    for (auto [cid, task] : run->clips_by_id) clip_paths[cid] = attr(task, "clip_path");
    nb::dict kwargs;
    kwargs["frame_rate"] = run->frame_rate();
    // The call's result is not used, so its effect lies in the records it is given, which it
    // handles on a worker thread. Nothing on the loop may change them until the await returns; the
    // snapshot task has already ended in graph_stage.
    nb::object call = deferred(run->fn("apply_crudepolish"), nb::make_tuple(run->results, clip_paths), kwargs,
                               "apply_crudepolish");
    auto refining = off_loop(run, call, nb::make_tuple());
    co_await std::move(refining);
    // This counter has a single step, made once the work is done, so listeners see the refinement
    // finish but not how far it has come.
    run->fn("_ProgressCounter")(run->on_event, "refine", 1).attr("tick")();
    co_return true;
}

// Every clip's file size in bytes; a file whose status cannot be read is left out.
nb::object stat_sizes(const nb::dict& clips_by_id) {
    nb::object stat = pykit::import_attr("os", "stat");
    nb::dict sizes;
    for (auto [cid, task] : clips_by_id) {
        try {
            sizes[cid] = attr(stat(attr(task, "clip_path")), "st_size");
        } catch (nb::python_error& e) {
            // Only an OSError, such as for a file that has been moved, costs the clip its entry.
            // Any other error is thrown on and fails the stage.
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
    return sizes;
}

Coro<bool> stiffband_stage(RunPtr run, nb::object /*entered*/) {
    nb::dict clips = run->clips_by_id;
    // Reading file status can block on slow storage, so the whole loop over the clips goes to a
    // worker as one call. The closure holds the clip dict rather than the run.
    nb::object call =
        pykit::closure(nb::cpp_function([clips]() { return stat_sizes(clips); }, nb::name("_stat_sizes")),
                       "_stat_sizes", "run_freeweave.<locals>._stat_sizes", attr(run->self, "__name__"));
    auto statting = off_loop(run, call, nb::make_tuple());
    nb::object sizes = co_await std::move(statting);
    nb::object apply =
        pykit::import_attr("vontra_ko.modules.corvane.stiffband", "apply_rigid_recorder_groups");
    nb::object changed = pykit::call_kw(apply, nb::make_tuple(run->results, sizes, run->creation_times),
                                        {{"frame_rate", run->frame_rate()}});
    // The trace is sent only when the grouping reports changed records; an empty result leaves no
    // trace.
    if (truthy(changed)) {
        nb::list ids;
        for (nb::handle r : changed) ids.append(attr(r, "clip_id"));
        pykit::emit(run->self, "info", "corvane.stiffband.applied", {{"clip_ids", ids}});
    }
    co_return true;
}

// Every device's timecode mode, the debiased epochs of free-running devices on their
// records, one trace per device whose timecode says something.
nb::dict timecode_modes(const RunPtr& run) {
    nb::dict by_device = records_by_device(run->results);
    nb::object meta_type = run->fn("ClockmarkClipMeta");
    nb::str none("none"), free_run("free_run"), untrusted("untrusted");
    nb::dict dev_modes;
    for (auto [dev, records] : by_device) {
        nb::list metas;
        for (nb::handle r : records) {
            nb::object cid = attr(r, "clip_id");
            // Timecode and creation time are looked up leniently, so a clip that was never probed
            // still takes part in the classification, with None for both.
            metas.append(pykit::call_kw(meta_type, nb::make_tuple(),
                                        {{"clip_id", cid},
                                         {"clockmark", pykit::mapping_get(run->clockmark_by_clip, cid)},
                                         {"creation_epoch", pykit::mapping_get(run->creation_times, cid)}}));
        }
        nb::object mode = run->fn("classify_clockmark_mode")(metas);
        // The mode is stored before the "none" case leaves the loop body. The returned dict
        // therefore has an entry for each device with a record, and the park rescue decides for
        // itself which modes it uses.
        dev_modes[dev] = mode;
        nb::object name = attr(mode, "mode");
        if (compare(name, none, Py_EQ)) continue;
        if (compare(name, free_run, Py_EQ)) {
            // The debiased epochs come back keyed by clip id, so this index is needed to find the
            // record each belongs to. Ids without a record on this device are passed over.
            nb::dict by_id;
            for (nb::handle r : records) by_id[attr(r, "clip_id")] = r;
            nb::object epochs = attr(mode, "clockmark_epoch_by_clip");
            nb::dict creation;
            // Creation times are narrowed to the clips that have an epoch, so both arguments of
            // debias_clockmark_epochs have the same keys.
            for (nb::handle cid : epochs) creation[cid] = pykit::mapping_get(run->creation_times, cid);
            nb::object debiased = run->fn("debias_clockmark_epochs")(epochs, creation);
            for (nb::handle entry : checked(PyMapping_Items(debiased.ptr()))) {
                nb::object r = pykit::mapping_get(by_id, PyTuple_GET_ITEM(entry.ptr(), 0));
                if (!r.is_none())
                    r.attr(pykit::fields::clockmark_prior_epoch) =
                        nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 1));
            }
        }
        // An untrusted timecode is traced as a warning, the other modes that reach this point as
        // information.
        pykit::emit(run->self, compare(name, untrusted, Py_EQ) ? "warning" : "info",
                    "corvane.clockmark.device_mode",
                    {{"device_id", nb::borrow(dev)}, {"mode", name}, {"reason", attr(mode, "reason")}});
    }
    return dev_modes;
}

// The order matters here. The rescue may move clips, so it comes before the camera order is
// enforced, and audio-inconsistent clips are parked last so that no earlier pass can give them a
// position again.
void final_passes(const RunPtr& run) {
    nb::object dev_modes = timecode_modes(run);
    run->fn("_apply_clockmark_park_rescue")(run->results, dev_modes, run->frame_rate());
    pykit::call_kw(run->fn("enforce_lensorder"),
                   nb::make_tuple(run->results, run->frame_rate(), camera_set(run->req)),
                   {{"envelopes", bound(run->envelopes, "placement_envelopes")},
                    {"env_hz", run->fn("PLACEMENT_ENV_HZ")}});
    nb::object reason = run->fn("AUDIO_INCONSISTENT_REASON");
    nb::str manual(pykit::words::manual_override);
    for (nb::handle r : run->results) {
        // A clip the user has placed by hand keeps its status and position even when its audio did
        // not agree with the others.
        if (!pykit::contains(run->inconsistent_nodes, attr(r, "clip_id")) ||
            compare(attr(r, "status"), manual, Py_EQ))
            continue;
        // The offsets are reset together with the status, so a parked clip does not keep a
        // position that its audio contradicts.
        r.attr("status") = pykit::words::parked;
        r.attr(pykit::fields::offset_seconds) = 0.0;
        r.attr(pykit::fields::offset_frames) = 0;
        r.attr(pykit::fields::gate_reason) = reason;
        r.attr(pykit::fields::gate_status) = pykit::words::pending_review;
    }
    snapshot(run, "refine");
}

// ---- the guarded stages ---------------------------------------------------------------------

// A stage in its profiler phase; a run cancelled through its flag stops before the stage.
template <typename Stage>
Coro<bool> in_phase(RunPtr run, const char* name, nb::object fields, Stage stage) {
    // The test comes before the phase is opened, so a cancelled run does not show a phase that
    // never did any work. It is not repeated inside the stage.
    run->fn("check_cancelled")();
    // bind_front supplies the run, and the phase supplies the remaining argument that the stages
    // take as "entered". The bound copy of the pointer keeps the run alive as long as the stage
    // may need it.
    auto staged = pykit::phase(run->profiler, nb::str(name), std::move(fields), std::bind_front(stage, run));
    co_await std::move(staged);
    co_return true;
}

Coro<bool> stages(RunPtr run) {
    nb::object req = run->req;
    run->bridge_components = pykit::import_attr("vontra_ko.modules.corvane.anchorlink", "bridge_components");
    nb::object clips = attr(req, "clips");
    // A repeated clip id overwrites the task but keeps the first one's place. For tasks A, B and a
    // second A, the dict holds the second A and then B, while clip_count below still says 3.
    for (nb::handle task : clips) run->clips_by_id[clip_id_of(task)] = task;
    nb::object clip_count = length_of(clips);

    auto probing = in_phase(run, "masterless.probe", meta("clip_count", clip_count), probe_stage);
    co_await std::move(probing);
    auto loading = in_phase(run, "masterless.load_waveforms", meta("clip_count", clip_count), load_stage);
    co_await std::move(loading);

    // Clips without a coarse signal (or without a duration) leave the graph; they come back
    // as failure records.
    nb::object waveforms = bound(run->waveforms, "waveforms");
    for (auto [cid, task] : run->clips_by_id) {
        // mapping_get gives None both for a missing entry and for one holding None, so clips that
        // were never loaded and clips that failed to load are treated alike.
        if (!pykit::mapping_get(waveforms, cid).is_none()) continue;
        run->dead_ids.append(cid);
        nb::dict payload;
        payload["clip_id"] = cid;
        payload["reason"] = "decode_failed";
        run->on_event("clip_failed", payload);
        // Removes an entry that holds None, so that measuring sees only real waveforms. The None
        // passed as default keeps pop from raising when the id was not there at all.
        checked(PyObject_CallMethod(waveforms.ptr(), "pop", "OO", cid.ptr(), Py_None));
    }
    // One task per distinct clip id (the later one, at the first one's place): a repeated
    // task must not make two nodes, nor two records, of one clip.
    for (auto [cid, task] : run->clips_by_id)
        if (!pykit::contains(run->dead_ids, cid)) run->live_clips.append(task);

    auto graphing = in_phase(run, "masterless.build_graph", nb::object(), graph_stage);
    co_await std::move(graphing);
    auto solving = in_phase(run, "masterless.solve",
                            meta("edge_count", length_of(bound(run->edges, "edges"))), solve_stage);
    co_await std::move(solving);
    auto bridging = in_phase(run, "masterless.bridge", nb::object(), bridge_stage);
    co_await std::move(bridging);

    // The records are built only now, after the bridge, because they need the global positions as
    // well as the solver's placements.
    build_results(run);
    snapshot(run, "solve");

    // The three steps are the closing ticks of the clock gate, the seat check and the recovery.
    // Envelope building raises the total as it goes: 5 envelopes in the seat check make it 8.
    run->gate_counter = run->fn("_ProgressCounter")(run->on_event, "gate", 3);
    auto clock_gating = in_phase(run, "masterless.clock_gate", nb::object(), clock_gate_stage);
    co_await std::move(clock_gating);
    auto gating = in_phase(run, "masterless.seatcheck", nb::object(), seatcheck_stage);
    co_await std::move(gating);
    auto recovering = in_phase(run, "masterless.seatmend", nb::object(), seatmend_stage);
    co_await std::move(recovering);
    auto refining = in_phase(run, "masterless.crudepolish", nb::object(), crudepolish_stage);
    co_await std::move(refining);
    auto grouping = in_phase(run, "masterless.stiffband", nb::object(), stiffband_stage);
    co_await std::move(grouping);
    // The last passes run directly on the loop thread, outside any phase and without a
    // cancellation test of their own. The next test is the one in run_freeweave after the guard.
    final_passes(run);
    co_return true;
}

// The state is "done" for each record, failed ones included, because it means that the run has
// finished with the clip. How it turned out is told by status and bucket.
nb::dict progress_of(nb::handle r) {
    nb::dict d;
    d["clip_id"] = attr(r, "clip_id");
    d["device_id"] = attr(r, "device_id");
    d["clip_name"] = attr(r, "clip_name");
    d["state"] = "done";
    d["score"] = attr(r, pykit::fields::standard_score);
    d[pykit::fields::offset_frames] = attr(r, pykit::fields::offset_frames);
    d[pykit::fields::offset_seconds] = attr(r, pykit::fields::offset_seconds);
    d[pykit::fields::duration_seconds] = attr(r, pykit::fields::duration_seconds);
    d["status"] = attr(r, "status");
    d["bucket"] = attr(r, pykit::fields::confidence_bucket);
    return d;
}

Coro<nb::object> run_freeweave(nb::object self, nb::object req, nb::object on_event, nb::object profiler,
                               nb::object emit_run_complete) {
    // The stages and the callables bound to them share ownership of this object, so it lives until
    // the last of them is finished, even if the coroutine is dropped early.
    auto run = std::make_shared<Run>();
    run->self = self;
    run->req = req;
    run->profiler = profiler;
    run->loop = pykit::import_attr("asyncio", "get_running_loop")();
    // Events are also sent from worker threads, so the stages must use this wrapper around the
    // caller's callback and not the callback itself.
    run->on_event = pykit::module_global(self, "_make_threadsafe_on_event")(run->loop, on_event);
    {
        nb::dict started;
        started["run_id"] = attr(req, "run_id");
        started["total_clips"] = length_of(attr(req, "clips"));
        started["master"] = nb::none();
        started["master_duration_sec"] = 0;
        run->on_event("run_started", started);
    }

    // The exception is kept and dealt with after the handler, where it is first turned into a
    // Python error. This way an exception that began in C++ is reported and raised in the same
    // manner as one from Python.
    std::exception_ptr failed;
    try {
        auto body = stages(run);
        co_await std::move(body);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        nb::python_error error = pykit::as_python_error(failed);
        failed = nullptr;
        // Only ordinary errors produce a "run_error" event and a trace. Others, which
        // is_ordinary() turns down, are raised without being reported as a failure of the run.
        if (pykit::is_ordinary(error)) {
            nb::object type_name = attr(error.type(), "__name__");
            nb::object message = checked(PyObject_Str(error.value().ptr()));
            nb::dict payload;
            payload["run_id"] = attr(req, "run_id");
            payload["error_type"] = type_name;
            payload["message"] = message;
            run->on_event("run_error", payload);
            pykit::emit(self, "error", "corvane.run_error",
                        {{"error_type", type_name}, {"message", message}});
        }
        throw error;
    }

    run->fn("check_cancelled")();  // a run cancelled meanwhile reports no completion
    // Progress per clip is sent only after the last pass, so the values are final. "run_complete"
    // follows these events, and a caller that wants to send its own completion can turn it off
    // through emit_run_complete.
    for (nb::handle r : run->results) run->on_event("clip_progress", progress_of(r));
    if (truthy(emit_run_complete)) {
        nb::dict done;
        done["run_id"] = attr(req, "run_id");
        done["results_count"] = length_of(run->results);
        run->on_event("run_complete", done);
    }
    // Joins the final records with the origin ids collected in bridge_stage, which reflect the
    // solver's positions and not those after the later passes.
    nb::object solved = pykit::module_global(self, "SolvedResults")(run->results, run->solver_origin_ids);
    co_return solved;
}

}  // namespace

// The names bound here are the ones the stages look up through Run::fn, so a helper newly used by
// a stage has to be reachable on this module too.
void add_run(nb::module_& m) {
    nb::handle self = m;
    pykit::bind_names(m, "vontra_ko.modules.corvane.pipeline", {"_probe_clip_times_for"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.provisional", {"EdgeCollector", "ProvisionalPlacer"});
    pykit::bind_names(
        m, "vontra_ko.modules.corvane.seatcheck",
        {"placement_env_ids", "build_placement_envelopes", "apply_seatcheck", "refine_rescued_placements"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.seatmend", {"recovery_reference_ids", "apply_seatmend"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.crudepolish", {"apply_crudepolish"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.lensorder", {"enforce_lensorder"});
    m.def(
        "run_freeweave",
        [self](nb::object req, nb::object on_event, nb::object profiler, nb::object emit_run_complete) {
            // nb::borrow gives the coroutine its own reference to the module, which it needs
            // because it can outlive the call that created it.
            return pykit::coroutine("run_freeweave",
                                    run_freeweave(nb::borrow(self), std::move(req), std::move(on_event),
                                                  std::move(profiler), std::move(emit_run_complete)));
        },
        "req"_a.none(), "on_event"_a.none(), "profiler"_a.none() = nb::none(),
        "emit_run_complete"_a.none() = nb::bool_(true),
        nb::sig(
            "def run_freeweave(req: MasterlessRequest, on_event: collections.abc.Callable[[str, dict[str, "
            "typing.Any]], None], profiler: typing.Any | None = None, emit_run_complete: bool = True) -> "
            "collections.abc.Coroutine[typing.Any, typing.Any, "
            "vontra_ko.modules.corvane.meshfit.SolvedResults]"),
        "Synchronises every clip of the request without a master and returns one result record per\n"
        "clip, with the ids of the clips the solver placed at 0; progress goes to on_event, a failed\n"
        "stage sends \"run_error\" and raises.");
    // Replaces the function just defined with its wrapped form, so this must come after m.def;
    // callers who fetch run_freeweave from the module get the wrapped one.
    m.attr("run_freeweave") = pykit::module_global(m, "sync_io_run")(m.attr("run_freeweave"));
}

}  // namespace freeweave_py
