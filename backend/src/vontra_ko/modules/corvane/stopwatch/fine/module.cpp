// vontra_ko.modules.corvane.stopwatch.fine: how far a placed recording's sound is off against
// other placed recordings, as a straight-line correction from its start to its end.
//
// The overlap with every reference is decoded chunk by chunk at 8 kHz (the preprocess
// decoder), measured window by window (creeptest's local delays), and a Theil-Sen line is
// fitted through all windows. Every outcome is kept in a small JSON file named after the
// SHA-1 of the measurement's identity, read first on the next call: a cache hit loads
// neither the decoder nor the delay measurement.
#include <nanobind/nanobind.h>

#include <limits>
#include <string>
#include <vector>

#include "pykit/capi.h"
#include "pykit/digest.h"
#include "pykit/errors.h"
#include "pykit/json.h"
#include "pykit/log.h"
#include "pykit/module.h"
#include "pykit/pyfloat.h"
#include "pykit/pyops.h"
#include "pykit/records.h"
#include "pykit/theilsen.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kCancelled = "stopwatch fine measurement cancelled";
// The logger fills the placeholders in this order: reference path, recording path, then the
// chunk's start on the shared timeline. The call in measure_fine must pass its arguments in the
// same order.
constexpr const char* kDecodeFailed = "Decodifica per l'aggancio fine fallita: %s / %s a %.3f s";

// Python objects looked up once while the module is set up. The numeric limits are not kept here:
// the functions read them from the module by name at each use.
struct State {
    nb::object fine_fit, import_module, json_loads, sorted, open;
};

State& state() {
    return pykit::state<State>();
}

nb::object attr(nb::handle o, const char* name) {
    return nb::getattr(o, name);
}
nb::object absolute(nb::handle a) {
    return pykit::checked(PyNumber_Absolute(a.ptr()));
}
// max(a, b) and min(a, b) as the builtins pick: the first unless the second is strictly
// greater (less).
nb::object py_max(nb::handle a, nb::handle b) {
    return nb::borrow(pykit::greater(b, a) ? b : a);
}
nb::object py_min(nb::handle a, nb::handle b) {
    return nb::borrow(pykit::less(b, a) ? b : a);
}

// ---- record, cancellation, decoder, tests ----------------------------------------------

nb::object fit_at(nb::handle fit, nb::handle c_sec, nb::handle duration_sec) {
    // The fraction stays 0.0 when the duration is zero or negative, so such a recording gets its
    // start correction and no division takes place.
    nb::object fraction = nb::float_(0.0);
    if (pykit::greater(duration_sec, nb::int_(0))) {
        nb::object q = pykit::checked(PyNumber_TrueDivide(c_sec.ptr(), duration_sec.ptr()));
        // The first test is negated so that a NaN quotient, which is not greater than 0, also ends
        // as 0.0. Positions before the start give 0.0 and positions past the end give 1.0.
        fraction = !pykit::greater(q, nb::int_(0)) ? nb::float_(0.0)
                   : !pykit::less(q, nb::int_(1))  ? nb::float_(1.0)
                                                   : q;
    }
    nb::object start = attr(fit, "start_delta_sec");
    // Linear interpolation between the two ends. With corrections of 0.1 at the start and 0.3 at
    // the end, second 30 of 120 gives a fraction of 0.25 and so 0.1 + 0.25 * 0.2 = 0.15.
    return pykit::add(start, pykit::mul(fraction, pykit::sub(attr(fit, "end_delta_sec"), start)));
}

// Polled between the slow steps of measure_fine. A cancel of None never stops the work; otherwise
// is_set() decides, and the InterruptedError raised here is the kind that the decode handler there
// lets through.
void check_cancel(nb::handle cancel) {
    if (!cancel.is_none() && pykit::truthy(cancel.attr("is_set")()))
        pykit::raise(PyExc_InterruptedError, kCancelled);
}

