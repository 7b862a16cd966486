// vontra_ko.modules.corvane.pipeline: the synchronisation run against one master recording.
//
// This file holds the module's surface (request records, constants, the services bound
// at load) and the supporting functions of the run: the master's duration and analysis,
// the audio-stream test, the usability rule and the clip probes. The per-clip work is in
// clip.cpp, the second pass and the recovery in passes.cpp, the driver in run.cpp.
//
// Names bound at load are read from the module's own dict at every call, so a test that
// replaces one is seen at once; the audio-input service, the duration probe and the
// analysis rates of the passes are read from their own modules at each call.
#include <nanobind/nanobind.h>

#include <string>

#include "binding.h"
#include "dsp/audio_file.h"
#include "pykit/capi.h"
#include "pykit/dates.h"
#include "pykit/errors.h"
#include "pykit/log.h"
#include "pykit/loop.h"
#include "pykit/module.h"
#include "pykit/pools.h"
#include "pykit/process.h"
#include "pykit/pyops.h"
#include "pykit/records.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace pipeline_py {

using pykit::checked;
using pykit::truthy;

// Holds the objects NB_MODULE fills in at load. round_to, round_int and master_start read them
// through here, so make_state has to run before any of them is called.
State& state() {
    return pykit::state<State>();
}

// Looks the value up in the config module at each call, so it does not see a replacement made on
// this module's own copy of the same name. The passes take their decoding rate this way.
nb::object setting(const char* name) {
    return pykit::import_attr("vontra_ko.modules.corvane.config", name);
}

nb::object audio_input(const char* name) {
    return pykit::import_attr("vontra_ko.modules.ingest.audio_input", name);
}

nb::object round_to(nb::handle x, int ndigits) {
    return state().round(x, ndigits);
}

// Goes through Python's built-in round, so a tie goes to the even neighbour and the result is an
// int. An offset of 0.5 s at 25 frames per second is 12.5 and becomes frame 12, where std::round
// would give 13.
nb::object round_int(nb::handle x) {
    return state().round(x);
}

nb::object text(nb::handle x) {
    return checked(PyObject_Str(x.ptr()));
}

// Each part goes through Python's format() first, which returns a str or raises. The %U below
// accepts nothing but str objects, so an id of another type has to be converted before the join.
nb::object clip_key(nb::handle device_id, nb::handle clip_name) {
    nb::object empty = nb::str("");
    nb::object a = checked(PyObject_Format(device_id.ptr(), empty.ptr()));
    nb::object b = checked(PyObject_Format(clip_name.ptr(), empty.ptr()));
    return checked(PyUnicode_FromFormat("%U/%U", a.ptr(), b.ptr()));
}

nb::object call(nb::handle fn, std::initializer_list<nb::handle> args, std::initializer_list<pykit::Kw> fields) {
    nb::tuple positional = nb::borrow<nb::tuple>(checked(PyTuple_New(static_cast<Py_ssize_t>(args.size()))));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals a reference, so each argument is borrowed into a new one and
    // released into the tuple; the caller keeps its own. The macro does not drop an old item,
    // which is right only for a tuple just created.
    for (nb::handle a : args) PyTuple_SET_ITEM(positional.ptr(), i++, nb::borrow(a).release().ptr());
    return pykit::call_kw(fn, positional, fields);
}

// Takes the file's last modification as the end of the recording and steps back by its duration. A
// modification time of 1000.0 and a duration of 600.0 give a start of 400.0, returned both as
// epoch seconds and as a local datetime.
MasterStart master_start(nb::handle master_path, nb::handle master_duration) {
    nb::object mtime = state().stat(master_path).attr("st_mtime");
    nb::object instant = pykit::sub(mtime, master_duration);
    return {instant, pykit::local_datetime(instant)};
}

nb::object media_arg(nb::handle path) {
    return pykit::media_path_arg(path);
}

namespace {

// run_process([ffprobe, "-v", "error", *options, clip], capture_output=True, text=True,
// timeout=10): the completed process.
nb::object run_ffprobe(nb::handle self, std::initializer_list<const char*> options, nb::handle clip_path) {
    nb::list argv;
    argv.append(pykit::module_global(self, "get_ffprobe_path")());
    argv.append(nb::str("-v"));
    argv.append(nb::str("error"));
    for (const char* a : options) argv.append(nb::str(a));
    argv.append(media_arg(clip_path));
    // The exit status is not judged here: both callers compare returncode themselves, and both
    // handle an ordinary exception from this call as a probe that gave no answer.
    return call(pykit::module_global(self, "run_process"), {argv},
                {{"capture_output", true}, {"text", true}, {"timeout", 10}});
}

}  // namespace

