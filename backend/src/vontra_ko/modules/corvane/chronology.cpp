// vontra_ko.modules.corvane.chronology: where a clip sits in time from its file alone:
// the running number in its file name, its modification time, and the expected start on
// the master's timeline that follows from them.
//
// File-name patterns are Python regular expressions compiled at load (Unicode digits,
// case folding and anchors exactly as Python has them); numbers are Python ints of any
// size; times are Python datetimes through the datetime C API. `emit` and the patterns
// are module globals read at call time.
#include <nanobind/nanobind.h>

#include <datetime.h>

#include <string>
#include <vector>

#include "pykit/log.h"
#include "pykit/module.h"
#include "pykit/pyfloat.h"
#include "pykit/records.h"

namespace nb = nanobind;

namespace {

nb::object own(PyObject* p) {
    if (!p) throw nb::python_error();
    return nb::steal(p);
}

bool compare(nb::handle a, nb::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// ---------------------------------------------------------------------------------------
// Keyword-only arguments, with the interpreter's own errors for a `def f(*, ...)`.

struct KwParam {
    const char* name;
    nb::object default_value;  // unset: required
};

std::vector<nb::object> bind_keyword_only(const char* fn, const std::vector<KwParam>& params,
                                          const nb::args& args, const nb::kwargs& kwargs) {
    std::vector<nb::object> values(params.size());
    for (auto [key, value] : kwargs) {
        std::size_t i = 0;
        while (i < params.size() && PyUnicode_CompareWithASCIIString(key.ptr(), params[i].name) != 0) ++i;
        if (i == params.size()) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fn, key.ptr());
            throw nb::python_error();
        }
        values[i] = nb::borrow(value);
    }
    const std::size_t given = args.size();
    if (given > 0) {
        std::size_t kw_given = 0;
        for (const nb::object& v : values) kw_given += v.is_valid();
        if (kw_given)
            PyErr_Format(PyExc_TypeError,
                         "%s() takes 0 positional arguments but %zu positional argument%s "
                         "(and %zu keyword-only argument%s) were given",
                         fn, given, given != 1 ? "s" : "", kw_given, kw_given != 1 ? "s" : "");
        else
            PyErr_Format(PyExc_TypeError, "%s() takes 0 positional arguments but %zu %s given",
                         fn, given, given == 1 ? "was" : "were");
        throw nb::python_error();
    }
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (values[i].is_valid()) continue;
        if (params[i].default_value.is_valid()) values[i] = params[i].default_value;
        else missing.push_back(std::string("'") + params[i].name + "'");
    }
    if (!missing.empty()) {
        // 'a' / 'a' and 'b' / 'a', 'b', and 'c'
        std::string list;
        for (std::size_t i = 0; i < missing.size(); ++i) {
            if (i > 0) list += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
            list += missing[i];
        }
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required keyword-only argument%s: %s", fn,
                     missing.size(), missing.size() != 1 ? "s" : "", list.c_str());
        throw nb::python_error();
    }
    return values;
}

// ---------------------------------------------------------------------------------------
// File-name order

// int(digits) for a run of decimal digits of any length. Runs beyond the interpreter's
// int-from-text limit (4300 digits by default) are read in chunks, so that no file name
// makes the reading fail.
nb::object digits_to_int(nb::handle digits) {
    constexpr Py_ssize_t kChunk = 600;  // below the smallest limit Python allows (640)
    const Py_ssize_t n = PyUnicode_GET_LENGTH(digits.ptr());
    if (n <= kChunk) return own(PyLong_FromUnicodeObject(digits.ptr(), 10));
    nb::object value = nb::int_(0);
    for (Py_ssize_t at = 0; at < n; at += kChunk) {
        const Py_ssize_t len = std::min(kChunk, n - at);
        nb::object part = own(PyUnicode_Substring(digits.ptr(), at, at + len));
        nb::object scale = own(PyNumber_Power(nb::int_(10).ptr(), nb::int_(len).ptr(), Py_None));
        value = value * scale + own(PyLong_FromUnicodeObject(part.ptr(), 10));
    }
    return value;
}

nb::object group_number(nb::handle match) {
    return digits_to_int(match.attr("group")(1));
}