// Hands its arguments on untouched. The import happens inside the call so that loading this module
// does not load the decoder; once it is loaded, import_module finds it again in sys.modules.
nb::object decode_to_mono(nb::args args, nb::kwargs kwargs) {
    nb::object preprocess = state().import_module("vontra_ko.modules.corvane.preprocess");
    return pykit::checked(PyObject_Call(attr(preprocess, "decode_to_mono").ptr(), args.ptr(), kwargs.ptr()));
}

// One reference with the recording's own source rejects the whole set, not just that reference.
// Empty or None references are rejected as well, so a true result also means there is something to
// measure against.
bool distinct_reference(nb::handle recording, nb::handle references) {
    if (!pykit::truthy(references)) return false;
    nb::object source = attr(recording, "source");
    for (nb::handle ref : references)
        if (pykit::compare(attr(ref, "source"), source, Py_EQ)) return false;
    return true;
}

// An int or a float, not a bool, and finite; an int counts as finite at any size.
bool finite_number(nb::handle v) {
    // Python's bool is a subclass of int, so it has to be refused before the int test would accept
    // it.
    if (PyBool_Check(v.ptr())) return false;
    if (PyLong_Check(v.ptr())) return true;
    return PyFloat_Check(v.ptr()) && std::isfinite(PyFloat_AS_DOUBLE(v.ptr()));
}

// The acceptance test for fresh and for stored fits. A stored fit comes out of a JSON file and may
// hold values of any type, which is why types are checked before sizes.
bool reliable(nb::handle self, nb::handle fit) {
    nb::object n_used = attr(fit, "n_used");
    if (!pykit::is_int_not_bool(n_used) ||
        !pykit::compare(n_used, pykit::module_global(self, "MIN_WINDOWS"), Py_GE))
        return false;
    nb::object start = attr(fit, "start_delta_sec"), end = attr(fit, "end_delta_sec"),
               residual = attr(fit, "residual_ms");
    // Must come before the comparisons below: a text or None would raise a TypeError there instead
    // of giving a plain false.
    for (nb::handle v : {start.ptr(), end.ptr(), residual.ptr()})
        if (!finite_number(v)) return false;
    // Both bounds are inclusive: with the limit at 5.0, a residual of 5.0 ms passes and 5.1 does
    // not. The lower bound refuses a negative residual.
    if (!pykit::less_equal(nb::int_(0), residual) ||
        !pykit::less_equal(residual, pykit::module_global(self, "MAX_RESIDUAL_MS")))
        return false;
    nb::object limit = pykit::module_global(self, "MAX_CORRECTION_SEC");
    // The two ends are limited separately and regardless of sign: at a limit of 1.5, corrections
    // of -1.5 and 1.5 pass together, while 0.0 and 1.6 fail.
    return pykit::less_equal(absolute(start), limit) && pykit::less_equal(absolute(end), limit);
}

// ---- the cache -------------------------------------------------------------------------

// float(x) (numeric text included) of one identity field, finite: NaN, an infinity and an int
// beyond the float range are invalid values, named by their place (`recording.start_sec`).
double finite_field(nb::handle file, const char* field, const std::string& owner) {
    nb::object value = attr(file, field);
    // Starts as an infinity so that an int too large for a float, such as 10**400, meets the same
    // finite test below and ends in the same ValueError. Other errors from float(), such as a
    // TypeError for None, go to the caller.
    double x = std::numeric_limits<double>::infinity();
    try {
        x = PyFloat_AS_DOUBLE(pykit::checked(PyNumber_Float(value.ptr())).ptr());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OverflowError)) throw;
    }
    if (!std::isfinite(x)) {
        nb::str repr = nb::repr(value);
        PyErr_Format(PyExc_ValueError, "%s.%s must be a finite number of seconds, not %.100s", owner.c_str(), field,
                     repr.c_str());
        throw nb::python_error();
    }
    return x;
}