// Asks ffprobe for the bare duration value and parses it: "12.480000" plus a newline becomes
// 12.48. A nonzero exit, blank output or text such as "N/A", which float() rejects, all give None,
// so a caller cannot tell these cases apart.
nb::object probe_duration(nb::handle self, nb::handle clip_path) {
    try {
        nb::object done =
            run_ffprobe(self, {"-show_entries", "format=duration", "-of", "default=nw=1:nk=1"}, clip_path);
        if (!pykit::equal(done.attr("returncode"), nb::int_(0))) return nb::none();
        nb::object out = done.attr("stdout").attr("strip")();
        if (!truthy(out)) return nb::none();
        return checked(PyNumber_Float(out.ptr()));
    } catch (nb::python_error& e) {
        // Exceptions that is_ordinary turns down go on to the caller instead of being reported as
        // an unknown duration.
        if (!pykit::is_ordinary(e)) throw;
        return nb::none();
    }
}

namespace {

// ---- master analysis --------------------------------------------------------------------------

nb::object master_duration_sec(nb::handle self, nb::handle master_path) {
    (void)self;
    // The header is only the first attempt. A Python error that counts as ordinary, a C++
    // exception, no header or a sample rate of 0 all fall through to the probe at the end. When it
    // works, 480000 frames at 48000 Hz give 10.0 s.
    try {
        nb::object path = pykit::fspath(master_path);
        // A path may arrive as str or bytes. The PyBytes macros below do no type check, so a str
        // has to be encoded first, with the file system's encoding.
        if (PyUnicode_Check(path.ptr())) path = checked(PyUnicode_EncodeFSDefault(path.ptr()));
        std::string name(PyBytes_AS_STRING(path.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(path.ptr())));
        std::optional<dsp::AudioHeader> header;
        {
            // The name was copied into a std::string above because no Python object may be touched
            // while the interpreter lock is released. The inner scope takes the lock back before
            // the float is built, and also before a catch block runs when the probe throws.
            nb::gil_scoped_release unlocked;
            header = dsp::AudioReader::probe_file(name);
        }
        if (header && header->sample_rate > 0)
            return nb::float_(static_cast<double>(header->frames) / static_cast<double>(header->sample_rate));
    } catch (nb::python_error& e) {
        if (!pykit::is_ordinary(e)) throw;
    } catch (const std::exception&) {
    }
    // Outside the try block, so an error from this fallback reaches the caller.
    return pykit::import_attr("vontra_ko.modules.corvane.module", "_probe_duration_seconds")(master_path);
}

// decode -> high-pass -> loudness -> feature step, at one analysis rate.
nb::object analysis_signal(nb::handle self, nb::handle master_path, nb::handle rate) {
    // Each step receives the same rate, because the samples stay at the rate they were decoded to.
    // The high-pass comes before the loudness step, so the low frequencies it removes do not
    // influence the gain. The decoder returns a sequence whose first item is the samples.
    nb::object decoded =
        call(pykit::module_global(self, "decode_to_mono"), {master_path}, {{"target_sr", nb::borrow(rate)}});
    nb::object x = checked(PySequence_GetItem(decoded.ptr(), 0));
    x = call(pykit::module_global(self, "highpass_filter"), {x}, {{"sr", nb::borrow(rate)}});
    x = call(pykit::module_global(self, "normalize_lufs"), {x}, {{"sr", nb::borrow(rate)}});
    return call(pykit::module_global(self, "compute_mfcc"), {x}, {{"sr", nb::borrow(rate)}});
}

nb::object build_master_artifacts(nb::handle self, nb::handle master_path, nb::handle project_path) {
    // Recorded before anything reads the file. Taken any later, a change made during the cache
    // read or the decoding could slip in before the record and go unnoticed by the checks below.
    nb::object observed = audio_input("source_generation_record")(master_path);
    // The result is not used; the call matters for its effects and for the exception that stops
    // the run here.
    call(audio_input("resolve_audio_input"), {master_path}, {{"project_path", nb::borrow(project_path)}});
    nb::object cached = pykit::module_global(self, "read_master_artifacts")(master_path, project_path);
    if (!cached.is_none()) {
        // A cache hit is held to the same check as a fresh analysis, since the file may change
        // while the cache is being read.
        audio_input("check_source_generation")(master_path, observed);
        return cached;
    }
    // The two rates are independent runs of the whole chain, so a cache miss decodes the master
    // twice.
    nb::object coarse = analysis_signal(self, master_path, pykit::module_global(self, "FS_COARSE_HZ"));
    nb::object fine = analysis_signal(self, master_path, pykit::module_global(self, "FS_FINE_HZ"));
    // The loudness stored is a fixed -23.0, not a value measured from this master.
    nb::object artifacts = call(pykit::module_global(self, "MasterArtifacts"), {},
                                {{"master_path", nb::borrow(master_path)},
                                 {"mfcc_coarse", coarse},
                                 {"mfcc_fine", fine},
                                 {"loudness_lufs", -23.0},
                                 {"source_generation", observed}});
    // The source may have changed while it was decoded: then nothing is cached.
    audio_input("check_source_generation")(master_path, observed);
    pykit::module_global(self, "write_master_artifacts")(artifacts, project_path);
    return artifacts;
}

// ---- clip tests -----------------------------------------------------------------------------------

bool clip_has_audio_stream(nb::handle self, nb::handle clip_path) {
    // A companion found for the clip settles the answer, and ffprobe is not run at all.
    if (!audio_input("camera_audio_companion")(clip_path).is_none()) return true;
    try {
        nb::object done = run_ffprobe(
            self, {"-select_streams", "a", "-show_entries", "stream=index", "-of", "csv=p=0"}, clip_path);
        if (!pykit::equal(done.attr("returncode"), nb::int_(0))) return true;
        // ffprobe prints one index per audio stream, so "1" means true and blank output false. The
        // other exits of this block answer true, so a probe that fails does not mark the clip as
        // silent.
        return truthy(done.attr("stdout").attr("strip")());
    } catch (nb::python_error& e) {
        if (!pykit::is_ordinary(e)) throw;
        return true;
    }
}

// min(a, b) and max(a, b) as Python picks them (the first unless the second is smaller /
// larger), so a NaN argument behaves as it does there.
double py_min(double a, double b) {
    // The argument order matters for NaN: py_min(NaN, 5) is NaN, but py_min(5, NaN) is 5, because
    // a comparison with NaN is false and the first argument then stays.
    return b < a ? b : a;
}
double py_max(double a, double b) {
    return b > a ? b : a;
}

// True means unusable. Offsets count from the master's start, and both limits are exclusive: a
// duration or an overlap exactly equal to its minimum passes.
bool classify_sync_usability(nb::handle offset_sec, nb::handle clip_duration_sec, nb::handle master_duration_sec,
                             nb::handle min_duration_sec, nb::handle min_overlap_sec) {
    if (!clip_duration_sec.is_none() && pykit::compare(clip_duration_sec, min_duration_sec, Py_LT)) return true;
    // Without a duration no overlap can be computed, so only a start at or past the master's end
    // rules the clip out.
    if (clip_duration_sec.is_none()) return pykit::compare(offset_sec, master_duration_sec, Py_GE);
    const double offset = pykit::as_double(offset_sec);
    // Length shared by clip and master. For a master of 60 s and a clip of 10 s, offset 57 gives
    // min(67, 60) - 57 = 3, below a minimum of 5; offset -3 gives min(7, 60) - 0 = 7, which
    // passes. A clip wholly outside gives zero or less.
    const double overlap = py_min(offset + pykit::as_double(clip_duration_sec), pykit::as_double(master_duration_sec)) -
                           py_max(offset, 0.0);
    return overlap < pykit::as_double(min_overlap_sec);
}

// ---- clip probes ------------------------------------------------------------------------------------

nb::dict probe_clip_times_for(nb::handle self, nb::handle clips, nb::handle on_tick) {
    // The keys are copied once, so the work list and the result pairing below use the same order
    // even if the mapping changes meanwhile.
    nb::list ids = pykit::as_list(clips);
    // The job runs on pool threads, so it captures owning objects; the bare handles passed in hold
    // no reference of their own.
    nb::object owner = nb::borrow(self), mapping = nb::borrow(clips), tick = nb::borrow(on_tick);
    nb::object job = nb::cpp_function(
        [owner, mapping, tick](nb::handle cid) -> nb::object {
            nb::object task = checked(PyObject_GetItem(mapping.ptr(), cid.ptr()));
            nb::object found = pykit::module_global(owner, "probe_clip_times")(task.attr("clip_path"));
            // Called on the worker thread, so ticks arrive in completion order, not in the order
            // of clips. A probe that raises gives no tick.
            if (!tick.is_none()) tick();
            return found;
        },
        nb::name("job"), nb::arg("cid").none());
    nb::object named = pykit::closure(std::move(job), "job", "_probe_clip_times_for.<locals>.job",
                                      pykit::module_name(self));
    nb::object wrapped = pykit::module_global(self, "contextual")(named);
    pykit::PoolScope pool(pykit::make_pool(nb::int_(8)));
    // Results come back in the order of ids whichever thread finishes first. The loop below pairs
    // them by index and depends on that.
    nb::list found = pykit::map_in_order(pool.pool(), wrapped, ids);
    pool.close();
    nb::dict out;
    for (std::size_t i = 0; i < nb::len(ids); ++i) out[ids[i]] = found[i];
    return out;
}

nb::dict probe_creation_times_for(nb::handle self, nb::handle clips, nb::handle on_tick) {
    // Looked up by its module name instead of called directly, so a replacement installed on the
    // module also serves this function. The pair's second item, the timecode, is dropped below.
    nb::object pairs = pykit::module_global(self, "_probe_clip_times_for")(clips, on_tick);
    nb::dict out;
    for (auto [cid, pair] : nb::borrow<nb::dict>(pairs)) out[cid] = checked(PySequence_GetItem(pair.ptr(), 0));
    return out;
}

// ---- records ------------------------------------------------------------------------------------------

void add_records(nb::module_& m) {
    const char* path = "str | os.PathLike[str]";
    pykit::Record task(m, "ClipTask", "One clip to synchronise: its device, media file, expected start and name.");
    task.field("device_id", "str")
        .field("clip_path", path)
        .field("expected_start_sec", "float | None", {.default_value = nb::none()})
        .field("clip_name", "str", {.default_value = nb::str("")})
        .post_init([](nb::handle self) {
            // An empty name becomes the file name of the path (the root folder has none).
            if (!truthy(nb::getattr(self, "clip_name")))
                nb::setattr(self, "clip_name", state().path_type(nb::getattr(self, "clip_path")).attr("name"));
        });
    task.make();

    pykit::Record req(m, "PipelineRequest",
                      "One run against a master: its id, the master, the clips, the chronology mode, the\n"
                      "session frame rate and the project.");
    req.field("run_id", "str")
        .field("master_path", path)
        .field("clips", "list[ClipTask]")
        .field("chronology_mode", "str", {.default_value = nb::str("smart_auto")})
        .field("frame_rate", "float", {.default_value = nb::float_(25.0)})
        .field("project_path", "str | os.PathLike[str] | None", {.default_value = nb::none()});
    req.make();

    nb::object any = pykit::import_attr("typing", "Any");
    // Builds dict[str, Any]. Python passes a subscript with several arguments as one tuple, hence
    // the tuple as key.
    nb::object payload = checked(PyObject_GetItem(reinterpret_cast<PyObject*>(&PyDict_Type),
                                                  nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)), any).ptr()));
    nb::list params;
    params.append(nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)));
    params.append(payload);
    // The finished alias is Callable[[str, dict[str, Any]], None]. The parameter types have to be
    // a list inside the key tuple, which is how Callable tells them from the return type.
    m.attr("EventCallback") = checked(PyObject_GetItem(pykit::import_attr("collections.abc", "Callable").ptr(),
                                                       nb::make_tuple(params, nb::none()).ptr()));
}

}  // namespace

