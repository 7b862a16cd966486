// The evidence of one audio source, with its window measurements kept in the feed evidence
// cache, and the recognition run over a project's sources.
#include <string>

#include <nanobind/nanobind.h>

#include "common.h"
#include "pykit/capi.h"
#include "pykit/digest.h"
#include "pykit/errors.h"
#include "pykit/json.h"
#include "pykit/module.h"
#include "pykit/pynumber.h"
#include "pykit/pyops.h"
#include "pykit/types.h"

namespace deckline {

namespace {

// Accepted cache content is a few short rows; anything larger is not ours and is measured
// again rather than parsed.
constexpr Py_ssize_t kCacheReadLimit = 64 * 1024;

bool is_unit_number(nb::handle x) {
    if (!pykit::is_int_not_bool(x) && !PyFloat_Check(x.ptr())) return false;
    return pykit::compare(x, nb::int_(0), Py_GE) && pykit::compare(x, nb::int_(1), Py_LE);
}

// fn(file), then file.close(), as `with file:` does: a failure of close after success
// propagates (a write that could not be flushed), one after a failure is dropped.
template <class Fn>
nb::object closing(nb::object file, Fn&& fn) {
    nb::object result;
    try {
        result = fn(file);
    } catch (...) {
        try {
            file.attr("close")();
        } catch (...) {
        }
        throw;
    }
    file.attr("close")();
    return result;
}

// One to three rows of exactly two numbers (not booleans), each in [0, 1].
bool accepted(nb::handle value) {
    if (!PyList_Check(value.ptr())) return false;
    const Py_ssize_t rows = PyList_GET_SIZE(value.ptr());
    if (rows < 1 || rows > 3) return false;
    for (nb::handle row : value) {
        if (!PyList_Check(row.ptr()) || PyList_GET_SIZE(row.ptr()) != 2) return false;
        for (nb::handle x : row)
            if (!is_unit_number(x)) return false;
    }
    return true;
}

// The cache file's measurements, or None when its content is not accepted. Input/output
// and value errors propagate to the caller, which measures again; so does a file too deep
// to parse, as a value error of ours.
nb::object read_measurements(nb::handle cache) {
    const State& st = state();
    nb::object data = closing(st.io_open(cache, "rb"),
                              [](nb::handle f) { return nb::object(f.attr("read")(kCacheReadLimit + 1)); });
    if (nb::len(data) > kCacheReadLimit) return nb::none();
    nb::object text = data.attr("decode")("utf-8");
    nb::object value;
    try {
        value = st.json_loads(text);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_RecursionError)) throw;
        pykit::raise_from(pykit::new_error(PyExc_ValueError, "feed evidence cache too deeply nested"), e);
    }
    return accepted(value) ? value : nb::none();
}

// Writes the measurements' JSON text whole, through the one writer (vontra_ko.userfile), so
// that no reader ever sees half of it.
void write_measurements(nb::handle cache, nb::handle rows) {
    const std::string text = pykit::json_dumps_utf8(rows);
    state().makedirs(cache.attr("parent"), nb::arg("exist_ok") = true);
    pykit::import_attr("vontra_ko.userfile", "write")(cache, nb::bytes(text.data(), text.size()));
}

// sum(values) / len(values) as CPython 3.12 computes it.
nb::object mean_of(nb::handle rows, Py_ssize_t column) {
    nb::list values;
    for (nb::handle row : rows) values.append(row[nb::int_(column)]);
    return pykit::checked(PyNumber_TrueDivide(pykit::sum312(values).ptr(), nb::int_(nb::len(rows)).ptr()));
}

}  // namespace

nb::object source_evidence(nb::handle self, nb::handle config, nb::handle source, nb::handle cancel) {
    const State& st = state();
    nb::object probe = G(self, "probe_audio_file");
    nb::object file, duration;
    for (nb::handle p : G(self, "list_audio_files")(config, source)) {
        nb::object record = probe(p);
        if (record.is_none()) continue;
        nb::object d = record[nb::int_(0)];
        if (!file.is_valid() || pykit::compare(d, duration, Py_GT)) {
            file = nb::borrow(p);
            duration = d;
        }
    }
    if (!file.is_valid()) return nb::none();

    nb::object status = st.os_stat(file);
    const char* dotted = "vontra_ko.modules.ingest.audio_input";
    nb::object resolve = pykit::import_attr(dotted, "resolve_audio_input");
    nb::object identity = pykit::import_attr(dotted, "audio_identity");
    nb::object is_current = pykit::import_attr(dotted, "audio_derivative_is_current");
    nb::object stamp = pykit::import_attr(dotted, "stamp_audio_derivative");
    nb::object generation_of = pykit::import_attr(dotted, "source_generation_record");
    nb::object check_generation = pykit::import_attr(dotted, "check_source_generation");

    nb::object project = config.attr("project_path");
    nb::object generation = generation_of(file);
    nb::object selection = resolve(file, nb::arg("project_path") = project);

    nb::list key_items;
    key_items.append(st.realpath(file));
    key_items.append(status.attr("st_mtime_ns"));
    key_items.append(status.attr("st_size"));
    key_items.append(G(self, "_CACHE_VERSION"));
    key_items.append(identity(file));
    const std::string key = pykit::sha256_hex(pykit::json_dumps_utf8(key_items));

    nb::object area = G(self, "cache_dir_for_path");
    nb::object cache = st.path_type(area(project, "beatgrid"), "deckline", nb::str((key + ".json").c_str()));

    nb::object rows = nb::none();
    try {
        if (pykit::truthy(pykit::call_kw(is_current, nb::make_tuple(cache, selection), {{"source", file}})))
            rows = read_measurements(cache);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        rows = nb::none();
    }

    if (rows.is_none()) {
        nb::object classes = st.path_type(area(project, "beatgrid"), "deckline-classes");
        nb::object classify = G(self, "_classify_window");
        nb::list fresh;
        for (nb::handle window : G(self, "_window_starts")(duration)) {
            auto [start, length] = pykit::unpack<2>(window);
            fresh.append(classify(file, start, length, cancel, classes));
        }
        check_generation(file, generation);
        write_measurements(cache, fresh);
        rows = fresh;
    }

    check_generation(file, generation);
    pykit::call_kw(stamp, nb::make_tuple(cache, selection),
                   {{"source", file}, {"source_generation", generation}});

    nb::object music = mean_of(rows, 0);
    nb::object crowd = mean_of(rows, 1);
    nb::object hint = G(self, "name_hint")(source.attr("name"), source.attr("device_id"));
    nb::object bass = G(self, "_bass_dynamics")(config, source, file);
    return st.evidence_type(music, crowd, hint, bass);
}

nb::object recognize_deckline(nb::handle self, nb::handle config, nb::handle cancel) {
    nb::dict evidence;
    for (nb::handle source : config.attr("audio_sources")) {
        if (!cancel.is_none() && pykit::truthy(cancel.attr("is_set")())) raise_cancelled();
        nb::object ev;
        try {
            ev = G(self, "_source_evidence")(config, source, cancel);
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_InterruptedError) || !pykit::is_ordinary(e)) throw;
            nb::object message = nb::str(e.value());
            G(self, "logger")
                .attr("warning")("DJ feed recognition failed for %s: %s", source.attr("device_id"), message);
            ev = nb::none();
        }
        if (ev.is_none()) return empty_choice();
        evidence[source.attr("device_id")] = ev;
    }
    return G(self, "choose_deckline")(evidence);
}

}  // namespace deckline
