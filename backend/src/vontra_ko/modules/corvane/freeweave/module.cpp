// vontra_ko.modules.corvane.freeweave: the synchronisation run without a master recording.
// Clips are probed, their coarse analysis signals loaded, a graph of candidate clip pairs
// measured in parallel and solved; rejected weak edges that other recorders confirm are
// readmitted, and the solution becomes one result record per clip, which the gates, the
// recovery passes and the timecode park rescue then correct.
//
// Settings and sibling modules are bound at load and read from the module's own dict at
// call time, so a test may replace any of them; the choice of pairs runs in the
// Python-free core (core.h).
#include <nanobind/nanobind.h>

#include "binding.h"
#include "pykit/capi.h"
#include "pykit/coro.h"
#include "pykit/log.h"
#include "pykit/loop.h"
#include "pykit/module.h"
#include "pykit/records.h"
#include "pykit/words.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace freeweave_py {

// Joins the two attributes as "device/clip". Both go through str() first, so a device_id of 3 with
// the clip name "A001" gives "3/A001" and not a type error.
nb::object clip_id_of(nb::handle task) {
    nb::object device = pykit::checked(PyObject_Str(attr(task, "device_id").ptr()));
    nb::object name = pykit::checked(PyObject_Str(attr(task, "clip_name").ptr()));
    nb::object head = pykit::checked(PyUnicode_Concat(device.ptr(), nb::str("/").ptr()));
    return pykit::checked(PyUnicode_Concat(head.ptr(), name.ptr()));
}

// Creates the attribute names once, as interned strings, so that lookups need not build a new
// string each time. It must run before names() is first used, for example by measure_item when it
// reads an edge's weight.
void make_names() {
    Names& n = pykit::make_state<Names>();
    auto in = [](const char* text) { return pykit::interned(text); };
    n.node_id = in("node_id");
    n.device_id = in("device_id");
    n.duration_sec = in("duration_sec");
    n.creation_time = in("creation_time");
    n.a = in("a");
    n.b = in("b");
    n.lag = in("lag");
    n.weight = in("weight");
    n.status = in("status");
    n.position_sec = in("position_sec");
    n.component = in("component");
    n.clip_name = in("clip_name");
    n.clip_id = in("clip_id");
    // These names come from the shared pykit constants, not from literals, so they stay the same
    // as in code that uses those constants directly, as _measure_one does for the standard score.
    n.offset_frames = in(pykit::fields::offset_frames);
    n.offset_seconds = in(pykit::fields::offset_seconds);
    n.standard_score = in(pykit::fields::standard_score);
    n.confidence_bucket = in(pykit::fields::confidence_bucket);
    n.duration_seconds = in(pykit::fields::duration_seconds);
    n.recovered_via = in(pykit::fields::recovered_via);
    n.gate_status = in(pykit::fields::gate_status);
    n.parked = in(pykit::words::parked);
    n.pairwise = in("pairwise");
    n.auto_accepted = in(pykit::words::auto_accepted);
}

// Returns the state filled by make_names and does not create it, so it is valid only once the
// module has been set up.
const Names& names() {
    return pykit::state<Names>();
}

// Calls fn with keyword arguments alone. The keys are Python string handles, so the interned ones
// from names() can be passed without conversion. If a key occurs twice, the later value wins.
nb::object call_with(nb::handle fn, std::initializer_list<std::pair<nb::handle, nb::handle>> kwargs) {
    nb::dict kw;
    // PyDict_SetItem takes its own references, so the borrowed handles in the list need to live
    // only as long as this call.
    for (const auto& [k, v] : kwargs)
        if (PyDict_SetItem(kw.ptr(), k.ptr(), v.ptr()) < 0) throw nb::python_error();
    // PyObject_Call demands a real tuple for the positional arguments even when there are none,
    // hence the empty one.
    return pykit::checked(PyObject_Call(fn.ptr(), nb::tuple().ptr(), kw.ptr()));
}

