// vontra_ko.modules.corvane.stopwatch.reading: one counter reading per clip from the texts
// a recogniser found in the clip's sampled frames.
//
// The texts are parsed with the module's time pattern (Python's own `re`), followed from
// frame to frame by the position of their boxes, and every track is fitted by the
// Python-free sweep of core.cpp. Fields copied from the input keep the caller's objects.
#include <nanobind/nanobind.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "core.h"
#include "pykit/capi.h"
#include "pykit/module.h"
#include "pykit/pyfloat.h"
#include "pykit/pyops.h"
#include "pykit/records.h"
#include "pykit/sorting.h"
#include "pykit/text.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Python objects the functions below need on each call. NB_MODULE fills them once at import, and
// `parse_time`, `fit` and `read_frames` call the three record types to build their results.
struct State {
    nb::object time_text, sample, reading;
    nb::object first_item;  // operator.itemgetter(0)
};

State& state() {
    return pykit::state<State>();
}

// -1 is both a legal value and the C API's error mark, so the pending exception decides. An int
// outside 64 bits or a non-integer is thrown as the Python error.
long long to_long(nb::handle v) {
    const long long x = PyLong_AsLongLong(v.ptr());
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    return x;
}

// ---- time texts ------------------------------------------------------------------------

nb::object parse_time(nb::handle self, nb::handle text) {
    // str methods, as the text's own type provides them: None has no strip, and bytes
    // refuse a str argument.
    nb::object cleaned = text.attr("strip")();
    // The argument is a set of characters, taken off both ends in any order: "| 01:23. |" becomes
    // "01:23". A trailing separator without digits therefore reads as a time without a fraction.
    cleaned = cleaned.attr("strip")("., |");
    nb::object match = pykit::module_global(self, "_TIME").attr("fullmatch")(cleaned);
    if (match.is_none()) return nb::none();

    // Conversion goes through Python's `int`. The pattern limits each group to two digits, so the
    // values stay within 0 to 99 and the sums below cannot overflow.
    nb::handle int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
    nb::object h = match.attr("group")("h");
    const long long minutes = to_long(int_type(match.attr("group")("m")));
    const long long seconds = to_long(int_type(match.attr("group")("s")));
    nb::object d = match.attr("group")("d");
    const Py_ssize_t digits = d.is_none() ? 0 : PyObject_Length(d.ptr());
    // The pattern admits 60 to 99 here. Minutes have no such limit when there is no hour group:
    // "75:30" is 4530 seconds.
    if (seconds >= 60) return nb::none();
    long long hours = 0;
    if (!h.is_none()) {
        // With an hour group, minutes must stay below 60 and hundredths are refused: "1:02:03.4"
        // gives 3723.4, while "1:02:03.45" and "1:75:00" give None.
        if (minutes >= 60 || digits == 2) return nb::none();
        hours = to_long(int_type(h));
    }
    // The number of digits sets the step, not their value: ".5" has step 0.1 and ".50" has step
    // 0.01, though both add half a second.
    const double resolution = digits == 0 ? 1.0 : digits == 1 ? 0.1 : 0.01;
    const long long whole = hours * 3600 + minutes * 60 + seconds;
    const long long fraction = digits == 0 ? 0 : to_long(int_type(d));
    // "01:23.45" gives 83 + 45 * 0.01 = 83.45 with step 0.01.
    const double value = static_cast<double>(whole) + static_cast<double>(fraction) * resolution;
    // The record keeps the text as it was passed in, not the stripped copy.
    return state().time_text(value, resolution, text);
}

// ---- boxes ---------------------------------------------------------------------------

// max(0.0, x) and min(a, b) as Python's builtins decide them: the first argument stays
// unless a later one is strictly greater (less).
double py_max0(double x) {
    // Written as a strict comparison so that NaN gives 0.0, the first argument, and not NaN.
    return x > 0.0 ? x : 0.0;
}
double py_min(double a, double b) {
    return b < a ? b : a;
}

// Whether Python's arithmetic on these elements gives what doubles give: floats, and ints
// small enough that every sum and product of the measure stays exact.
bool double_exact(nb::handle v) {
    if (PyFloat_Check(v.ptr())) return true;
    if (!PyLong_Check(v.ptr())) return false;
    // An int beyond 64 bits sets this flag without raising, and the caller then takes the slower
    // path through Python's operators.
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow) return false;
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    // Sides below 2^24 give areas below 2^48, and two such areas add up to less than 2^49, within
    // the 53 bits a double holds exactly.
    return x > -(1LL << 24) && x < (1LL << 24);
}

nb::object item(nb::handle seq, Py_ssize_t i) {
    return pykit::checked(PySequence_GetItem(seq.ptr(), i));
}

