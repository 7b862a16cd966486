// vontra_ko.modules.corvane.chronology: where a clip sits in time from its file alone:
// the running number in its file name, its modification time, and the expected start on
// the master's timeline that follows from them.
//
// File-name patterns are Python regular expressions compiled at load (Unicode digits,
// case folding and anchors exactly as Python has them); numbers are Python ints of any
// size; times are Python datetimes through the datetime C API. `emit` and the patterns
// are module globals read at call time.
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "pykit/capi.h"
#include "pykit/dates.h"
#include "pykit/log.h"
#include "pykit/module.h"
#include "pykit/pyfloat.h"
#include "pykit/records.h"
#include "pykit/signature.h"
#include "pykit/text.h"
#include "pykit/types.h"

namespace nb = nanobind;

namespace {

using pykit::checked;
using pykit::compare;

// ---------------------------------------------------------------------------------------
// File-name order

// int(digits) for a run of decimal digits of any length. Runs beyond the interpreter's
// int-from-text limit (4300 digits by default) are read in chunks, so that no file name
// makes the reading fail.
nb::object digits_to_int(nb::handle digits) {
    constexpr Py_ssize_t kChunk = 600;  // below the smallest limit Python allows (640)
    const Py_ssize_t n = PyUnicode_GET_LENGTH(digits.ptr());
    if (n <= kChunk) return checked(PyLong_FromUnicodeObject(digits.ptr(), 10));
    nb::object value = nb::int_(0);
    for (Py_ssize_t at = 0; at < n; at += kChunk) {
        const Py_ssize_t len = std::min(kChunk, n - at);
        nb::object part = checked(PyUnicode_Substring(digits.ptr(), at, at + len));
        nb::object scale = checked(PyNumber_Power(nb::int_(10).ptr(), nb::int_(len).ptr(), Py_None));
        value = value * scale + checked(PyLong_FromUnicodeObject(part.ptr(), 10));
    }
    return value;
}

nb::object group_number(nb::handle match) {
    return digits_to_int(checked(PyObject_GetItem(match.ptr(), nb::int_(1).ptr())));  // m[1] is m.group(1)
}

// A chaptered action-camera name: the camera splits one long recording into chapters, as
// GXccnnnn or GHccnnnn (chapter cc of recording nnnn), or, on older models, GOPRnnnn for the
// first chapter and GPccnnnn for the next ones. The name reads recording x 100 + chapter (0
// for GOPR), so every chapter of a recording comes before the next recording, as they were
// filmed: GOPR0042 < GP010042 < GP020042 < GOPR0043.
nb::object chaptered_number(nb::handle match) {
    nb::object chapter_digits = checked(PyObject_GetItem(match.ptr(), nb::int_(1).ptr()));
    nb::object chapter = chapter_digits.is_none() ? nb::object(nb::int_(0)) : digits_to_int(chapter_digits);
    nb::object recording = digits_to_int(checked(PyObject_GetItem(match.ptr(), nb::int_(2).ptr())));
    return recording * nb::int_(100) + chapter;
}

nb::object parse_filename_order(nb::handle self, nb::handle name) {
    const bool hidden = PyUnicode_Check(name.ptr())
                            ? PyUnicode_Tailmatch(name.ptr(), nb::str("._").ptr(), 0, 2, -1) == 1
                            : nb::cast<bool>(name.attr("startswith")("._"));
    if (hidden) return nb::none();
    nb::str match("match");
    // Of _PATTERNS only the action-camera one matches a name that starts with G (GX), so
    // trying the chaptered forms first keeps the patterns' order.
    nb::object chaptered =
        checked(PyObject_CallMethodOneArg(pykit::module_global(self, "_CHAPTERED").ptr(), match.ptr(), name.ptr()));
    if (!chaptered.is_none()) return chaptered_number(chaptered);
    for (nb::handle pattern : pykit::module_global(self, "_PATTERNS")) {
        nb::object m = checked(PyObject_CallMethodOneArg(pattern.ptr(), match.ptr(), name.ptr()));
        if (!m.is_none()) return group_number(m);
    }
    nb::object m = pykit::module_global(self, "_FALLBACK").attr("search")(pykit::posix_stem(name));
    return m.is_none() ? nb::none() : group_number(m);
}

// ---------------------------------------------------------------------------------------
// Rollover of a device's file counter

nb::object detect_rollover(nb::handle prev_order, nb::handle prev_mtime, nb::handle curr_order,
                           nb::handle curr_mtime, nb::handle max_order, nb::handle tolerance) {
    if (!compare(curr_order, prev_order, Py_LT)) return nb::bool_(false);
    nb::object elapsed = (curr_mtime - prev_mtime).attr("total_seconds")();
    if (!compare(nb::int_(0), elapsed, Py_LE) || !compare(elapsed, tolerance, Py_LE)) return nb::bool_(false);
    return nb::bool_(compare(prev_order, max_order - nb::int_(5), Py_GE));
}

// ---------------------------------------------------------------------------------------
// Chronology of one clip

nb::object build_chronology(nb::handle self, nb::handle stat, nb::handle clip_path, nb::handle master_start,
                            nb::handle mode) {
    // The file's modification time as a naive local datetime, in every mode; a file
    // whose status cannot be read fails here (os.stat's error), before any event.
    nb::object st = stat(clip_path);
    nb::object mtime = pykit::local_datetime(st.attr("st_mtime"));
    nb::object order = parse_filename_order(self, pykit::posix_name(clip_path));

    nb::object ClipChronology = pykit::module_global(self, "ClipChronology");
    auto record = [&](nb::handle expected, const char* confidence) {
        return ClipChronology(nb::arg("clip_path") = clip_path, nb::arg("mtime") = mtime,
                              nb::arg("filename_order") = order, nb::arg("expected_start_sec") = expected,
                              nb::arg("chronology_confidence") = confidence);
    };
    auto unavailable = [&](const char* reason) {
        pykit::emit(self, "warning", "corvane.chronology.prior_unavailable",
                    {{"clip", nb::str(clip_path)}, {"reason", reason}});
        return record(nb::none(), "low");
    };

    if (compare(mode, nb::str("as_is"), Py_EQ)) return unavailable("mode_as_is");
    const bool smart = compare(mode, nb::str("smart_auto"), Py_EQ);
    if (!smart && !compare(mode, nb::str("by_mtime"), Py_EQ)) return unavailable("mtime_before_master_start");

    // A start with a zone cannot be subtracted from the naive modification time: the
    // naive subtraction raises Python's own TypeError for it, before any event.
    nb::object naive = mtime - master_start;
    // Both naive times are local wall-clock times; subtracting them as instants keeps
    // the elapsed seconds right when a daylight-saving change lies between them. Where
    // the offset is the same it is the naive difference, to the microsecond. A time with
    // no instant (near datetime.min or datetime.max, where the local offset would leave
    // the representable years) takes the naive difference.
    nb::object elapsed = naive;
    try {
        elapsed = mtime.attr("astimezone")() - master_start.attr("astimezone")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
    }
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
    m.doc() =
        "Where a clip sits in time from its file alone.\n\n"
        "The running number in its file name, its modification time, and the expected start on the\n"
        "master's timeline that follows from them.";
    pykit::bind_names(m, "vontra_ko.pipeline.event", {"emit"});

    pykit::make_literal(m, "ChronologyConfidence", {"high", "medium", "low"});
    pykit::make_literal(m, "ChronologyMode", {"smart_auto", "by_mtime", "by_filename", "as_is"});

    constexpr int ignore_case = 2;  // re.IGNORECASE
    nb::list patterns;
    for (const char* p : {R"(^C(\d{4,})\.)", R"(^B(\d{4,})\.)", R"(^IMG_(\d+)\.)", R"(^[A-Z]\d+_(\d+)\.)",
                          R"(^GX(\d+)\.)", R"(^DJI_(\d+)\.)"})
        patterns.append(pykit::re_compile(p, ignore_case));
    m.attr("_PATTERNS") = patterns;
    m.attr("_CHAPTERED") = pykit::re_compile(R"(^(?:G[XHP](\d{2})|GOPR)(\d{4})\.)", ignore_case);
    m.attr("_FALLBACK") = pykit::re_compile(R"((\d+)(?!.*\d))");

    pykit::Record record(
        m, "ClipChronology",
        "Where one clip is expected to sit in time.\n\n"
        "The clip's file as given, its modification time (local, without zone), its file-name\n"
        "number, and its expected start after the master's start in seconds with a confidence\n"
        "(None when there is no prior).");
    record.field("clip_path", "pathlib.Path")
        .field("mtime", "datetime.datetime")
        .field("filename_order", "int | None")
        .field("expected_start_sec", "float | None")
        .field("chronology_confidence", "ChronologyConfidence")
        .make({.frozen = true});

    nb::handle self = m;
    m.def(
        "parse_filename_order", [self](nb::handle name) { return parse_filename_order(self, name); },
        nb::arg("name").none(), nb::sig("def parse_filename_order(name: str) -> int | None"),
        "The running number a recording device wrote into a file name, or None.\n\n"
        "A chaptered action-camera name (GX, GH or GP with a two-digit chapter, or GOPR for a\n"
        "recording's first chapter, then a four-digit recording) reads recording x 100 + chapter,\n"
        "so that numbers follow the filming order.");

    constexpr auto kw = pykit::Param::keyword_only;
    const pykit::Signature rollover("detect_rollover", {{"prev_order", kw},
                                                        {"prev_mtime", kw},
                                                        {"curr_order", kw},
                                                        {"curr_mtime", kw},
                                                        {"max_order", kw, nb::int_(9999)},
                                                        {"mtime_tolerance_sec", kw, nb::float_(5.0)}});
    m.def(
        "detect_rollover",
        [rollover](nb::args args, nb::kwargs kwargs) {
            const auto v = rollover.bind<6>(args, kwargs);
            return detect_rollover(v[0], v[1], v[2], v[3], v[4], v[5]);
        },
        nb::sig("def detect_rollover(*, prev_order: int, prev_mtime: datetime.datetime, curr_order: int, "
                "curr_mtime: datetime.datetime, max_order: int = 9999, mtime_tolerance_sec: float = 5.0) "
                "-> bool"),
        "Whether two consecutive recordings show a wrap of the device's file counter.");

    const pykit::Signature chronology(
        "build_chronology", {{"clip_path", kw}, {"master_start", kw}, {"mode", kw, nb::str("smart_auto")}});
    m.def(
        "build_chronology",
        [self, stat = pykit::import_attr("os", "stat"), chronology](nb::args args, nb::kwargs kwargs) {
            const auto v = chronology.bind<3>(args, kwargs);
            return build_chronology(self, stat, v[0], v[1], v[2]);
        },
        nb::sig("def build_chronology(*, clip_path: str | os.PathLike[str], master_start: datetime.datetime, "
                "mode: ChronologyMode = 'smart_auto') -> ClipChronology"),
        "The clip's modification time, file-name number and expected start after the "
        "master's start, with a confidence.");
}
