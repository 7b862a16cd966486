// Clip time probing: ffprobe's JSON for a clip, read for its creation time (QuickTime,
// container, broadcast-wave or stream tags) and its start timecode.
#include <cmath>
#include <optional>
#include <vector>

#include <nanobind/nanobind.h>

#include "common.h"
#include "pykit/module.h"
#include "pykit/process.h"

namespace faithcheck {

using namespace nb::literals;

namespace {

// A plain dict is accepted without the slower isinstance call. Other types are tested against the
// abstract mapping class, and a test that itself raises (a negative result) goes on as a Python
// error instead of reading as "not a mapping".
bool is_mapping(nb::handle v) {
    if (PyDict_Check(v.ptr())) return true;
    int t = PyObject_IsInstance(v.ptr(), texts().mapping_abc);
    if (t < 0) throw nb::python_error();
    return t != 0;
}

// mapping.get(key), where a missing, None, empty or non-mapping value reads as {}.
nb::object sub_mapping(nb::handle mapping, const char* key) {
    nb::object v = table_get(mapping, nb::str(key));
    // Handing back an empty dict rather than None lets calls nest: ProbeView reads "tags" inside
    // "format" without checking whether "format" was there.
    if (!truthy(v) || !is_mapping(v)) return nb::dict();
    return v;
}

// One ffprobe document, read as the gates read it: the container tags and the streams
// in order. Wrong-typed levels count as empty.
struct ProbeView {
    nb::object tags;
    std::vector<nb::object> streams;

    // An absent or malformed level never raises here; it leaves empty tags or no streams, and the
    // readers below then find nothing.
    explicit ProbeView(nb::handle probe) {
        nb::object top = is_mapping(probe) ? nb::borrow(probe) : nb::object(nb::dict());
        tags = sub_mapping(sub_mapping(top, "format"), "tags");
        nb::object list = table_get(top, nb::str("streams"));
        // Only a list or tuple is walked. A string or a dict under "streams" could be iterated
        // too, but its items would not be streams.
        if (!truthy(list) || !(PyList_Check(list.ptr()) || PyTuple_Check(list.ptr()))) return;
        each(list, [&](nb::handle s) {
            // A malformed entry keeps its place as an empty dict, so the readers can query each
            // stream without testing its type first.
            streams.push_back(is_mapping(s) ? nb::borrow(s) : nb::object(nb::dict()));
        });
    }
    nb::object tag(const char* key) const { return table_get(tags, nb::str(key)); }
};

// dt.timestamp(), or None for a date-time that has no POSIX seconds here (out of the
// platform's range): that source then counts as giving no time.
nb::object posix_seconds(nb::handle dt) {
    try {
        return dt.attr("timestamp")();
    } catch (nb::python_error& e) {
        // These three are how Python reports a date-time it cannot convert. Other errors are
        // rethrown below, so a real failure is not mistaken for a missing time.
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError) || e.matches(PyExc_OSError))
            return nb::none();
        throw;
    }
}

// Turns a tag value into POSIX seconds. Values that are not strings, empty strings and text that
// fromisoformat rejects give None, which lets creation_epoch_from_probe move on to its next
// source.
nb::object epoch_from_iso(nb::handle self, nb::handle raw) {
    if (!PyUnicode_Check(raw.ptr()) || PyUnicode_GET_LENGTH(raw.ptr()) == 0) return nb::none();
    // fromisoformat did not accept a trailing "Z" before Python 3.11, so the UTC mark is spelled
    // as an offset: "2024-05-01T10:00:00Z" becomes "2024-05-01T10:00:00+00:00".
    nb::object text = raw.attr("replace")("Z", "+00:00");
    nb::object dt;
    try {
        dt = pykit::module_global(self, "datetime").attr("fromisoformat")(text);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return nb::none();
    }
    // Without a zone, timestamp() would read the date-time in the machine's local zone, and the
    // result would differ between hosts. Setting UTC makes "2024-05-01T10:00:00" mean 10:00 UTC
    // everywhere.
    if (dt.attr("tzinfo").is_none())
        dt = dt.attr("replace")("tzinfo"_a = pykit::module_global(self, "timezone").attr("utc"));
    return dt.attr("timestamp")();
}