void add_surface(nb::module_& m) {
    // The lambdas below capture this handle by value and it owns no reference. An owning capture
    // would tie the module and its own functions into a reference cycle.
    nb::handle self = m;
    add_records(m);
    m.def(
        "_master_duration_sec", [self](nb::handle p) { return master_duration_sec(self, p); }, "master_path"_a.none(),
        nb::sig("def _master_duration_sec(master_path: str | os.PathLike[str]) -> float"),
        "The master's duration in seconds from its audio header, else from the service layer's probe.");
    m.def(
        "_build_master_artifacts",
        [self](nb::handle p, nb::handle project) { return build_master_artifacts(self, p, project); },
        "master_path"_a.none(), "project_path"_a.none() = nb::none(),
        nb::sig("def _build_master_artifacts(master_path: str | os.PathLike[str], project_path: "
                "str | os.PathLike[str] | None = None) -> vontra_ko.modules.corvane.cache.MasterArtifacts"),
        "The master's analysis signals at the coarse and fine rates, from the cache when the\n"
        "source is unchanged, else decoded, conditioned and cached.");
    m.def(
        "_clip_has_audio_stream", [self](nb::handle p) { return clip_has_audio_stream(self, p); },
        "clip_path"_a.none(), nb::sig("def _clip_has_audio_stream(clip_path: str | os.PathLike[str]) -> bool"),
        "Whether a clip has audio: false only when ffprobe ran, succeeded and listed no audio stream.");
    // Both defaults are read once, while the function is being bound, so replacing
    // _MIN_USABLE_DURATION_SEC or _MIN_OVERLAP_SEC later has no effect on calls that omit them.
    // The 5.0 in the signature text is written by hand and has to follow any change of the
    // constants.
    m.def("classify_sync_usability", &classify_sync_usability, "offset_sec"_a.none(),
          "clip_duration_sec"_a.none(), "master_duration_sec"_a.none(), nb::kw_only(),
          "min_duration_sec"_a.none() = m.attr("_MIN_USABLE_DURATION_SEC"),
          "min_overlap_sec"_a.none() = m.attr("_MIN_OVERLAP_SEC"),
          nb::sig("def classify_sync_usability(offset_sec: float, clip_duration_sec: float | None, "
                  "master_duration_sec: float, *, min_duration_sec: float = 5.0, "
                  "min_overlap_sec: float = 5.0) -> bool"),
          "Whether a clip placed at offset_sec is unusable: too short, or overlapping the master by\n"
          "less than min_overlap_sec (without a duration: starting at or after the master's end).");
    m.def(
        "_probe_clip_times_for",
        [self](nb::handle clips, nb::handle on_tick) { return probe_clip_times_for(self, clips, on_tick); },
        "clips"_a.none(), "on_tick"_a.none() = nb::none(),
        nb::sig("def _probe_clip_times_for(clips: collections.abc.Mapping[str, ClipTask], on_tick: "
                "collections.abc.Callable[[], object] | None = None) -> dict[str, tuple[float | None, "
                "vontra_ko.modules.corvane.clockmark.ClockmarkInfo | None]]"),
        "Creation time and timecode of every clip, probed on 8 threads, in the order of clips.");
    m.def(
        "_probe_creation_times_for",
        [self](nb::handle clips, nb::handle on_tick) { return probe_creation_times_for(self, clips, on_tick); },
        "clips"_a.none(), "on_tick"_a.none() = nb::none(),
        nb::sig("def _probe_creation_times_for(clips: collections.abc.Mapping[str, ClipTask], on_tick: "
                "collections.abc.Callable[[], object] | None = None) -> dict[str, float | None]"),
        "Creation time of every clip (epoch seconds or None), in the order of clips.");
}

}  // namespace pipeline_py