namespace {

void add_constants(nb::module_& m) {
    // Thirty minutes, in seconds.
    m.attr("CT_WINDOW_SLACK_SEC") = 1800.0;
    m.attr("CANDIDATE_TOP_K") = 6;
    m.attr("_SOLVE_EDGES_EMIT_CAP") = 500;
    m.attr("CLOCKMARK_RESCUE_OVERLAP_TOLERANCE_SEC") = 2.0;
    m.attr("_CLOCKMARK_RESCUE_FALLBACK_DUR_SEC") = 5.0;
    m.attr("_CLOCKMARK_CONFIDENT") =
        nb::make_tuple(pykit::words::auto_accepted, pykit::words::manual_override);
    m.attr("_CLOCKMARK_RESCUABLE") = nb::make_tuple(pykit::words::parked, "failed");
}

// Copies names from the sibling modules into this one. As the functions here look them up in this
// module, replacing a name in its home module after load has no effect on them; it has to be
// replaced here.
void bind_imports(nb::module_& m) {
    pykit::bind_names(
        m, "vontra_ko.modules.corvane.config",
        {"PAIRWISE_CONSENSUS_TOL_SEC", "PAIRWISE_CONSENSUS_MIN_AGREE", "PAIRWISE_MATCH_SCORE_FLOOR",
         "CHRONOLOGY_AGREE_TOLERANCE_SEC", "FS_COARSE_HZ", "PLACEMENT_ENV_HZ", "get_worker_count"});
    // An alias made from the value bound just above, so it must follow that call. The two are
    // independent afterwards: replacing one leaves the other as it was.
    m.attr("EDGE_SCORE_FLOOR") = m.attr("PAIRWISE_MATCH_SCORE_FLOOR");
    pykit::bind_names(m, "vontra_ko.config", {"CorvaneResult"});
    pykit::bind_names(m, "vontra_ko.pipeline.event", {"emit"});
    // in_executor carries the decode job of _load_waveforms, and contextual wraps each task that
    // the probing and measuring pools receive.
    pykit::bind_names(m, "vontra_ko.modules.corvane.run_control",
                      {"in_executor", "contextual", "check_cancelled", "SyncCancelled"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.sync_io", {"sync_io_run", "map_media"});
    // load_clip_coarse uses all five: the artifacts are read first and written last, with the
    // envelope identity and envelope write in between.
    pykit::bind_names(m, "vontra_ko.modules.corvane.cache",
                      {"ClipArtifacts", "read_clip_artifacts", "write_clip_artifacts",
                       "placement_envelope_identity", "write_placement_envelope"});
    pykit::bind_names(
        m, "vontra_ko.modules.ingest.audio_input",
        {"AudioInputUnknown", "source_generation_record", "check_source_generation", "resolve_audio_input"});
    // These belong together: measure_edges creates the cache, each worker opens a scope on it, and
    // find_offset_waveform is called inside that scope.
    pykit::bind_names(m, "vontra_ko.modules.corvane.lagseek",
                      {"find_offset_waveform", "_xcorr_scope", "_XcorrRunCache"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.scalestack", {"_prep_waveform"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.earagree",
                      {"STRONG_AUDIO_SCORE", "AUDIO_INCONSISTENT_REASON", "weak_match_consistent",
                       "recorder_of", "confirmed_by_devices"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.meshfit",
                      {"SolverNode", "SolverEdge", "Placement", "SolvedResults", "solve_components"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.confidence", {"bucket_from_score"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.seatcheck", {"rms_envelope"});
    m.attr("logger") = pykit::get_logger(m);
}

// The first three fields have no default, so a caller has to supply them. The consensus defaults
// are read from the module while the record is being built, which is why bind_imports has to run
// earlier.
void add_request(nb::module_& m) {
    pykit::Record(m, "MasterlessRequest",
                  "One run without a master.\n\n"
                  "Its id, the clips, the timeline frame rate, the solver's consensus settings, the camera "
                  "devices,\n"
                  "the project and the provisional snapshots.")
        .field("run_id", "str")
        .field("clips", "list[typing.Any]")
        .field("frame_rate", "float")
        .field("consensus_tol_sec", "float", {.default_value = m.attr("PAIRWISE_CONSENSUS_TOL_SEC")})
        .field("min_agree", "int", {.default_value = m.attr("PAIRWISE_CONSENSUS_MIN_AGREE")})
        .field("camera_ids", "set[str] | None", {.default_value = nb::none()})
        .field("project_path", "str | os.PathLike[str] | None", {.default_value = nb::none()})
        .field("provisional_snapshots", "bool", {.default_value = nb::bool_(false)})
        .field("provisional_interval_sec", "float", {.default_value = nb::float_(1.0)})
        .make();
}

void add_progress(nb::module_& m) {
    // Bound as a plain function pointer, with no lambda around it, because it needs nothing from
    // this module.
    m.def("_make_threadsafe_on_event", &pykit::make_event_sink, "loop"_a.none(), "on_event"_a.none(),
          nb::sig("def _make_threadsafe_on_event(loop: asyncio.AbstractEventLoop, "
                  "on_event: collections.abc.Callable[[str, dict[str, typing.Any]], None]) -> "
                  "collections.abc.Callable[[str, dict[str, typing.Any]], None]"),
          "The run's event callback made safe for any thread: a thread without an event loop posts\n"
          "the call to `loop`, a thread running one calls it directly.");
    // _load_waveforms and measure_edges look this type up by name and construct it with the
    // callback, a stage name and the total count.
    pykit::add_progress_counter_type(m, "_ProgressCounter");
    m.def(
        "_phase",
        [](nb::handle profiler, nb::handle name, nb::kwargs meta) {
            // The extra keyword arguments arrive as one dict and are passed on whole, so a phase
            // can carry any metadata without a change here.
            return pykit::make_phase(profiler, name, meta);
        },
        "profiler"_a.none(), "name"_a.none(), "meta"_a,
        nb::sig("def _phase(profiler: typing.Any, name: str, **meta: typing.Any) -> "
                "contextlib.AbstractAsyncContextManager[typing.Any]"),
        "One timed stage of the run: profiler.phase(name, **meta) entered around the body, or\n"
        "nothing at all without a profiler.");
}

}  // namespace

}  // namespace freeweave_py

NB_MODULE(freeweave, m) {
    m.doc() =
        "The synchronisation run without a master: clips probed, their coarse signals loaded, a graph\n"
        "of candidate clip pairs measured in parallel and solved, weak edges readmitted by device\n"
        "consensus, one result record per clip, corrected by the gates, recovery and timecode passes,\n"
        "with provisional and stage placement snapshots.";
    // The order matters at the start: the names come first because other code reads them through
    // names(), and the imports precede add_request, which takes its defaults from them. The
    // loading and measuring functions look up what they need when called, so their place among the
    // later steps is not critical.
    freeweave_py::make_names();
    freeweave_py::add_constants(m);
    freeweave_py::bind_imports(m);
    freeweave_py::add_request(m);
    freeweave_py::add_progress(m);
    freeweave_py::add_loading(m);
    freeweave_py::add_graph(m);
    freeweave_py::add_measure(m);
    freeweave_py::add_snapshots(m);
    freeweave_py::add_rescue(m);
    freeweave_py::add_run(m);
}