// Packs the loose values into the shape of an ffprobe document, container tags plus one stream
// with a sample rate, because bwf_datetime_from_probe takes a whole probe. A new input for that
// function has to be added to this shape as well.
nb::object epoch_from_bwf(nb::handle self, nb::handle date_str, nb::handle time_reference,
                          nb::handle sample_rate, nb::handle creation_time) {
    nb::dict tags;
    tags["date"] = date_str;
    tags["time_reference"] = time_reference;
    tags["creation_time"] = creation_time;
    nb::dict format;
    format["tags"] = tags;
    nb::dict stream;
    stream["sample_rate"] = sample_rate;
    nb::list streams;
    streams.append(stream);
    nb::dict probe;
    probe["format"] = format;
    probe["streams"] = streams;
    nb::object dt = pykit::module_global(self, "bwf_datetime_from_probe")(probe);
    if (dt.is_none()) return nb::none();
    return posix_seconds(dt);
}

// Tries the sources in a fixed order and returns the first that yields a time, so reordering the
// steps changes the epoch of files that carry several. Results are compared with None, not tested
// for truth, because 0.0 is a valid epoch.
nb::object creation_epoch_from_probe(nb::handle self, nb::handle probe) {
    ProbeView view(probe);
    nb::object epoch = epoch_from_iso(self, view.tag("com.apple.quicktime.creationdate"));
    if (!epoch.is_none()) return epoch;
    epoch = epoch_from_iso(self, view.tag("creation_time"));
    if (!epoch.is_none()) return epoch;
    // The first stream with a non-empty, non-zero sample rate supplies it, whatever its codec
    // type. If no stream has one, None is passed on.
    nb::object rate = nb::none();
    for (const nb::object& s : view.streams) {
        nb::object v = table_get(s, nb::str("sample_rate"));
        if (truthy(v)) {
            rate = v;
            break;
        }
    }
    epoch =
        epoch_from_bwf(self, view.tag("date"), view.tag("time_reference"), rate, view.tag("creation_time"));
    if (!epoch.is_none()) return epoch;
    for (const nb::object& s : view.streams) {
        epoch = epoch_from_iso(self, table_get(sub_mapping(s, "tags"), nb::str("creation_time")));
        if (!epoch.is_none()) return epoch;
    }
    return nb::none();
}

// float(text) as Python reads it (blanks, underscores, any Unicode digits), or nothing.
std::optional<double> parse_float(nb::handle text) {
    PyObject* v = PyFloat_FromString(text.ptr());
    if (!v) {
        // Only ValueError means "not a number". It has to be cleared before returning, or the
        // interpreter would be left with an error pending behind a normal result.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
        PyErr_Clear();
        return std::nullopt;
    }
    double d = PyFloat_AS_DOUBLE(v);
    Py_DECREF(v);
    return d;
}

// "num/den" as frames per second; None for anything else, a zero denominator or a
// quotient that is not finite (no timecode can be counted at such a rate).
nb::object fps_of(nb::handle rate) {
    // Splits at the first slash: "30000/1001" gives about 29.97, and "0/0" gives None through the
    // zero denominator. In "1/2/3" the denominator text is "2/3", which does not parse, so that
    // gives None too.
    if (!PyUnicode_Check(rate.ptr())) return nb::none();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(rate.ptr());
    const Py_ssize_t slash = PyUnicode_FindChar(rate.ptr(), '/', 0, n, 1);
    // PyUnicode_FindChar returns -1 when the character is absent and -2 when the search itself
    // failed with a Python error set, hence the two separate tests.
    if (slash == -2) throw nb::python_error();
    if (slash < 0) return nb::none();
    nb::object num_text = nb::steal(PyUnicode_Substring(rate.ptr(), 0, slash));
    nb::object den_text = nb::steal(PyUnicode_Substring(rate.ptr(), slash + 1, n));
    if (!num_text.is_valid() || !den_text.is_valid()) throw nb::python_error();
    std::optional<double> den = parse_float(den_text);
    if (!den || *den == 0) return nb::none();
    std::optional<double> numerator = parse_float(num_text);
    if (!numerator) return nb::none();
    const double fps = *numerator / *den;
    // Catches infinite or NaN parts, which Python's float syntax allows: "nan/1" and "inf/1" both
    // pass the parsing above. A rate of "0/1" does get through as 0.0, and clockmark_from_probe
    // turns it away by its truth test.
    if (!std::isfinite(fps)) return nb::none();
    return nb::float_(fps);
}