// Intersection over union, computed in doubles when all eight elements allow it and otherwise by
// the same formula on Python objects. Elements after the fourth are ignored. Boxes (0, 0, 10, 10)
// and (5, 0, 10, 10) share 50 of 150, so the result is 1/3.
nb::object overlap(nb::handle a, nb::handle b) {
    nb::object e[8];
    for (int i = 0; i < 4; ++i) e[i] = item(a, i);
    for (int i = 0; i < 4; ++i) e[4 + i] = item(b, i);
    bool plain = true;
    for (const nb::object& x : e) plain = plain && double_exact(x);
    if (plain) {
        double v[8];
        for (int i = 0; i < 8; ++i) v[i] = pykit::as_double(e[i]);
        // max(a.x, b.x) keeps a.x unless b.x is strictly greater.
        const double left = v[4] > v[0] ? v[4] : v[0];
        const double top = v[5] > v[1] ? v[5] : v[1];
        // Boxes that lie apart give a negative extent. Without the clamp, two negative extents
        // would multiply into a positive intersection.
        const double width = py_max0(py_min(v[0] + v[2], v[4] + v[6]) - left);
        const double height = py_max0(py_min(v[1] + v[3], v[5] + v[7]) - top);
        const double inter = width * height;
        const double uni = v[2] * v[3] + v[6] * v[7] - inter;
        // Two boxes without area have union 0; the test avoids dividing by it and gives 0.0.
        return nb::float_(uni > 0 ? inter / uni : 0.0);
    }
    // Any other numbers: Python's operators, in the order of the formula.
    nb::object zero = nb::float_(0.0);
    // Returns one of its arguments unchanged, so ints stay ints through the products. On a tie `x`
    // stays, so the argument order matters.
    auto pmax = [](nb::handle x, nb::handle y) -> nb::object {
        return nb::borrow(pykit::compare(y, x, Py_GT) ? y : x);
    };
    auto pmin = [](nb::handle x, nb::handle y) -> nb::object {
        return nb::borrow(pykit::compare(y, x, Py_LT) ? y : x);
    };
    nb::object width = pmax(zero, pmin(e[0] + e[2], e[4] + e[6]) - pmax(e[0], e[4]));
    nb::object height = pmax(zero, pmin(e[1] + e[3], e[5] + e[7]) - pmax(e[1], e[5]));
    nb::object inter = width * height;
    nb::object uni = e[2] * e[3] + e[6] * e[7] - inter;
    if (pykit::compare(uni, nb::int_(0), Py_GT))
        return pykit::checked(PyNumber_TrueDivide(inter.ptr(), uni.ptr()));
    return nb::float_(0.0);
}

// ---- the counter fit -------------------------------------------------------------------

struct Fitted {
    nb::object reading;
    // Kept beside the record so that `read_frames` can compare tracks without reading the number
    // back from a Python object.
    std::size_t n_keep;
};

// Exact equality works because `parse_time` writes these same three literals. The comparison is
// Python's, so the int 1 passes as 1.0, while 0.5 is refused.
bool is_display_step(nb::handle r) {
    for (double step : {1.0, 0.1, 0.01})
        if (pykit::compare(r, nb::float_(step), Py_EQ)) return true;
    return false;
}