// The part of a file that decides whether an earlier measurement still holds. The owner text is
// used only in error messages.
nb::list identity(nb::handle file, const std::string& owner) {
    nb::list out;
    out.append(attr(file, "source"));
    out.append(attr(file, "name"));
    // Shifts below a millisecond keep the same key: 12.3456 and 12.3461 both become 12.346. The
    // duration is not rounded, so there the smallest change makes a new key.
    double start = pykit::round_ndigits(finite_field(file, "start_sec", owner), 3);
    // A start of -0.0004 rounds to -0.0, which equals 0 but is written differently in JSON;
    // without this line one position could have two cache files.
    if (start == 0) start = 0.0;  // never -0.0
    out.append(nb::float_(start));
    out.append(nb::float_(finite_field(file, "duration_sec", owner)));
    return out;
}

// The recording stands first and apart from its references, so measuring A against B has another
// key than B against A. The reference paths given to measure_fine play no part in it.
nb::str fine_key(nb::handle recording, nb::handle references) {
    nb::list key;
    key.append(identity(recording, "recording"));
    nb::list refs;
    size_t i = 0;
    for (nb::handle r : references) refs.append(identity(r, "references[" + std::to_string(i++) + "]"));
    // Sorting makes the key independent of the order in which the references are passed. The lists
    // compare member by member: source, name, start, then duration.
    key.append(state().sorted(refs));
    return pykit::json_dumps(key, {.item_separator = ",", .key_separator = ":", .ensure_ascii = false,
                                   .allow_nan = false});
}

// Turns the key into a file name of fixed length. Errors from an unusable start or duration and
// from encoding are ValueErrors, which cached_fine counts as a miss but other callers receive.
nb::object cache_path(nb::handle self, nb::handle recording, nb::handle references, nb::handle project_path) {
    nb::str key = fine_key(recording, references);
    nb::object utf8 = pykit::checked(PyUnicode_AsUTF8String(key.ptr()));  // lone surrogates raise
    const std::string name = "fine-" + pykit::sha1_hex(std::string_view(PyBytes_AS_STRING(utf8.ptr()),
                                                                        PyBytes_GET_SIZE(utf8.ptr()))) + ".json";
    nb::object folder = attr(pykit::module_global(self, "ocr"), "cache_folder")(project_path);
    return pykit::checked(PyNumber_TrueDivide(folder.ptr(), nb::str(name.c_str()).ptr()));
}

nb::object read_text(nb::handle path) {
    nb::object file = state().open(path, "rb");
    nb::object data;
    try {
        // The file is closed on both ways out: in the handler when reading raises, and after it
        // otherwise.
        data = file.attr("read")();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    if (!PyBytes_Check(data.ptr())) pykit::raise(PyExc_TypeError, "cache file read as text");
    // Strict decoding raises a UnicodeDecodeError for damaged bytes. That is a ValueError, so
    // cached_fine takes the file as a miss.
    return pykit::checked(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()), "strict"));
}

// Three answers that callers must tell apart: a fit, False for a stored "no reliable line", and
// None for nothing usable. measure_fine stops on the first two and measures only on None.
nb::object cached_fine(nb::handle self, nb::handle recording, nb::handle references, nb::handle project_path) {
    if (!distinct_reference(recording, references)) return nb::none();
    nb::object fit;
    try {
        nb::object value = state().json_loads(read_text(cache_path(self, recording, references, project_path)));
        if (!PyDict_Check(value.ptr())) return nb::none();
        // A file of another version, or one without a version, is a miss. Raising CACHE_VERSION
        // therefore retires the files written before, and they are overwritten when measured
        // again.
        if (!pykit::compare(pykit::mapping_get(value, nb::str("version")),
                            pykit::module_global(self, "CACHE_VERSION"), Py_EQ))
            return nb::none();
        nb::object flag = pykit::mapping_get(value, nb::str("reliable"));
        // Compared by identity with the two bool objects, so a stored 0, 1 or text is neither
        // answer and counts as a miss.
        if (flag.ptr() == Py_False) return nb::bool_(false);
        if (flag.ptr() != Py_True) return nb::none();
        nb::object members = value["fit"];  // KeyError when missing
        if (!PyDict_Check(members.ptr())) pykit::raise(PyExc_TypeError, "fit is not an object");
        // The stored members become keyword arguments of FineFit, so their names must match its
        // fields; a TypeError from a mismatch is turned into a miss below.
        nb::object empty = nb::steal(PyTuple_New(0));
        fit = pykit::checked(
            PyObject_Call(pykit::module_global(self, "FineFit").ptr(), empty.ptr(), members.ptr()));
    } catch (nb::python_error& e) {
        // A file that does not exist raises an OSError, broken JSON a ValueError, and a missing
        // "fit" a KeyError: all mean "measure again". Other errors are not cache problems and go
        // on to the caller.
        if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError) || e.matches(PyExc_KeyError) ||
            e.matches(PyExc_TypeError))
            return nb::none();
        throw;
    }
    // Stored numbers are tested against the present limits. One that fails gives None, not False,
    // so tightening a limit leads to a new measurement instead of a stored refusal.
    return reliable(self, fit) ? fit : nb::none();
}