// The type check must come first, since the ASCII comparison is defined only for string objects. A
// missing codec_type therefore matches no kind.
bool codec_is(nb::handle stream, const char* kind) {
    nb::object v = table_get(stream, nb::str("codec_type"));
    return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), kind) == 0;
}

// Needs both a timecode text and a frame rate. The container's tag wins; otherwise the first data
// stream with a timecode supplies the text. A timecode tag on a stream of another type is not
// used.
nb::object clockmark_from_probe(nb::handle self, nb::handle probe) {
    ProbeView view(probe);
    nb::object text = view.tag("timecode");
    if (!truthy(text)) {
        text = nb::none();
        for (const nb::object& s : view.streams) {
            if (!codec_is(s, "data")) continue;
            nb::object tc = table_get(sub_mapping(s, "tags"), nb::str("timecode"));
            if (truthy(tc)) {
                text = tc;
                break;
            }
        }
    }
    if (text.is_none()) return nb::none();
    for (const nb::object& s : view.streams) {
        if (!codec_is(s, "video")) continue;
        nb::object fps = fps_of(table_get(s, nb::str("r_frame_rate")));
        // The first video stream settles the rate. If its rate is missing, zero or unreadable the
        // answer is None, and later video streams are not tried.
        if (!truthy(fps)) return nb::none();
        return pykit::module_global(self, "parse_timecode")(text, fps);
    }
    return nb::none();
}

// Container tags are requested without a list of names, so the QuickTime date and the
// broadcast-wave fields all arrive. Stream fields and stream tags are listed by name: a reader
// that needs another one must add it here or it will find nothing.
constexpr const char* kShowEntries =
    "format_tags:stream=sample_rate,r_frame_rate,codec_type:stream_tags=creation_time,timecode";

// ffprobe's JSON for the file, or {} when the tool cannot run, times out or prints
// something that is not a JSON object. Its exit status is not looked at.
nb::object run_probe(nb::handle self, nb::handle path) {
    try {
        nb::list argv;
        argv.append(pykit::module_global(self, "get_ffprobe_path")());
        for (const char* a : {"-v", "quiet", "-print_format", "json", "-show_entries", kShowEntries})
            argv.append(nb::str(a));
        argv.append(pykit::media_path_arg(path));
        nb::object proc = pykit::call_kw(pykit::module_global(self, "run_process"), nb::make_tuple(argv),
                                         {{"capture_output", true}, {"text", true}, {"timeout", 10}});
        nb::object out = proc.attr("stdout");
        // No output would make json.loads raise; an empty object leads to the same "nothing known"
        // result without an exception.
        if (!truthy(out)) out = nb::str("{}");
        nb::object probe = pykit::module_global(self, "json").attr("loads")(out);
        return is_mapping(probe) ? probe : nb::object(nb::dict());
    } catch (nb::python_error& e) {
        // nb::python_error has already taken the error out of the interpreter, so looking up names
        // here is possible while handling it. Errors outside these three kinds reach the caller.
        if (e.matches(pykit::module_global(self, "TimeoutExpired")) ||
            e.matches(pykit::module_global(self, "json").attr("JSONDecodeError")) || e.matches(PyExc_OSError))
            return nb::dict();
        throw;
    }
}