// PurePosixPath(path).name for a str path: its last component, where empty components and
// "." components do not count ("a/b/" and "a/b/." give "b"; "", "/" and "." give "").
nb::object final_component(nb::handle path) {
    Py_ssize_t end = PyUnicode_GET_LENGTH(path.ptr());
    for (;;) {
        while (end > 0 && PyUnicode_READ_CHAR(path.ptr(), end - 1) == '/') --end;
        const Py_ssize_t slash = end > 0 ? PyUnicode_FindChar(path.ptr(), '/', 0, end, -1) : -1;
        if (slash == -2) throw nb::python_error();
        const Py_ssize_t start = slash + 1;
        if (end - start == 1 && PyUnicode_READ_CHAR(path.ptr(), start) == '.') {
            end = start;
            continue;
        }
        return own(PyUnicode_Substring(path.ptr(), start, end));
    }
}

// PurePosixPath(name).stem: the last component without its last suffix, a suffix being
// the text from the last dot when that dot is neither the first nor the last character.
nb::object stem(nb::handle name) {
    nb::object last = final_component(name);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(last.ptr());
    const Py_ssize_t dot = PyUnicode_FindChar(last.ptr(), '.', 0, n, -1);
    if (dot == -2) throw nb::python_error();
    if (dot > 0 && dot < n - 1) return own(PyUnicode_Substring(last.ptr(), 0, dot));
    return last;
}

// The path's text as pathlib reads it (str, or a PathLike giving str); anything else gets
// pathlib's own error.
nb::object path_text(nb::handle path) {
    nb::object text = own(PyOS_FSPath(path.ptr()));
    if (!PyUnicode_Check(text.ptr())) pykit::import_attr("pathlib", "PurePath")(path);
    return text;
}

nb::object parse_filename_order(nb::handle self, nb::handle name) {
    const bool hidden = PyUnicode_Check(name.ptr())
        ? PyUnicode_Tailmatch(name.ptr(), nb::str("._").ptr(), 0, 2, -1) == 1
        : nb::cast<bool>(name.attr("startswith")("._"));
    if (hidden) return nb::none();
    for (nb::handle pattern : pykit::module_global(self, "_PATTERNS")) {
        nb::object m = pattern.attr("match")(name);
        if (!m.is_none()) return group_number(m);
    }
    nb::object m = pykit::module_global(self, "_FALLBACK").attr("search")(stem(path_text(name)));
    return m.is_none() ? nb::none() : group_number(m);
}

// ---------------------------------------------------------------------------------------
// Rollover of a device's file counter

nb::object detect_rollover(nb::handle prev_order, nb::handle prev_mtime, nb::handle curr_order,
                           nb::handle curr_mtime, nb::handle max_order, nb::handle tolerance) {
    if (!compare(curr_order, prev_order, Py_LT)) return nb::bool_(false);
    nb::object elapsed = (curr_mtime - prev_mtime).attr("total_seconds")();
    if (!compare(nb::int_(0), elapsed, Py_LE) || !compare(elapsed, tolerance, Py_LE))
        return nb::bool_(false);
    return nb::bool_(compare(prev_order, max_order - nb::int_(5), Py_GE));
}

// ---------------------------------------------------------------------------------------
// Chronology of one clip