// ---- the measurement -------------------------------------------------------------------

std::vector<double> floats(nb::handle seq) {
    // Copies the Python numbers into plain doubles, which the line fit needs because it runs
    // without the interpreter lock.
    std::vector<double> out;
    for (nb::handle x : seq) out.push_back(pykit::as_double(x));
    return out;
}

nb::object measure_fine(nb::handle self, nb::handle recording_path, nb::handle recording, nb::handle references,
                        nb::handle project_path, nb::handle cancel, nb::handle decode) {
    check_cancel(cancel);
    // The decoder needs each reference with its path, while the source test and the cache key take
    // the references alone. Both are filled in one pass, so the incoming sequence is walked only
    // once.
    std::vector<std::pair<nb::object, nb::object>> pairs;
    nb::list refs;
    for (nb::handle entry : references) {
        auto [path, ref] = pykit::unpack<2>(entry);
        refs.append(ref);
        pairs.emplace_back(std::move(path), std::move(ref));
    }
    if (!distinct_reference(recording, refs)) return nb::none();
    nb::object cached = cached_fine(self, recording, refs, project_path);
    // A stored negative result ends here as None, the same answer a fresh measurement without a
    // reliable line gives, and nothing is decoded.
    if (cached.ptr() == Py_False) return nb::none();
    // The cache lookup swallows ValueErrors, including those for an unusable start or duration, so
    // reaching the next step does not prove that the key can be built.
    if (!cached.is_none()) return cached;
    // A start or duration that cannot be keyed fails here, before anything is decoded.
    fine_key(recording, refs);

    nb::object creeptest = state().import_module("vontra_ko.modules.corvane.creeptest");
    nb::object local_delays = attr(creeptest, "local_delays");
    nb::object rate = pykit::module_global(self, "SAMPLE_RATE");
    nb::object chunk = pykit::module_global(self, "CHUNK_SEC");
    nb::object logger = pykit::module_global(self, "logger");
    nb::object rec_start_sec = attr(recording, "start_sec");
    nb::object rec_end = pykit::add(rec_start_sec, attr(recording, "duration_sec"));

    nb::list times, delays;
    bool decode_failed = false;
    for (auto& [path, ref] : pairs) {
        nb::object ref_start_sec = attr(ref, "start_sec");
        // The overlap on the shared timeline. A recording at 100 to 800 s and a reference at 250
        // to 1000 s give 250 to 800. Without an overlap, start is not below end and the loop does
        // not run.
        nb::object start = py_max(ref_start_sec, rec_start_sec);
        nb::object end = py_min(pykit::add(ref_start_sec, attr(ref, "duration_sec")), rec_end);
        while (pykit::less(start, end)) {
            check_cancel(cancel);
            // The last chunk is cut to what remains: with chunks of 300 s, an overlap of 250 to
            // 800 is read as 300 s and then 250 s. This bounds the audio held at a time.
            nb::object duration = py_min(pykit::sub(end, start), chunk);
            nb::object rec_start = pykit::sub(start, rec_start_sec);
            nb::object ref_audio, rec_audio;
            try {
                // The same stretch of the timeline is read from both files, each at its own
                // offset. For a chunk at 250 s, a reference starting at 250 is read from 0 and a
                // recording starting at 100 from 150.
                auto [ref_samples, ref_rate] = pykit::unpack<2>(
                    decode(path, rate, "start_sec"_a = pykit::sub(start, ref_start_sec), "duration_sec"_a = duration));
                ref_audio = std::move(ref_samples);
                auto [rec_samples, rec_rate] =
                    pykit::unpack<2>(decode(recording_path, rate, "start_sec"_a = rec_start, "duration_sec"_a = duration));
                rec_audio = std::move(rec_samples);
            } catch (nb::python_error& e) {
                // InterruptedError is an Exception too, so it must be named here or a cancellation
                // would be logged as a failed decode. KeyboardInterrupt and SystemExit are not
                // Exceptions and pass as well.
                if (e.matches(PyExc_InterruptedError) || !e.matches(PyExc_Exception)) throw;
                logger.attr("warning")(kDecodeFailed, path, recording_path, start, "exc_info"_a = e.value());
                // The other chunks and references are still measured; the flag only keeps the
                // outcome out of the cache.
                decode_failed = true;
            }
            // rec_audio is set last, so testing it alone shows that both reads succeeded. Delays
            // are measured only then.
            if (rec_audio.is_valid()) {
                check_cancel(cancel);
                auto [local_times, local_values, attempted] = pykit::unpack<3>(
                    local_delays(ref_audio, rec_audio, rate, "window_sec"_a = 20, "hop_sec"_a = 30,
                                 "max_lag_sec"_a = 2.0, "refine_core"_a = false));
                // Adding the chunk's offset puts the windows of all chunks and references on one
                // axis, seconds into the recording. A window at 10 s of a chunk that begins at 150
                // s lands at 160.
                for (nb::handle t : local_times) times.append(pykit::add(rec_start, t));
                for (nb::handle v : local_values) delays.append(v);
            }
            ref_audio.reset();
            rec_audio.reset();
            nb::object next = pykit::add(start, duration);
            // A start too large for the step to move it would loop for ever.
            if (!pykit::greater(next, start)) break;
            start = std::move(next);
        }
    }

    nb::object fit = nb::none();
    const Py_ssize_t n = static_cast<Py_ssize_t>(times.size());
    // With too few windows no line is tried and fit stays None. That counts as an outcome and is
    // stored like any other unless a decode failed.
    if (pykit::compare(nb::int_(n), pykit::module_global(self, "MIN_WINDOWS"), Py_GE)) {
        const std::vector<double> t = floats(times), v = floats(delays);
        if (t.size() != v.size()) pykit::raise(PyExc_ValueError, "window times and delays differ in number");
        const double duration = pykit::as_double(attr(recording, "duration_sec"));
        pykit::TheilSenLine line;
        {
            // The fit works on C++ vectors only, so other Python threads may run meanwhile. No
            // Python object may be touched inside this block.
            nb::gil_scoped_release unlocked;
            line = pykit::theil_sen(t, v);
        }
        // A correction is the measured delay with its sign turned, taken at 0 and at the
        // recording's full length. Intercept 0.02, slope 0.0001 and 600 s give -0.02 at the start
        // and -(0.02 + 0.06) = -0.08 at the end. A residual of 0.002 s becomes 2.0 ms.
        nb::object candidate = pykit::module_global(self, "FineFit")(
            -line.intercept, -(line.intercept + line.slope * duration), 1000 * line.residual, n);
        if (reliable(self, candidate)) fit = candidate;
    }
    // The last look before writing: a run cancelled by now raises and leaves the cache as it was.
    check_cancel(cancel);

    // A chunk that could not be decoded may decode next time (a volume not mounted, a file
    // still being copied): such an outcome is returned but not kept.
    if (!decode_failed) {
        nb::dict content;
        content["version"] = pykit::module_global(self, "CACHE_VERSION");
        // False together with a null fit is the stored negative result, which cached_fine returns
        // as False.
        content["reliable"] = nb::bool_(!fit.is_none());
        if (fit.is_none()) {
            content["fit"] = nb::none();
        } else {
            nb::dict members;
            // These names are read back as keyword arguments of FineFit, so a renamed or added
            // field has to change here too, along with CACHE_VERSION.
            for (const char* f : {"start_delta_sec", "end_delta_sec", "residual_ms", "n_used"})
                members[f] = attr(fit, f);
            content["fit"] = members;
        }
        const std::string text = pykit::json_dumps_utf8(content, {.allow_nan = false});
        // Built from the same references as the lookup, so the next call with the same identity
        // reads this very file.
        nb::object path = cache_path(self, recording, refs, project_path);
        attr(pykit::module_global(self, "ocr"), "_atomic_write")(path, nb::bytes(text.data(), text.size()));
    }
    return fit;
}

}  // namespace