// Turns Python samples into plain intervals, runs the sweep and builds the reading from the proof
// sample. One sample with a non-finite number or an unknown step rejects the whole track; it is
// not skipped.
std::optional<Fitted> fit(nb::handle self, nb::handle samples) {
    // A list or tuple comes back as itself, and other iterables are copied into a list. `items`
    // holds borrowed pointers, so `seq` has to live until the reading is built.
    nb::object seq = pykit::checked(PySequence_Fast(samples.ptr(), "samples must be a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());

    stopwatch_reading::Limits limits;
    limits.min_keep = to_long(pykit::module_global(self, "MIN_KEEP"));
    limits.min_keep_fraction = pykit::as_double(pykit::module_global(self, "MIN_KEEP_FRACTION"));
    limits.min_growth_sec = pykit::as_double(pykit::module_global(self, "MIN_GROWTH_SEC"));
    // Short tracks leave here, before their samples' attributes are read.
    if (n < limits.min_keep) return std::nullopt;
    const long long digits = to_long(pykit::module_global(self, "ENDPOINT_DIGITS"));

    std::vector<stopwatch_reading::Interval> intervals(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle sample = items[i];
        nb::object t = sample.attr("t_sec");
        if (!pykit::is_finite(t)) return std::nullopt;
        nb::object time = sample.attr("time");
        nb::object v = time.attr("value_sec");
        if (!pykit::is_finite(v)) return std::nullopt;
        nb::object r = time.attr("resolution_sec");
        if (!is_display_step(r)) return std::nullopt;
        auto& s = intervals[static_cast<std::size_t>(i)];
        s.t = pykit::as_double(t);
        s.v = pykit::as_double(v);
        s.r = pykit::as_double(r);
        // The sweep merges ends that compare equal, and float noise would split them: 0.3 - 0.1 is
        // 0.19999999999999998, which rounds to 0.2 at 12 digits. A sample with v = 5.3, t = 2 and
        // r = 0.1 gives the interval 3.3 to 3.4.
        s.low = pykit::round_ndigits(s.v - s.t, digits);
        s.high = pykit::round_ndigits(s.v - s.t + s.r, digits);
    }

    std::optional<stopwatch_reading::Fit> f;
    {
        // The sweep works on C++ numbers alone, so other Python threads may run meanwhile. No
        // Python object may be touched inside this block.
        nb::gil_scoped_release unlocked;
        f = stopwatch_reading::fit_counter(intervals, limits);
    }
    if (!f) return std::nullopt;
    // `intervals` was filled in the order of `items`, so the index found by the sweep fits both.
    nb::handle proof = items[f->proof];
    nb::object proof_time = proof.attr("time");
    // Arguments are positional and must follow the field order of the Reading record declared in
    // NB_MODULE.
    nb::object reading = state().reading(f->c_sec, f->width_ms, nb::int_(n), nb::int_(f->kept.size()),
                                         proof_time.attr("resolution_sec"), proof.attr("t_sec"),
                                         proof_time.attr("text"), proof.attr("box"));
    return Fitted{std::move(reading), f->kept.size()};
}

nb::object fit_counter(nb::handle self, nb::handle samples) {
    std::optional<Fitted> f = fit(self, samples);
    return f ? f->reading : nb::none();
}

// ---- frames ----------------------------------------------------------------------------

struct Track {
    nb::list samples;
    // Box of the newest text, or None if that text had none. Matching against the newest box lets
    // a track follow a stopwatch that drifts across the picture.
    nb::object last_box;
    std::size_t used_in_frame = SIZE_MAX;  // the last frame that gave this track a text
};

// Sorts the frames by clip time, hands each parsed text to the track whose last box it overlaps
// most or to a new track, then fits the tracks and returns the reading with the most agreeing
// samples.
nb::object read_frames(nb::handle self, nb::handle frames) {
    // A new list, so the sort leaves the caller's own order alone. The sort key is the clip time,
    // so frames with equal times never have their texts compared.
    nb::object ordered = pykit::checked(PySequence_List(frames.ptr()));
    pykit::sort_list(ordered, state().first_item);
    const double min_overlap = pykit::as_double(pykit::module_global(self, "MIN_BOX_OVERLAP"));

    std::vector<Track> tracks;
    // A track's use is marked by this counter and not by clip time, so two frames with the same
    // time still count as two. It never reaches SIZE_MAX, the mark of an unused track.
    std::size_t frame_index = 0;
    for (nb::handle frame : ordered) {
        auto [t, texts] = pykit::unpack<2>(frame);
        for (nb::handle entry : texts) {
            auto [text, raw] = pykit::unpack<2>(entry);
            nb::object parsed = parse_time(self, text);
            // A text that is no time neither opens a track nor moves one.
            if (parsed.is_none()) continue;
            nb::object box = raw.is_none() ? nb::none() : pykit::checked(PySequence_Tuple(raw.ptr()));

            // The best unused track by (score, -index): the highest overlap with its last
            // box, the track opened first among equals.
            std::size_t chosen = SIZE_MAX;
            // Means nothing until `chosen` is set, which is why the test below checks `chosen`
            // first.
            double best = 0;
            for (std::size_t k = 0; k < tracks.size(); ++k) {
                Track& track = tracks[k];
                // A track takes at most one text per frame, so two stopwatches in the same picture
                // end up in separate tracks.
                if (track.used_in_frame == frame_index) continue;
                double score;
                // Texts without boxes can follow one another, but a text with a box and one
                // without score 0.0, which stays under the default threshold of 0.2.
                if (box.is_none() && track.last_box.is_none())
                    score = 1.0;
                else if (box.is_none() || track.last_box.is_none())
                    score = 0.0;
                else
                    score = pykit::as_double(overlap(box, track.last_box));
                // The negated form also drops a NaN score, which `score < min_overlap` would let
                // through.
                if (!(score >= min_overlap)) continue;
                if (chosen == SIZE_MAX || score > best) {
                    chosen = k;
                    best = score;
                }
            }
            if (chosen == SIZE_MAX) {
                chosen = tracks.size();
                tracks.emplace_back();
            }
            // Taken after the possible `emplace_back`, since growing the vector can move the
            // tracks and leave earlier references dangling.
            Track& track = tracks[chosen];
            track.samples.append(state().sample(t, parsed, box));
            track.last_box = box;
            track.used_in_frame = frame_index;
        }
        ++frame_index;
    }

    std::optional<Fitted> result;
    for (Track& track : tracks) {
        std::optional<Fitted> f = fit(self, track.samples);
        // The strict comparison gives a tie to the track opened first: with 12, 15 and 15 kept
        // samples the second track wins.
        if (f && (!result || f->n_keep > result->n_keep)) result = std::move(f);
    }
    return result ? result->reading : nb::none();
}

}  // namespace

NB_MODULE(reading, m) {
    m.doc() =
        "Stopwatch readings.\n\n"
        "The counter offset of a camera clip, fitted from the stopwatch texts recognised in its sampled\n"
        "frames.";
    // `fit` copies the first three over the defaults of `Limits`, so changing the numbers in
    // core.h alone does not alter what Python callers get.
    m.attr("MIN_KEEP") = 10;
    m.attr("MIN_KEEP_FRACTION") = 0.6;
    m.attr("MIN_GROWTH_SEC") = 1.0;
    m.attr("MIN_BOX_OVERLAP") = 0.2;
    m.attr("ENDPOINT_DIGITS") = 12;
    // Minutes and seconds need exactly two digits; hours and fraction are optional. [0-9] is
    // narrower than \d, which on Python strings also matches digits of other scripts.
    m.attr("_TIME") = pykit::re_compile(
        "(?:(?P<h>[0-9]{1,2}):)?(?P<m>[0-9]{2}):(?P<s>[0-9]{2})(?:[.,](?P<d>[0-9]{1,2}))?");

    // Has to run before anything calls `state()`; the record types are added to it as they are
    // made below.
    State& st = pykit::make_state<State>();
    st.first_item = pykit::import_attr("operator", "itemgetter")(0);

    pykit::Record time_text(m, "TimeText", "One recognised stopwatch text.\n\n"
                                           "The value it shows in seconds, its display step, and the text as it "
                                           "was recognised.");
    time_text.field("value_sec", "float").field("resolution_sec", "float").field("text", "str");
    st.time_text = time_text.make({.frozen = true});

    pykit::Record sample(m, "Sample", "One stopwatch text read in one frame.\n\n"
                                      "The frame's clip time, the parsed text and where it stood (x, y, width, "
                                      "height), if known.");
    sample.field("t_sec", "float").field("time", "TimeText").field("box", "tuple[float, ...] | None");
    st.sample = sample.make({.frozen = true});

    pykit::Record reading(m, "Reading",
                          "The counter of one clip.\n\n"
                          "Its value at clip time zero (c_sec), the width of the window it lies in, the samples "
                          "read and\n"
                          "kept, and the frame that proves it.");
    // The order of these fields is the argument order `fit` relies on.
    reading.field("c_sec", "float")
        .field("width_ms", "float")
        .field("n_read", "int")
        .field("n_keep", "int")
        .field("resolution_sec", "float")
        .field("proof_t_sec", "float")
        .field("proof_text", "str")
        .field("proof_box", "tuple[float, ...] | None");
    st.reading = reading.make({.frozen = true});

    // A handle owns no reference, so the lambdas that capture it do not keep the module alive
    // through it.
    nb::handle self = m;
    m.def(
        "parse_time", [self](nb::handle text) { return parse_time(self, text); }, "text"_a.none(),
        nb::sig("def parse_time(text: str) -> TimeText | None"),
        "The stopwatch time a recognised text shows ([h:]mm:ss[.d|.dd]), or None when it shows none.");
    m.def(
        "fit_counter", [self](nb::handle samples) { return fit_counter(self, samples); }, "samples"_a.none(),
        nb::sig("def fit_counter(samples: list[Sample]) -> Reading | None"),
        "The counter offset that most samples of one track agree on.\n\n"
        "None when they are too few, agree too weakly or do not show the counter advancing.");
    m.def(
        "_overlap", [](nb::handle a, nb::handle b) { return overlap(a, b); }, "a"_a.none(), "b"_a.none(),
        nb::sig("def _overlap(a: collections.abc.Sequence[float], b: collections.abc.Sequence[float]) -> float"),
        "Intersection over union of two boxes (x, y, width, height).");
    m.def(
        "read_frames", [self](nb::handle frames) { return read_frames(self, frames); }, "frames"_a.none(),
        nb::sig("def read_frames(frames: list[tuple[float, list[tuple[str, collections.abc.Sequence[float] | "
                "None]]]]) -> Reading | None"),
        "The counter reading of one clip from the texts recognised in its sampled frames.\n\n"
        "The texts come as (clip time, [(text, box or None), ...]); the result is the reading\n"
        "of the track with the most agreeing samples, or None.");
}