nb::object build_chronology(nb::handle self, nb::handle stat, nb::handle clip_path,
                            nb::handle master_start, nb::handle mode) {
    // The file's modification time as a naive local datetime, in every mode; a file
    // whose status cannot be read fails here (os.stat's error), before any event.
    nb::object st = stat(clip_path);
    nb::object mtime = own(PyDateTime_FromTimestamp(nb::make_tuple(st.attr("st_mtime")).ptr()));
    nb::object order = parse_filename_order(self, final_component(path_text(clip_path)));

    nb::object ClipChronology = pykit::module_global(self, "ClipChronology");
    auto record = [&](nb::handle expected, const char* confidence) {
        return ClipChronology(nb::arg("clip_path") = clip_path, nb::arg("mtime") = mtime,
                              nb::arg("filename_order") = order,
                              nb::arg("expected_start_sec") = expected,
                              nb::arg("chronology_confidence") = confidence);
    };
    auto unavailable = [&](const char* reason) {
        pykit::emit(self, "warning", "corvane.chronology.prior_unavailable",
                    {{"clip", nb::str(clip_path)}, {"reason", reason}});
        return record(nb::none(), "low");
    };

    if (compare(mode, nb::str("as_is"), Py_EQ)) return unavailable("mode_as_is");
    const bool smart = compare(mode, nb::str("smart_auto"), Py_EQ);
    if (!smart && !compare(mode, nb::str("by_mtime"), Py_EQ))
        return unavailable("mtime_before_master_start");

    // A start with a zone cannot be subtracted from the naive modification time: the
    // naive subtraction raises Python's own TypeError for it, before any event.
    nb::object naive = mtime - master_start;
    // Both naive times are local wall-clock times; subtracting them as instants keeps
    // the elapsed seconds right when a daylight-saving change lies between them. Where
    // the offset is the same it is the naive difference, to the microsecond.
    nb::object elapsed = mtime.attr("astimezone")() - master_start.attr("astimezone")();
    nb::object delta = elapsed.attr("total_seconds")();
    if (compare(delta, nb::int_(0), Py_GE))
        return record(delta, smart && !order.is_none() ? "high" : "medium");

    const double rounded = pykit::round_ndigits(nb::cast<double>(delta), 3);
    pykit::emit(self, "warning", "corvane.chronology.prior_outside_window",
                {{"clip", nb::str(clip_path)}, {"prior_offset_s", rounded}, {"window_s", 0.0}});
    return unavailable("mtime_before_master_start");
}

}  // namespace

NB_MODULE(chronology, m) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();

    pykit::bind_names(m, "vontra_ko.pipeline.event", {"emit"});

    pykit::make_literal(m, "ChronologyConfidence", {"high", "medium", "low"});
    pykit::make_literal(m, "ChronologyMode", {"smart_auto", "by_mtime", "by_filename", "as_is"});

    nb::object compile = pykit::import_attr("re", "compile");
    nb::object ignore_case = pykit::import_attr("re", "IGNORECASE");
    nb::list patterns;
    for (const char* p : {R"(^C(\d{4,})\.)", R"(^B(\d{4,})\.)", R"(^IMG_(\d+)\.)",
                          R"(^[A-Z]\d+_(\d+)\.)", R"(^GX(\d+)\.)", R"(^DJI_(\d+)\.)"})
        patterns.append(compile(p, ignore_case));
    m.attr("_PATTERNS") = patterns;
    m.attr("_FALLBACK") = compile(R"((\d+)(?!.*\d))");

    pykit::Record chronology(m, "ClipChronology");
    chronology.field("clip_path", "Path")
        .field("mtime", "datetime")
        .field("filename_order", "int | None")
        .field("expected_start_sec", "float | None")
        .field("chronology_confidence", "ChronologyConfidence")
        .make({.frozen = true});

    nb::handle self = m;
    m.def("parse_filename_order", [self](nb::handle name) { return parse_filename_order(self, name); },
          nb::arg("name").none(),
          "The running number a recording device wrote into a file name, or None.");

    const std::vector<KwParam> rollover_params{
        {"prev_order", {}}, {"prev_mtime", {}}, {"curr_order", {}}, {"curr_mtime", {}},
        {"max_order", nb::int_(9999)}, {"mtime_tolerance_sec", nb::float_(5.0)}};
    m.def("detect_rollover",
          [rollover_params](nb::args args, nb::kwargs kwargs) {
              const auto v = bind_keyword_only("detect_rollover", rollover_params, args, kwargs);
              return detect_rollover(v[0], v[1], v[2], v[3], v[4], v[5]);
          },
          nb::sig("def detect_rollover(*, prev_order, prev_mtime, curr_order, curr_mtime, "
                  "max_order=9999, mtime_tolerance_sec=5.0) -> bool"),
          "Whether two consecutive recordings show a wrap of the device's file counter.");

    const std::vector<KwParam> chronology_params{
        {"clip_path", {}}, {"master_start", {}}, {"mode", nb::str("smart_auto")}};
    m.def("build_chronology",
          [self, stat = pykit::import_attr("os", "stat"), chronology_params](nb::args args,
                                                                              nb::kwargs kwargs) {
              const auto v = bind_keyword_only("build_chronology", chronology_params, args, kwargs);
              return build_chronology(self, stat, v[0], v[1], v[2]);
          },
          nb::sig("def build_chronology(*, clip_path, master_start, mode='smart_auto') "
                  "-> ClipChronology"),
          "The clip's modification time, file-name number and expected start after the "
          "master's start, with a confidence.");
}
