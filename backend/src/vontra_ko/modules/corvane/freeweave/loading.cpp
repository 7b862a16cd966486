// freeweave, continued: probing the clips' durations, and loading their coarse analysis
// signals through the clip artifacts cache, with the placement envelope of each decode
// cached on the way.
#include <nanobind/nanobind.h>

#include <utility>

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

namespace nb = nanobind;
using namespace nb::literals;
using pykit::checked;
using pykit::Coro;

namespace freeweave_py {

namespace {

// ---- durations ------------------------------------------------------------------------------

// Every clip's media duration, probed on 8 threads; entries in the order the probes end.
// A failed probe is raised when its result is taken, once the pool has waited for the
// probes already submitted. With `on_error`, a probe failing with an ordinary error leaves
// its clip out of the mapping and goes to on_error(clip id, error) instead, in the order
// the probes end; anything else (a cancellation) is still raised.
nb::object probe_durations_for(nb::handle self, nb::object clips, nb::object on_tick, nb::object on_error) {
    nb::object probe = pykit::import_attr("vontra_ko.modules.corvane.module", "_probe_duration_seconds");
    // Listing the mapping yields its keys; the copy is fixed before the first submission, so a
    // callback that alters the mapping cannot disturb the loop below.
    nb::object ids = checked(PySequence_List(clips.ptr()));
    nb::object run = pykit::closure(
        nb::cpp_function(
            [clips, probe, on_tick](nb::handle cid) -> nb::object {
                nb::object seconds = probe(attr(item(clips, cid), "clip_path"));
                // The tick runs on a worker thread, so on_tick has to cope with calls from up to 8
                // of them at once. An error it raises is stored in the clip's future and is
                // treated below like an error of the probe.
                if (!on_tick.is_none()) on_tick();
                return seconds;
            },
            nb::name("_run")),
        "_run", "_probe_durations_for.<locals>._run", pykit::module_name(self));
    nb::object contextual = pykit::module_global(self, "contextual");
    pykit::PoolScope scope(pykit::make_pool(nb::int_(8)));
    nb::dict owner;
    nb::list futures;
    for (nb::handle cid : ids) {
        nb::object future = scope.pool().attr("submit")(contextual(run), cid);
        // as_completed hands the futures back in another order than they were submitted, so each
        // one needs a way back to its clip id. Keying by future also keeps two clips with the same
        // path apart.
        owner[future] = cid;
        futures.append(future);
    }
    nb::dict durations;
    for (nb::handle future : pykit::as_completed(futures)) {
        try {
            // The entry is stored only after result() has returned, so a failed probe never leaves
            // a key with a half-made value behind.
            durations[owner[future]] = future.attr("result")();
        } catch (nb::python_error& e) {
            // An error raised by on_error itself is not caught here: it leaves the loop just as a
            // failed probe does when no on_error was given.
            if (on_error.is_none() || !pykit::is_ordinary(e)) throw;
            on_error(owner[future], e.value());
        }
    }
    scope.close();
    return durations;
}

// ---- one clip -------------------------------------------------------------------------------

// What cache_raw of one load needs: the clip, its project, the generation observed first
// and the envelope identity taken before decoding (None: no envelope caching).
struct Load {
    nb::object clip_path;
    nb::object project_path;
    // Recorded before the cache is read or anything is decoded. The later checks compare the file
    // with this record, and both the envelope and the artifacts are stored with it.
    nb::object observed;
    // A default nb::object is a null handle, which is not the same as None, so load_clip_coarse
    // has to assign this before cache_raw or check_unchanged tests it with is_none().
    nb::object identity;
};

// Called once before decoding and again in check_unchanged. Both calls must pass the same path and
// project, or the two identities would differ without any change of the audio.
nb::object envelope_identity(nb::handle self, const Load& load) {
    return pykit::call_kw(pykit::module_global(self, "placement_envelope_identity"),
                          nb::make_tuple(load.clip_path), {{"project_path", load.project_path}});
}

// Raises AudioInputUnknown when the clip's audio is no longer of the observed generation
// or its envelope identity moved since decoding began.
void check_unchanged(nb::handle self, const Load& load) {
    // The generation is checked even when there is no identity, so a load that gave up envelope
    // caching still notices a replaced source.
    pykit::module_global(self, "check_source_generation")(load.clip_path, load.observed);
    if (load.identity.is_none()) return;
    nb::object now = envelope_identity(self, load);
    // The identity is computed afresh for each check, so the two are compared by Python inequality
    // and not by object address.
    if (pykit::compare(now, load.identity, Py_NE))
        pykit::raise(pykit::module_global(self, "AudioInputUnknown"),
                     "audio source changed during selection");
}

// The placement envelope of the raw decode, written under the identity taken before it.
void cache_raw(nb::handle self, const Load& load, nb::handle audio) {
    // Leaving before rms_envelope is called also saves the work of computing an envelope that
    // could not be stored.
    if (load.identity.is_none()) return;
    nb::object envelope =
        pykit::module_global(self, "rms_envelope")(audio, pykit::module_global(self, "FS_COARSE_HZ"));
    // Checked after the envelope is computed and right before it is written. If the audio moved
    // during the decode, this raises and nothing is stored under the old identity.
    check_unchanged(self, load);
    pykit::call_kw(pykit::module_global(self, "write_placement_envelope"),
                   nb::make_tuple(load.clip_path, load.identity, envelope, load.project_path),
                   {{"source_generation", load.observed}});
}

nb::object load_clip_coarse(nb::handle self, nb::object clip_path, nb::object project_path) {
    // Shared with the on_raw callable, which is a Python object and may outlive this call if
    // something keeps a reference to it.
    auto load = std::make_shared<Load>();
    load->clip_path = clip_path;
    load->project_path = project_path;
    // This must stay the first step: a record taken after the cache read or the decode would miss
    // a change that happened before it.
    load->observed = pykit::module_global(self, "source_generation_record")(clip_path);
    // The return value is dropped, so what counts here is whether the call raises. It comes before
    // the cache lookup, so a clip with a cached signal goes through it as well.
    if (!project_path.is_none())
        pykit::call_kw(pykit::module_global(self, "resolve_audio_input"), nb::make_tuple(clip_path),
                       {{"project_path", project_path}});
    nb::object cached = pykit::module_global(self, "read_clip_artifacts")(clip_path, project_path);
    if (!cached.is_none()) {
        // A cache hit is checked too, since the source may have changed between taking the record
        // and reading the entry; the old signal would then be returned for new audio.
        pykit::module_global(self, "check_source_generation")(clip_path, load->observed);
        return attr(cached, "waveform_coarse");
    }
    try {
        load->identity = envelope_identity(self, *load);
    } catch (nb::python_error& e) {
        // AudioInputUnknown and anything outside Exception, such as KeyboardInterrupt, end the
        // load. Another ordinary error, say a plain OSError, only sets the identity to None: the
        // clip is still decoded, but its envelope is not cached.
        if (e.matches(pykit::module_global(self, "AudioInputUnknown")) || !e.matches(PyExc_Exception)) throw;
        load->identity = nb::none();
    }
    // The envelope is taken from the raw decode, which this function never sees because
    // _prep_waveform returns the prepared signal. An error in cache_raw therefore surfaces inside
    // _prep_waveform first.
    nb::object on_raw = pykit::closure(
        nb::cpp_function([self, load](nb::handle audio) { cache_raw(self, *load, audio); }, nb::name("cache_raw")),
        "cache_raw", "load_clip_coarse.<locals>.cache_raw", pykit::module_name(self));
    nb::object fs = pykit::module_global(self, "FS_COARSE_HZ");
    nb::object coarse = pykit::call_kw(pykit::module_global(self, "_prep_waveform"),
                                       nb::make_tuple(clip_path, fs), {{"on_raw", on_raw}});
    // Needed besides the check in cache_raw, which is skipped without an identity and cannot cover
    // what happens after the envelope is written. It has to precede write_clip_artifacts, so that
    // a signal from changed audio is not cached.
    check_unchanged(self, *load);
    nb::object artifacts = pykit::call_kw(pykit::module_global(self, "ClipArtifacts"), nb::make_tuple(),
                                          {{"clip_path", clip_path},
                                           {"waveform_coarse", coarse},
                                           {"sr", fs},
                                           {"source_generation", load->observed}});
    pykit::module_global(self, "write_clip_artifacts")(artifacts, project_path);
    return coarse;
}

nb::object load_clip_coarse_safe(nb::handle self, nb::object clip_path, nb::object project_path) {
    try {
        // Fetched through the module and not called directly, so a replaced load_clip_coarse is
        // used here too.
        return pykit::module_global(self, "load_clip_coarse")(clip_path, project_path);
    } catch (nb::python_error& e) {
        // Only ordinary errors become None. An exception outside Exception passes through, so that
        // an interrupt is not mistaken for a clip that failed to decode.
        if (!e.matches(PyExc_Exception)) throw;
    }
    // The event carries the path but not the error. The path is turned into text first because it
    // may be an os.PathLike object.
    pykit::emit(self, "warning", "corvane.masterless.decode_failed",
                {{"path", checked(PyObject_Str(clip_path.ptr()))}});
    return nb::none();
}

// ---- all clips ------------------------------------------------------------------------------

Coro<nb::object> load_waveforms(nb::object self, nb::object loop, nb::object clips, nb::object on_event,
                                nb::object project_path) {
    // This list fixes the order for the whole run: paths is built from it, and results are matched
    // back to it by position.
    nb::list ids = pykit::as_list(clips);
    nb::object counter = nb::none();
    // Tested for truth and not for None, so a falsy on_event also means no counter. The counter's
    // total is the number of clips.
    if (pykit::truthy(on_event))
        counter = pykit::module_global(self, "_ProgressCounter")(on_event, "decode", ids.size());
    nb::object workers = pykit::module_global(self, "get_worker_count");
    // The pool is made here and passed to map_media, so this coroutine owns it and has to close it
    // whether the job succeeds or fails.
    nb::object pool = pykit::make_pool(workers());
    nb::object run = pykit::closure(nb::cpp_function(
                                        [self, project_path, counter](nb::handle path) -> nb::object {
                                            nb::object waveform = pykit::module_global(
                                                self, "_load_clip_coarse_safe")(path, project_path);
                                            // A clip that failed to decode returned None without
                                            // raising, so it is ticked as well and the count can
                                            // still reach its total.
                                            if (!counter.is_none()) counter.attr("tick")();
                                            return waveform;
                                        },
                                        nb::name("_run")),
                                    "_run", "_load_waveforms.<locals>._run", pykit::module_name(self));
    nb::list paths;
    // One path per id at the same index. Clips that share a path keep separate entries, which the
    // matching by position relies on.
    for (nb::handle cid : ids) paths.append(attr(item(clips, cid), "clip_path"));
    // The items are already paths, so the key function returns its argument unchanged.
    nb::object key = nb::cpp_function([](nb::handle p) { return nb::borrow(p); }, nb::name("<lambda>"));

    nb::object results;
    bool failed = false;
    pykit::Failure failure;
    try {
        nb::object job = pykit::module_global(self, "in_executor")(
            loop, nb::none(), pykit::module_global(self, "map_media"), run, paths, key, workers(), pool);
        results = co_await pykit::py_await(std::move(job));
    } catch (...) {
        // C++ does not allow co_await inside a catch block, and closing the pool has to be
        // awaited. The exception is therefore stored and the closing done after the handler.
        failed = true;
        failure.capture();
    }
    try {
        auto closing = pykit::close_off_loop(loop, pool, failed);
        co_await std::move(closing);
    } catch (...) {
        // An error from closing goes into the same Failure, which leaves the rethrow below as the
        // one place where the job's or the closing's error is raised.
        failure.replace();
    }
    // Code after this line runs only when there is nothing to raise, so results has been set by
    // then.
    failure.rethrow();

    nb::dict waveforms;
    nb::object values = checked(PySequence_List(results.ptr()));
    // Works like Python's zip: the shorter side decides. With 3 ids and 2 results, the first 2
    // clips get entries. The bound also matters because PyList_GET_ITEM does not check its index.
    const Py_ssize_t n = std::min(PyList_GET_SIZE(values.ptr()), static_cast<Py_ssize_t>(ids.size()));
    // PyList_GET_ITEM gives a borrowed reference, so nb::borrow takes one of its own. A failed
    // clip keeps its key with the value None, which _measure_one later reads as no signal.
    for (Py_ssize_t i = 0; i < n; ++i) waveforms[ids[i]] = nb::borrow(PyList_GET_ITEM(values.ptr(), i));
    co_return waveforms;
}

}  // namespace

void add_loading(nb::module_& m) {
    // A plain handle holds no reference: a strong one would make the module and its own functions
    // keep each other alive. The module must therefore outlive the calls made through it.
    nb::handle self = m;
    m.def(
        "_probe_durations_for",
        [self](nb::object clips, nb::object on_tick, nb::object on_error) {
            return probe_durations_for(self, std::move(clips), std::move(on_tick), std::move(on_error));
        },
        "clips"_a.none(), "on_tick"_a.none() = nb::none(), nb::kw_only(), "on_error"_a.none() = nb::none(),
        nb::sig("def _probe_durations_for(clips: collections.abc.Mapping[str, typing.Any], "
                "on_tick: collections.abc.Callable[[], object] | None = None, *, "
                "on_error: collections.abc.Callable[[str, Exception], object] | None = None) -> dict[str, "
                "float]"),
        "Every clip's media duration in seconds, probed on 8 threads; on_tick runs once per clip.\n"
        "A failed probe is raised once the probes already submitted have ended; with on_error, a clip\n"
        "whose probe fails with an ordinary error is left out and handed to on_error(clip_id, error).");
    m.def(
        "load_clip_coarse",
        [self](nb::object clip_path, nb::object project_path) {
            return load_clip_coarse(self, std::move(clip_path), std::move(project_path));
        },
        "clip_path"_a.none(), "project_path"_a.none() = nb::none(),
        nb::sig("def load_clip_coarse(clip_path: str | os.PathLike[str], project_path: str | os.PathLike[str] | "
                "None = None) -> numpy.typing.NDArray[numpy.float32]"),
        "The clip's coarse analysis signal: from the clip artifacts cache, or decoded at FS_COARSE_HZ\n"
        "and cached, its raw decode's placement envelope cached on the way.\n\n"
        "Raises AudioInputUnknown when the audio source cannot be read or changes meanwhile.");
    // load_waveforms looks this function up by this exact name on its worker threads, so a rename
    // has to be made in both places.
    m.def(
        "_load_clip_coarse_safe",
        [self](nb::object clip_path, nb::object project_path) {
            return load_clip_coarse_safe(self, std::move(clip_path), std::move(project_path));
        },
        "clip_path"_a.none(), "project_path"_a.none() = nb::none(),
        nb::sig("def _load_clip_coarse_safe(clip_path: str | os.PathLike[str], project_path: str | "
                "os.PathLike[str] | None = None) -> numpy.typing.NDArray[numpy.float32] | None"),
        "load_clip_coarse, or None with a \"corvane.masterless.decode_failed\" warning when it fails.");
    m.def(
        "_load_waveforms",
        [self](nb::object loop, nb::object clips, nb::object on_event, nb::object project_path) {
            // The coroutine can outlive this call, so it gets owned objects: the arguments are
            // moved in, and self is turned from a bare handle into a counted reference.
            return pykit::coroutine("_load_waveforms",
                                    load_waveforms(nb::borrow(self), std::move(loop), std::move(clips),
                                                   std::move(on_event), std::move(project_path)));
        },
        "loop"_a.none(), "clips"_a.none(), "on_event"_a.none() = nb::none(), "project_path"_a.none() = nb::none(),
        nb::sig("def _load_waveforms(loop: asyncio.AbstractEventLoop, clips: collections.abc.Mapping[str, "
                "typing.Any], on_event: collections.abc.Callable[[str, dict[str, typing.Any]], None] | None = "
                "None, project_path: str | os.PathLike[str] | None = None) -> collections.abc.Coroutine[typing.Any, "
                "typing.Any, dict[str, numpy.typing.NDArray[numpy.float32] | None]]"),
        "Coroutine: every clip's coarse signal, loaded on get_worker_count() threads off the loop, in\n"
        "clip order; None for a clip that failed. A \"decode\" counter ticks per clip when on_event is given.");
}

}  // namespace freeweave_py