nb::tuple probe_clip_times(nb::handle self, nb::handle path) {
    // The path is taken as a Path first: a bytes path is refused before ffprobe starts.
    nb::object file = pykit::module_global(self, "Path")(path);
    nb::object probe = run_probe(self, file);
    nb::object name = file.attr("name");
    nb::object epoch = nb::none();
    // The name is upper-cased first, so "a_canon.mxf" matches as well. For these files a time in
    // the name takes precedence over the tags; the tags are read only if the name gives no usable
    // time.
    if (truthy(name.attr("upper")().attr("endswith")("_CANON.MXF"))) {
        nb::object name_time = pykit::module_global(self, "parse_timestamp_from_name")(name);
        if (truthy(name_time)) epoch = posix_seconds(name_time);
    }
    if (epoch.is_none()) epoch = creation_epoch_from_probe(self, probe);
    return nb::make_tuple(epoch, clockmark_from_probe(self, probe));
}

}  // namespace

// The lambdas capture the module as a borrowed handle. An owning reference would form a cycle, as
// the module holds these functions itself.
void add_probe(nb::module_& m) {
    nb::handle self = m;

    m.def(
        "probe_clip_times", [self](nb::handle path) { return probe_clip_times(self, path); }, "path"_a.none(),
        nb::sig("def probe_clip_times(path: str | os.PathLike[str]) -> "
                "tuple[float | None, vontra_ko.modules.corvane.clockmark.ClockmarkInfo | None]"),
        "A media file's creation epoch and start timecode, from one ffprobe run.\n\n"
        "The epoch is in seconds since the Unix epoch, UTC, taken from the file name for\n"
        "cameras that name files by time; None for what cannot be read.");
    // Calls the C++ function directly, so replacing the Python name probe_clip_times does not
    // affect it. The timecode is worked out too and then dropped; a caller that wants both values
    // saves an ffprobe run by using probe_clip_times.
    m.def(
        "probe_creation_time",
        [self](nb::handle path) -> nb::object { return probe_clip_times(self, path)[0]; }, "path"_a.none(),
        nb::sig("def probe_creation_time(path: str | os.PathLike[str]) -> float | None"),
        "The creation epoch that probe_clip_times reads for the file, or None.");
    m.def(
        "_creation_epoch_from_probe",
        [self](nb::handle probe) { return creation_epoch_from_probe(self, probe); }, "probe"_a.none(),
        nb::sig("def _creation_epoch_from_probe(probe: collections.abc.Mapping[str, typing.Any]) -> float | "
                "None"),
        "The creation epoch in an ffprobe mapping.\n\n"
        "QuickTime date, container creation time, broadcast-wave origination, then a stream's creation\n"
        "time; None without one.");
    m.def(
        "_clockmark_from_probe", [self](nb::handle probe) { return clockmark_from_probe(self, probe); },
        "probe"_a.none(),
        nb::sig("def _clockmark_from_probe(probe: collections.abc.Mapping[str, typing.Any]) -> "
                "vontra_ko.modules.corvane.clockmark.ClockmarkInfo | None"),
        "The start timecode in an ffprobe mapping, parsed at the video stream's frame rate; None "
        "without one.");
    m.def(
        "_epoch_from_iso", [self](nb::handle raw) { return epoch_from_iso(self, raw); }, "raw"_a.none(),
        nb::sig("def _epoch_from_iso(raw: str | None) -> float | None"),
        "POSIX seconds of an ISO 8601 date-time (UTC when it has no zone), or None.");
    m.def(
        "_epoch_from_bwf",
        [self](nb::handle date_str, nb::handle time_reference, nb::handle sample_rate,
               nb::handle creation_time) {
            return epoch_from_bwf(self, date_str, time_reference, sample_rate, creation_time);
        },
        "date_str"_a.none(), "time_reference"_a.none(), "sample_rate"_a.none(),
        "creation_time"_a.none() = nb::none(),
        nb::sig("def _epoch_from_bwf(date_str: str | None, time_reference: str | None, sample_rate: object, "
                "creation_time: str | None = None) -> float | None"),
        "POSIX seconds of a broadcast-wave origination (date plus time reference in samples since "
        "midnight), or None.");
    m.def(
        "_fps_of", [](nb::handle rate) { return fps_of(rate); }, "rate"_a.none(),
        nb::sig("def _fps_of(rate: str | None) -> float | None"),
        "Frames per second of a \"numerator/denominator\" rate text, or None.");
}

}  // namespace faithcheck