NB_MODULE(fine, m) {
    m.doc() =
        "Stopwatch fine drift.\n\n"
        "A placed recording measured against other placed recordings as a straight-line correction at its\n"
        "start and end, with every outcome cached.";
    // Raise this when the stored layout or the way of measuring changes; files with another number
    // are then ignored.
    m.attr("CACHE_VERSION") = 2;
    m.attr("SAMPLE_RATE") = 8000;
    // The longest stretch in seconds decoded at once. Windows are measured inside one chunk, so
    // none spans the border between two.
    m.attr("CHUNK_SEC") = 300.0;
    // The three acceptance limits used by reliable(): at least this many windows, at most this
    // residual, and at most this correction at either end, each bound inclusive.
    m.attr("MIN_WINDOWS") = 5;
    m.attr("MAX_RESIDUAL_MS") = 5.0;
    m.attr("MAX_CORRECTION_SEC") = 1.5;
    pykit::bind_names(m, "vontra_ko.modules.corvane.stopwatch.linking", {"RecordingFile"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.stopwatch", {"ocr"});
    m.attr("logger") = pykit::get_logger(m);

    // The state has to exist before any function below can be called, since most of them reach
    // json, open or import_module through it.
    State& st = pykit::make_state<State>();
    st.import_module = pykit::import_attr("importlib", "import_module");
    st.json_loads = pykit::import_attr("json", "loads");
    nb::module_ builtins = nb::module_::import_("builtins");
    st.sorted = builtins.attr("sorted");
    st.open = builtins.attr("open");

    pykit::Record fit(m, "FineFit",
                      "One fine measurement.\n\n"
                      "Corrections in seconds at the recording's start and end, the median residual of the "
                      "windows in\n"
                      "milliseconds, and the windows used.");
    // The order matters: measure_fine builds the record by position as start, end, residual and
    // window count.
    fit.field("start_delta_sec", "float")
        .field("end_delta_sec", "float")
        .field("residual_ms", "float")
        .field("n_used", "int")
        .method(
            "at", [](nb::handle self, nb::handle c_sec, nb::handle duration_sec) { return fit_at(self, c_sec, duration_sec); },
            "c_sec"_a.none(), "duration_sec"_a.none(),
            nb::sig("def at(self, c_sec: float, duration_sec: float) -> float"),
            "The correction at `c_sec` seconds into a recording `duration_sec` long (linear, clamped to the ends).");
    st.fine_fit = fit.make({.frozen = true});

    // A handle that owns nothing: the functions bound below capture it to read the module's
    // settings without keeping the module alive themselves.
    nb::handle self = m;
    m.def("_check_cancel", &check_cancel, "cancel"_a.none(),
          nb::sig("def _check_cancel(cancel: threading.Event | None) -> None"),
          "Raises InterruptedError when the cancellation event is set.");
    m.def("decode_to_mono", &decode_to_mono,
          nb::sig("def decode_to_mono(*args: object, **kwargs: object) -> tuple[numpy.typing.NDArray[numpy.float32], int]"),
          "The preprocess decoder, looked up at every call: (mono samples, sample rate).");
    m.def("_distinct_reference", &distinct_reference, "recording"_a.none(), "references"_a.none(),
          nb::sig("def _distinct_reference(recording: vontra_ko.modules.corvane.stopwatch.linking.RecordingFile, "
                  "references: list[vontra_ko.modules.corvane.stopwatch.linking.RecordingFile]) -> bool"),
          "Whether there are references and none is of the recording's own source.");
    m.def(
        "_reliable", [self](nb::handle fit) { return reliable(self, fit); }, "fit"_a.none(),
        nb::sig("def _reliable(fit: FineFit) -> bool"),
        "Whether a fit rests on enough windows, fits them closely and stays small.");
    m.def("fine_key", &fine_key, "recording"_a.none(), "references"_a.none(),
          nb::sig("def fine_key(recording: vontra_ko.modules.corvane.stopwatch.linking.RecordingFile, references: "
                  "list[vontra_ko.modules.corvane.stopwatch.linking.RecordingFile]) -> str"),
          "The identity of a measurement as compact JSON.\n\n"
          "The recording and its sorted references (source, name, start to the millisecond, duration).");
    m.def(
        "_cache_path",
        [self](nb::handle recording, nb::handle references, nb::handle project_path) {
            return cache_path(self, recording, references, project_path);
        },
        "recording"_a.none(), "references"_a.none(), "project_path"_a.none(),
        nb::sig("def _cache_path(recording: vontra_ko.modules.corvane.stopwatch.linking.RecordingFile, references: "
                "list[vontra_ko.modules.corvane.stopwatch.linking.RecordingFile], project_path: object) -> "
                "pathlib.Path"),
        "The cache file of a measurement: fine-<sha1 of its key>.json in the project's stopwatch cache folder.");
    m.def(
        "cached_fine",
        [self](nb::handle recording, nb::handle references, nb::handle project_path) {
            return cached_fine(self, recording, references, project_path);
        },
        "recording"_a.none(), "references"_a.none(), nb::kw_only(), "project_path"_a.none(),
        nb::sig(
            "def cached_fine(recording: vontra_ko.modules.corvane.stopwatch.linking.RecordingFile, "
            "references: "
            "list[vontra_ko.modules.corvane.stopwatch.linking.RecordingFile], *, project_path: object) -> "
            "FineFit | bool | None"),
        "The stored outcome of the fine correction.\n\n"
        "A fit that still passes the acceptance limits, False for a stored negative result,\n"
        "or None when nothing usable is stored.");
    // The default decoder is read from the module at this moment, so decode_to_mono must be bound
    // before it. A decoder passed by the caller must accept start_sec and duration_sec as keywords
    // and return two values.
    m.def(
        "measure_fine",
        [self](nb::handle recording_path, nb::handle recording, nb::handle references,
               nb::handle project_path, nb::handle cancel, nb::handle decode) {
            return measure_fine(self, recording_path, recording, references, project_path, cancel, decode);
        },
        "recording_path"_a.none(), "recording"_a.none(), "references"_a.none(), nb::kw_only(),
        "project_path"_a.none(), "cancel"_a.none() = nb::none(), "decode"_a.none() = m.attr("decode_to_mono"),
        nb::sig(
            "def measure_fine(recording_path: str | os.PathLike[str], recording: "
            "vontra_ko.modules.corvane.stopwatch.linking.RecordingFile, references: list[tuple[str | "
            "os.PathLike[str], vontra_ko.modules.corvane.stopwatch.linking.RecordingFile]], *, project_path: "
            "object, cancel: threading.Event | None = None, decode: collections.abc.Callable[..., "
            "tuple[numpy.typing.NDArray[numpy.float32], int]] = decode_to_mono) -> FineFit | None"),
        "The fine correction of a placed recording against its references (cached, positive or negative).\n\n"
        "None when the references are unusable or no reliable line was found.");
}