NB_MODULE(pipeline, m) {
    using pykit::bind_names;
    using pykit::import_attr;
    m.doc() =
        "The synchronisation run against one master recording: master analysis, per-clip\n"
        "placement in a worker pool under one deadline, the narrow second pass over clips that\n"
        "stray from their file order and the recovery of weak clips from confident neighbours.";
    // These objects are fetched once at load. Unlike the names in the module's dict, replacing
    // round or Path in its home module afterwards is not noticed here.
    pipeline_py::State& s = pykit::make_state<pipeline_py::State>();
    s.round = import_attr("builtins", "round");
    s.min = import_attr("builtins", "min");
    s.max = import_attr("builtins", "max");
    s.sorted = import_attr("builtins", "sorted");
    s.stat = import_attr("os", "stat");
    s.path_type = import_attr("pathlib", "Path");
    s.partial = import_attr("functools", "partial");
    // Applied to a clip, this returns the tuple (device_id, clip_name), which compares by device
    // first and by name second.
    s.device_clip = import_attr("operator", "attrgetter")("device_id", "clip_name");
    s.asarray = import_attr("numpy", "asarray");
    s.ascontiguous = import_attr("numpy", "ascontiguousarray");
    s.float32 = import_attr("numpy", "float32");
    // Both passes compare a result's gate_reason with this text and leave matching results out of
    // their calculations. Its wording therefore has to equal what is stored in the records,
    // character for character.
    s.inconsistent = nb::str("audio does not match consistently");

    m.attr("_MIN_USABLE_DURATION_SEC") = 5.0;
    m.attr("_MIN_OVERLAP_SEC") = 5.0;
    m.attr("_REFINE_TRUSTED_SCORE") = 15.0;
    // Used in three roles: the margin for suspects, the violation tolerance of the second pass and
    // the override tolerance of the recovery. The search window in xcorr_narrow is a separate
    // literal of 120.0 and does not follow this value.
    m.attr("_REFINE_WINDOW_SEC") = 120.0;
    m.attr("_REFINE_AGREE_TOL_SEC") = 2.0;
    m.attr("_REFINE_GROSS_VIOLATION_SEC") = 600.0;
    // Handed to the acceptance rule only. The split between high and medium confidence is a fixed
    // score of 10 in new_refined_record.
    m.attr("_REFINE_MIN_RELOCATE_SCORE") = 6.0;
    // How many times the score of a pass's new match a clip's own match must reach for the clip
    // to keep its own match and wait for review instead of moving (passes.cpp, holds_stronger_audio).
    m.attr("_CLEARLY_STRONGER_RATIO") = 1.5;

    bind_names(m, "vontra_ko.modules.corvane.run_control", {"contextual", "run_process", "check_cancelled"});
    bind_names(m, "vontra_ko.modules.corvane.sync_io", {"sync_io_run"});
    bind_names(m, "vontra_ko.config", {"CorvaneResult"});
    bind_names(m, "vontra_ko.exec", {"get_ffprobe_path"});
    bind_names(m, "vontra_ko.pipeline.event", {"emit"});
    bind_names(m, "vontra_ko.modules.corvane.cache",
               {"MasterArtifacts", "read_master_artifacts", "write_master_artifacts"});
    // PAIRWISE_WINDOW_SEC is used from two places: the choice of candidates reads the copy bound
    // here, while pairwise_xcorr reads the config module. A test that changes the window has to
    // replace both.
    bind_names(m, "vontra_ko.modules.corvane.config",
               {"get_worker_count", "CHAIN_GAP_TOLERANCE_SEC", "CHRONOLOGY_AGREE_TOLERANCE_SEC", "CLIP_TIMEOUT_SEC",
                "FS_COARSE_HZ", "FS_FINE_HZ", "PAIRWISE_CONSENSUS_MIN_AGREE", "PAIRWISE_CONSENSUS_TOL_SEC",
                "PAIRWISE_MATCH_SCORE_FLOOR", "PAIRWISE_MAX_NEIGHBOURS", "PAIRWISE_PRIOR_SCORE_FLOOR",
                "PAIRWISE_WINDOW_SEC"});
    bind_names(m, "vontra_ko.modules.corvane.chronology", {"build_chronology", "parse_filename_order"});
    bind_names(m, "vontra_ko.modules.corvane.confidence", {"decide_status", "is_out_of_set_false_positive"});
    bind_names(m, "vontra_ko.modules.corvane.sequencesave", {"ClipPoint", "plan_rescue", "clean_anchors", "interp_prior"});
    bind_names(m, "vontra_ko.modules.corvane.clockmark", {"ClockmarkInfo"});
    bind_names(m, "vontra_ko.modules.corvane.faithcheck", {"probe_clip_times", "probe_creation_time"});
    // Bound as a module, not as single functions: the passes fetch rules such as accept_refine and
    // consensus from it as attributes at each call.
    bind_names(m, "vontra_ko.modules.corvane", {"faintmend"});
    bind_names(m, "vontra_ko.modules.corvane.scalestack", {"run_scalestack"});
    bind_names(m, "vontra_ko.modules.corvane.preprocess", {"compute_mfcc", "highpass_filter", "normalize_lufs"});
    // Bound under a shorter name, and that name is the one to replace in a test: the master
    // analysis and both passes decode through decode_to_mono.
    pykit::bind_name_as(m, "vontra_ko.modules.corvane.preprocess", "decode_sync_to_mono", "decode_to_mono");
    m.attr("logger") = pykit::get_logger(m);

    // Has to follow the constants above, because binding classify_sync_usability reads two of them
    // as default values.
    pipeline_py::add_surface(m);
    pipeline_py::add_clip(m);
    pipeline_py::add_passes(m);
    pipeline_py::add_run(m);
}
