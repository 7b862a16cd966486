// Placement envelopes: the RMS envelope of a decoded waveform, of a media file, and of a
// batch of clips taken from the placement envelope cache first and decoded on a small
// pool otherwise.
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <nanobind/ndarray.h>

#include "common.h"
#include "core.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/types.h"

namespace seatcheck {

namespace core = vontra::seatcheck;
using namespace nb::literals;
using pykit::checked;

namespace {

template <typename T>
using Samples = nb::ndarray<const T, nb::ndim<1>, nb::device::cpu>;

// Envelope frames of a one-dimensional float32 or float64 array read in place.
template <typename T>
std::vector<double> frames_of(const Samples<T>& x, std::size_t frames, std::size_t hop) {
    std::vector<double> out(frames);
    nb::gil_scoped_release unlocked;
    core::rms_frames(x.data(), static_cast<std::ptrdiff_t>(x.stride(0)), frames, hop, out.data());
    return out;
}

}  // namespace

nb::object rms_envelope(nb::handle waveform, nb::handle sr, nb::handle env_hz) {
    if (waveform.is_none()) return empty_envelope();
    const Py_ssize_t length = PyObject_Size(waveform.ptr());
    if (length < 0) throw nb::python_error();
    if (length == 0) return empty_envelope();
    // hop = max(1, round(sr / env_hz)), with Python's true division (ZeroDivisionError).
    const double ratio = as_double(checked(PyNumber_TrueDivide(sr.ptr(), env_hz.ptr())));
    const auto hop =
        static_cast<std::size_t>(std::max<std::int64_t>(1, round_frames(ratio, core::kWindowLimit)));
    const std::size_t frames = static_cast<std::size_t>(length) / hop;
    if (frames == 0) return empty_envelope();

    // Read in place when aligned; an unaligned buffer is read from an aligned copy.
    const nb::object samples = pykit::aligned(waveform);
    Samples<float> f32;
    if (nb::try_cast(samples, f32, false)) return pykit::to_numpy(frames_of(f32, frames, hop));
    Samples<double> f64;
    if (nb::try_cast(samples, f64, false)) return pykit::to_numpy(frames_of(f64, frames, hop));
    // Other dtypes and sequences: numpy's own conversion to float64.
    const Envelope x = as_envelope(waveform);
    std::vector<double> out(frames);
    {
        nb::gil_scoped_release unlocked;
        core::rms_frames(x.array.data(), 1, frames, hop, out.data());
    }
    return pykit::to_numpy(std::move(out));
}

nb::object decode_placement_envelope(nb::handle path, nb::handle sr, nb::handle env_hz) {
    nb::object decode_to_mono =
        pykit::import_attr("vontra_ko.modules.corvane.preprocess", "decode_sync_to_mono");
    nb::object decoded = decode_to_mono(path, "target_sr"_a = sr);
    nb::object audio =
        checked(PySequence_GetItem(decoded.ptr(), 0));  // the rate that comes with it is not used
    return rms_envelope(audio, sr, env_hz);
}

// ---- The batch ------------------------------------------------------------------------

namespace {

// What every worker of one batch uses: the call's arguments and the service-layer names
// imported for it.
struct Batch {
    nb::object sr, env_hz, on_tick, project_path;
    nb::object cache;  // the module: its functions are looked up at every use
    nb::object audio_input_unknown, source_generation_record, check_source_generation;
    nb::object cancelled;  // the run's cancellation error, when the run control defines one
};

// cache.placement_envelope_identity(path, sr, env_hz, project_path=project_path)
nb::object identity_of(const Batch& b, nb::handle path) {
    return b.cache.attr("placement_envelope_identity")(path, b.sr, b.env_hz,
                                                       "project_path"_a = b.project_path);
}

// bool(a == b)
bool same(nb::handle a, nb::handle b) {
    return pykit::truthy(pykit::comparison(a, b, Py_EQ));
}

// Errors that end the batch instead of giving the clip an empty envelope: interruptions
// that are not ordinary errors, and the run's cancellation.
bool passes(const Batch& b, const nb::python_error& e) {
    return !pykit::is_ordinary(e) || (b.cancelled.is_valid() && e.matches(b.cancelled));
}

// One clip: the cached envelope when its identity still holds, else a fresh one, written
// to the cache only when the source kept its identity and generation through the decode.
// Errors that give the empty envelope propagate to the caller.
nb::object envelope_for(const Batch& b, nb::handle path) {
    nb::object identity = nb::none();
    try {
        identity = identity_of(b, path);
        nb::object cached = b.cache.attr("read_placement_envelope")(path, identity, b.project_path);
        if (!cached.is_none() && same(identity, identity_of(b, path))) return cached;
    } catch (nb::python_error& e) {
        if (passes(b, e) || e.matches(b.audio_input_unknown)) throw;
        // Any other failure of the lookup: decode as on a miss.
    }
    nb::object record = b.source_generation_record(path);
    if (!identity.is_none()) identity = identity_of(b, path);
    nb::object env = decode_placement_envelope(path, b.sr, b.env_hz);
    b.check_source_generation(path, record);
    if (identity.is_none()) return env;
    try {
        if (!same(identity, identity_of(b, path)))
            pykit::raise(pykit::new_error(b.audio_input_unknown, "audio source changed during selection"));
        b.cache.attr("write_placement_envelope")(path, identity, env, b.project_path,
                                                 "source_generation"_a = record);
    } catch (nb::python_error& e) {
        if (passes(b, e) || e.matches(b.audio_input_unknown)) throw;
        // A failed write leaves the envelope uncached.
    }
    return env;
}

// The worker: every ordinary error gives the empty envelope; the progress tick runs
// once, whatever happened, and its own errors are ignored.
nb::object one(const Batch& b, nb::handle path) {
    nb::object result;
    std::optional<nb::python_error> interrupted;
    try {
        result = envelope_for(b, path);
    } catch (nb::python_error& e) {
        if (passes(b, e))
            interrupted.emplace(std::move(e));
        else
            result = empty_envelope();
    }
    if (!b.on_tick.is_none()) {
        try {
            b.on_tick();
        } catch (nb::python_error& e) {
            if (!pykit::is_ordinary(e)) throw;
        }
    }
    if (interrupted) throw std::move(*interrupted);
    return result;
}

// The run control's cancellation error, if the run control is loaded and has one; no
// import is made for it.
nb::object cancellation_error() {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    PyObject* run_control = PyDict_GetItemString(modules, "vontra_ko.modules.corvane.run_control");
    if (!run_control || run_control == Py_None) return nb::object();
    PyObject* err = PyObject_GetAttrString(run_control, "SyncCancelled");
    if (!err) {
        PyErr_Clear();
        return nb::object();
    }
    nb::object cls = nb::steal(err);
    if (!PyExceptionClass_Check(cls.ptr())) return nb::object();
    return cls;
}

}  // namespace

nb::dict build_placement_envelopes(nb::handle clip_paths, nb::handle sr, nb::handle env_hz,
                                   nb::handle on_tick, nb::handle project_path) {
    nb::object executor = pykit::import_attr("concurrent.futures", "ThreadPoolExecutor");
    nb::object map_media = pykit::import_attr("vontra_ko.modules.corvane.sync_io", "map_media");
    auto batch = std::make_shared<Batch>();
    batch->cache = pykit::import_attr("vontra_ko.modules.corvane", "cache");
    const char* audio_input = "vontra_ko.modules.ingest.audio_input";
    batch->audio_input_unknown = pykit::import_attr(audio_input, "AudioInputUnknown");
    batch->source_generation_record = pykit::import_attr(audio_input, "source_generation_record");
    batch->check_source_generation = pykit::import_attr(audio_input, "check_source_generation");
    batch->cancelled = cancellation_error();
    batch->sr = nb::borrow(sr);
    batch->env_hz = nb::borrow(env_hz);
    batch->on_tick = nb::borrow(on_tick);
    batch->project_path = nb::borrow(project_path);

    nb::list ids = nb::borrow<nb::list>(checked(PySequence_List(clip_paths.ptr())));
    const std::size_t n = ids.size();
    nb::dict out;
    if (n == 0) return out;
    nb::list paths;
    for (nb::handle id : ids) paths.append(clip_paths[id]);

    nb::object worker = nb::cpp_function([batch](nb::handle path) { return one(*batch, path); }, "path"_a);
    nb::object path_of = nb::cpp_function([](nb::handle path) { return nb::borrow(path); }, "path"_a);
    const std::size_t workers = std::min<std::size_t>(8, n);
    nb::object pool = executor(workers);
    nb::object envs;
    try {
        envs = map_media(worker, paths, path_of, workers, pool);
    } catch (nb::python_error&) {
        // Interrupted: clips not started yet are dropped, running ones are waited for.
        pool.attr("shutdown")("wait"_a = true, "cancel_futures"_a = true);
        throw;
    }
    pool.attr("shutdown")("wait"_a = true);
    for (std::size_t i = 0; i < n; ++i) out[ids[i]] = envs[nb::int_(i)];
    return out;
}

}  // namespace seatcheck
