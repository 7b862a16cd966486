// vontra_ko.modules.corvane.clockmark: timecode records and parsing, the per-device
// timecode trust verdict, timecode bias clusters and debiasing.
//
// Regular expressions, integer reading, rounding and number formatting are Python's own,
// called through the C API, so texts and numbers come out exactly as the interpreter
// gives them. The frame arithmetic and the walks over a device's clips are plain C++
// (clockmark_core.h). Constants are read from the module dict at call time, as Python
// reads globals.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core.h"
#include "pykit/capi.h"
#include "pykit/module.h"
#include "pykit/pyfloat.h"
#include "pykit/pyops.h"
#include "pykit/pysum.h"
#include "pykit/records.h"
#include "pykit/sorting.h"
#include "pykit/text.h"
#include "pykit/types.h"

namespace nb = nanobind;
namespace cm = vontra::clockmark;

namespace {

using pykit::checked;
using pykit::compare;

// Looks the name up at call time, so a replaced builtin takes effect. The dict lookup yields a
// borrowed reference, hence nb::borrow on return; stealing it would drop a reference the builtins
// dict still owns.
nb::object builtin(const char* name) {
    PyObject* b = PyEval_GetBuiltins();  // borrowed
    PyObject* f = b ? PyDict_GetItemString(b, name) : nullptr;
    if (!f) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(f);
}

// ---------------------------------------------------------------------------------------
// Timecode parsing

// Reads one matched two-digit field as Python's int() does (any Unicode decimal digit).
int field_value(nb::handle group) {
    // The explicit base 10 reads "08" as 8. The pattern captures two digits per field, so the
    // value lies in 0..99 and the narrowing to int loses nothing.
    nb::object v = checked(PyLong_FromUnicodeObject(group.ptr(), 10));
    return static_cast<int>(PyLong_AsLong(v.ptr()));
}

// round(fps): halves to even; an infinite or NaN rate raises the interpreter's error.
nb::object nominal_rate(nb::handle fps) {
    // 29.97 gives 30, 23.976 gives 24 and 24.5 gives 24. The exact-type test leaves float
    // subclasses to their own rounding below.
    if (PyFloat_CheckExact(fps.ptr()))
        return checked(PyLong_FromDouble(pykit::round_half_even(PyFloat_AS_DOUBLE(fps.ptr()))));
    if (PyLong_CheckExact(fps.ptr())) return nb::borrow(fps);
    // Types such as Decimal or Fraction round by their own __round__, whose result need not be an
    // int; parse_timecode checks for that before it picks its arithmetic.
    return builtin("round")(fps);
}

// The frame count of a label at a nominal rate beyond int64 arithmetic (absurd rates, or
// a rate type whose round() does not give an int), in Python arithmetic throughout.
// Drop-frame never exists there, except for a non-int nominal equal to 30 or 60.
nb::object generic_frames(const cm::Label& l, nb::handle nominal, bool& exists) {
    // Cleared first so that every early return below means "no such label". The caller tests this
    // flag, not the returned object.
    exists = false;
    nb::int_ ff(l.ff);
    // Same limits as label_frames, but the frame field is compared through Python because the
    // nominal may be too large for int64 or not an int at all.
    if (l.hh > 23 || l.mm > 59 || l.ss > 59 || compare(ff, nominal, Py_GE)) return nb::none();
    const int total_minutes = l.hh * 60 + l.mm;
    nb::object frames = nb::int_(l.hh * 3600 + l.mm * 60 + l.ss) * nominal + ff;
    if (l.drop) {
        if (!compare(nominal, nb::int_(30), Py_EQ) && !compare(nominal, nb::int_(60), Py_EQ))
            return nb::none();
        // Labels skipped per minute: 2 * round(30 / 30) = 2 at 30, and 2 * round(60 / 30) = 4 at
        // 60.
        nb::object per_minute = nb::int_(2) * builtin("round")(nominal / nb::int_(30));
        // At 30, 00:01:00;00 and 00:01:00;01 are refused while 00:01:00;02 is the first label of
        // that minute. 00:10:00;00 exists, as tenth minutes skip nothing.
        if (l.ss == 0 && total_minutes % 10 != 0 && compare(ff, per_minute, Py_LT)) return nb::none();
        // Takes out the labels skipped so far, one batch per started minute except each tenth. At
        // 01:00:00;00 and 30 that is 2 * (60 - 6) = 108, so 108000 becomes 107892.
        frames = frames - per_minute * nb::int_(total_minutes - total_minutes / 10);
    }
    exists = true;
    return frames;
}

// Turns text into a ClockmarkInfo in three steps: split by the module's pattern, count frames at
// the rounded rate, then divide by the real rate. Text or a label that does not fit gives None,
// while an infinite or NaN rate raises from nominal_rate.
nb::object parse_timecode(nb::handle self, nb::handle text, nb::handle fps) {
    // Truthiness goes first so that None never reaches the comparison, which would raise a
    // TypeError instead of giving None.
    if (!pykit::truthy(text) || !pykit::truthy(fps) || compare(fps, nb::int_(0), Py_LE)) return nb::none();
    nb::object match = pykit::module_global(self, "_CLOCKMARK_RE").attr("match")(text);
    if (match.is_none()) return nb::none();
    nb::object groups = match.attr("groups")();
    cm::Label label;
    label.hh = field_value(groups[0]);
    label.mm = field_value(groups[1]);
    label.ss = field_value(groups[2]);
    // The pattern admits just ":" and ";" here, so anything other than ";" means non-drop.
    label.drop = PyUnicode_CompareWithASCIIString(nb::object(groups[3]).ptr(), ";") == 0;
    label.ff = field_value(groups[4]);

    nb::object nominal = nominal_rate(fps);
    nb::object frames;
    int overflow = 0;
    // The -1 for a nominal that is not an int also fails the range test below, which sends it to
    // generic_frames.
    const long long small =
        PyLong_Check(nominal.ptr()) ? PyLong_AsLongLongAndOverflow(nominal.ptr(), &overflow) : -1;
    // -1 can be a real value, an overflow or a failed conversion; only the last leaves an
    // exception set, so both are tested.
    if (small == -1 && PyErr_Occurred()) throw nb::python_error();
    // The bounds are the precondition of label_frames. A rate such as 0.4 rounds to a nominal of 0
    // and stays on this path, where each label is refused because its frame field is not below 0.
    if (PyLong_Check(nominal.ptr()) && !overflow && small >= 0 && small < cm::kMaxInt64Nominal) {
        const auto n = cm::label_frames(label, small);
        if (!n) return nb::none();
        frames = checked(PyLong_FromLongLong(*n));
    } else {
        bool exists = false;
        frames = generic_frames(label, nominal, exists);
        if (!exists) return nb::none();
    }

    // Drop-frame frames last 1001/1000 of a nominal frame; non-drop ones last 1/fps, the
    // rate exactly as passed.
    nb::object real_fps = label.drop ? nominal * nb::int_(1000) / nb::int_(1001) : nb::borrow(fps);
    // 01:00:00;00 at 29.97 has 107892 frames over 30000/1001, about 3599.996 s, so drop-frame
    // labels stay close to the clock. Non-drop 01:00:00:00 at 29.97 has 108000 frames over 29.97,
    // about 3603.604 s.
    nb::object seconds = checked(PyNumber_TrueDivide(frames.ptr(), real_fps.ptr()));
    // The fps field holds the rate used for the division, so a drop-frame label stores 30000/1001
    // even when 29.97 was passed.
    return pykit::module_global(self, "ClockmarkInfo")(
        nb::arg("clockmark_str") = text, nb::arg("clockmark_frames") = frames,
        nb::arg("clockmark_seconds") = seconds, nb::arg("fps") = real_fps,
        nb::arg("drop_frame") = nb::bool_(label.drop));
}

// The timecode read as a time of day on the UTC day of the creation time, moved by a
// whole day when that brings it within half a day of the creation time. Floats take the
// C++ path (Python's float % and comparisons); other numbers go through Python arithmetic.
nb::object clockmark_epoch(nb::handle self, nb::handle seconds, nb::handle creation) {
    // Read through the module on each call. Its exact type helps choose the path: an int day with
    // two floats is computed in C++, anything else in Python.
    nb::object day = pykit::module_global(self, "_DAY_SEC");
    if (PyFloat_CheckExact(seconds.ptr()) && PyFloat_CheckExact(creation.ptr()) &&
        PyLong_CheckExact(day.ptr())) {
        const double d = static_cast<double>(PyLong_AsLong(day.ptr()));
        // A result of -1 counts as failure only with an exception set; then the block is left and
        // the generic arithmetic takes over.
        if (!(d == -1.0 && PyErr_Occurred())) {
            const double ce = PyFloat_AS_DOUBLE(creation.ptr());
            // Subtracting the remainder gives midnight of the creation day. For a creation time of
            // 8640300 (00:05) and a timecode of 86100 (23:55) the candidate is 8640000 + 86100 =
            // 8726100, and the -day shift brings it to 8639700, 600 s before creation.
            const double candidate = (ce - pykit::float_mod(ce, d)) + PyFloat_AS_DOUBLE(seconds.ptr());
            // The shifts run from earliest to latest and the first fit wins, so an exact 12 hour
            // tie goes to the earlier day: timecode 12:00 with a creation time at midnight gives
            // noon of the previous day.
            for (double shift : {-d, 0.0, d})
                if (std::fabs(candidate + shift - ce) <= 43200.0) return nb::float_(candidate + shift);
            // A NaN candidate fails all three comparisons and is returned as it is, without an
            // error.
            return nb::float_(candidate);
        }
        PyErr_Clear();  // a day length beyond a C long: Python arithmetic below
    }
    // Python's remainder takes the sign of the divisor, so times before 1970 also go down to their
    // own midnight: -100 % 86400 is 86300, and the day starts at -86400.
    nb::object day_start = creation - checked(PyNumber_Remainder(creation.ptr(), day.ptr()));
    nb::object candidate = day_start + seconds;
    nb::object half_day = nb::int_(43200);
    // Keep this order the same as in the float path above, or ties at exactly half a day would
    // depend on the number types passed in.
    for (nb::object shift : {-day, nb::object(nb::int_(0)), day}) {
        nb::object shifted = candidate + shift;
        nb::object distance = checked(PyNumber_Absolute((shifted - creation).ptr()));
        if (compare(distance, half_day, Py_LE)) return shifted;
    }
    return candidate;  // only a NaN or infinite input gets here
}

// ---------------------------------------------------------------------------------------
// Per-device trust verdict

// A reason text assembled from fixed pieces (UTF-8) and Python values, as an f-string
// would: ids through format(id, ""), so any str (lone surrogates included) goes in as is.
class Reason {
public:
    // Each adder returns the object itself so that calls chain in reading order. Nothing is joined
    // until str().
    Reason& text(const char* utf8) {
        append(checked(PyUnicode_FromString(utf8)));
        return *this;
    }
    Reason& value(nb::handle v) {
        // A null format spec counts as an empty one, so a tolerance of 2.0 appears as "2.0".
        append(checked(PyObject_Format(v.ptr(), nullptr)));
        return *this;
    }
    // format(x, f".{decimals}f"): Python's float formatting ("nan", never "-nan").
    Reason& fixed(double x, int decimals) {
        const std::string text = pykit::format_fixed(x, decimals);
        append(checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
        return *this;
    }
    // Joins with an empty separator, so a Reason with no pieces gives an empty str.
    nb::object str() const { return checked(PyUnicode_Join(nb::str("").ptr(), pieces_.ptr())); }

private:
    void append(nb::handle piece) {
        // The list takes its own reference to the piece, so the temporaries the callers pass in
        // may die right after the call.
        if (PyList_Append(pieces_.ptr(), piece.ptr()) < 0) throw nb::python_error();
    }
    nb::list pieces_;
};

// Owned references for one clip that has both a timecode and a creation time. The Python epoch is
// kept beside the doubles used by the walk, so the verdict hands back that object, not a converted
// copy.
struct UsableClip {
    nb::object clip, creation, epoch;
};

// The positions in `w` index the creation-sorted clips, so `valid` must be the very order given to
// walk_device; the order of input would name the wrong clips. `tol` stays a Python object so that
// it prints as Python prints it.
nb::object reason_text(const cm::WalkResult& w, const std::vector<UsableClip>& valid, nb::handle tol) {
    auto id = [&valid](std::size_t pos) { return valid[pos].clip.attr("clip_id"); };
    Reason r;
    switch (w.outcome) {
        case cm::Walk::degenerate:
            r.text("ct degenerate: ")
                .value(id(w.first))
                .text("..")
                .value(id(w.second))
                .text(" nello stesso secondo (\u0394creation_time ")
                .fixed(w.value, 3)
                .text("s < 1.0s) \u2014 CLOCKMARK non verificabile");
            break;
        case cm::Walk::pairwise:
            r.text("clockmark/creation_time discordanti tra ")
                .value(id(w.first))
                .text(" e ")
                .value(id(w.second))
                .text(": scarto ")
                .fixed(w.value, 2)
                .text("s > tolleranza ")
                .value(tol)
                .text("s (pairwise)");
            break;
        case cm::Walk::no_span:
            r.text("span verificato insufficiente: nessun checkpoint oltre ")
                .value(id(w.first))
                .text(" (\u0394creation_time ")
                .fixed(w.value, 3)
                .text("s < 1.0s)");
            break;
        case cm::Walk::cumulative:
            r.text("clockmark/creation_time discordanti cumulativamente tra ")
                .value(id(w.first))
                .text(" e ")
                .value(id(w.second))
                .text(": scarto ")
                .fixed(w.value, 2)
                .text("s > tolleranza ")
                .value(tol)
                .text("s (cumulative)");
            break;
        // A trusted walk has no reason; classify_clockmark_mode does not ask for one in that case.
        case cm::Walk::free_run:
            break;
    }
    return r.str();
}

// The count of usable clips decides first: none gives "none", one gives "single", and two or more
// go through walk_device, which ends in "free_run" or "untrusted".
nb::object classify_clockmark_mode(nb::handle self, nb::handle clips) {
    std::vector<UsableClip> valid;
    nb::object iter = checked(PyObject_GetIter(clips.ptr()));
    // PyIter_Next returns a new reference, which the steal below takes over. It returns null both
    // at the end and on an error, so the check after the loop is what tells a failed iterator from
    // a finished one.
    while (PyObject* p = PyIter_Next(iter.ptr())) {
        nb::object clip = nb::steal(p);
        nb::object mark = clip.attr("clockmark");
        if (mark.is_none()) continue;
        nb::object creation = clip.attr("creation_epoch");
        if (creation.is_none()) continue;
        // The epoch depends on this clip alone, so it can be computed before sorting.
        nb::object epoch = clockmark_epoch(self, mark.attr("clockmark_seconds"), creation);
        valid.push_back({clip, creation, epoch});
    }
    if (PyErr_Occurred()) throw nb::python_error();

    nb::object Mode = pykit::module_global(self, "ClockmarkDeviceMode");
    if (valid.empty()) return Mode(nb::arg("mode") = "none");
    // One clip has nothing to be checked against. Its epoch is still handed out, but under
    // "single", for which compute_clockmark_clusters asks for more anchors than for "free_run".
    if (valid.size() == 1) {
        nb::dict by_clip;
        by_clip[valid[0].clip.attr("clip_id")] = valid[0].epoch;
        return Mode(nb::arg("mode") = "single", nb::arg("clockmark_epoch_by_clip") = by_clip);
    }

    // Stable sort by creation time, as Python's sort leaves it (also with NaN).
    const std::size_t n = valid.size();
    std::vector<double> creation(n), epoch(n);
    for (std::size_t i = 0; i < n; ++i) creation[i] = pykit::as_double(valid[i].creation);
    std::vector<UsableClip> sorted;
    sorted.reserve(n);
    for (std::size_t i : pykit::sorted_order(creation)) sorted.push_back(valid[i]);
    // `creation` was in input order until here and is rewritten in sorted order. walk_device needs
    // both arrays to line up with each other and with `sorted`.
    for (std::size_t i = 0; i < n; ++i) {
        creation[i] = pykit::as_double(sorted[i].creation);
        epoch[i] = pykit::as_double(sorted[i].epoch);
    }
    nb::object tol = pykit::module_global(self, "CLOCKMARK_FREERUN_TOLERANCE_SEC");
    // The early returns above guarantee at least two clips, which walk_device requires because it
    // reads the first and last elements unchecked.
    const cm::WalkResult w = cm::walk_device(creation, epoch, pykit::as_double(tol));
    // An untrusted verdict passes no epochs, so its map is left at the default.
    if (w.outcome != cm::Walk::free_run)
        return Mode(nb::arg("mode") = "untrusted", nb::arg("reason") = reason_text(w, sorted, tol));

    nb::dict by_clip;  // a repeated clip_id keeps its first position and its last epoch
    // The dict follows the order of `mapped`: checkpoints first, then accepted skipped clips.
    // Creation times 0, 0.3 and 5 with matching epochs insert clips 0, 2, 1.
    for (std::size_t pos : w.mapped) by_clip[sorted[pos].clip.attr("clip_id")] = sorted[pos].epoch;
    return Mode(nb::arg("mode") = "free_run", nb::arg("clockmark_epoch_by_clip") = by_clip);
}

// ---------------------------------------------------------------------------------------
// Bias clusters and debiasing

// Median of `offset - te` over a device's anchors; absent without anchors.
std::optional<double> cluster_bias(nb::handle anchors) {
    // Covers None as well as an empty list.
    if (!pykit::truthy(anchors)) return std::nullopt;
    std::vector<double> diffs;
    nb::object iter = checked(PyObject_GetIter(anchors.ptr()));
    while (PyObject* p = PyIter_Next(iter.ptr())) {
        nb::object anchor = nb::steal(p);
        auto [te, offset] = pykit::unpack<2>(anchor);
        const double t = pykit::as_double(te);
        // The bias is what must be added to a timecode epoch to reach its placed offset. Anchors
        // (100, 10), (200, 111) and (300, 230) give -90, -89 and -70, so the median is -89 and the
        // one stray clip hardly matters.
        diffs.push_back(pykit::as_double(offset) - t);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    // An iterator object can be truthy and still yield nothing, and a median needs at least one
    // value.
    if (diffs.empty()) return std::nullopt;
    return pykit::statistics_median(diffs);
}

nb::object cluster_bias_py(nb::handle anchors) {
    const auto b = cluster_bias(anchors);
    return b ? nb::object(nb::float_(*b)) : nb::none();
}

// Reduces each trusted device to one bias, sorts the devices by identifier, and lets bias_clusters
// group those that agree. `order` links the sorted positions back to the devices.
nb::object compute_clockmark_clusters(nb::handle self, nb::handle devices, nb::handle fps) {
    nb::list result;
    // Returning here also keeps a zero rate away from the division below.
    if (compare(fps, nb::int_(0), Py_LE)) return result;
    nb::object frames = pykit::module_global(self, "CLOCKMARK_CLUSTER_TOLERANCE_FRAMES");
    // The tolerance is set in frames and the biases are in seconds: 3 frames at 24 fps make 0.125
    // s.
    const double tol = pykit::as_double(checked(PyNumber_TrueDivide(frames.ptr(), fps.ptr())));

    std::vector<nb::object> ids;
    std::vector<double> biases;
    nb::str single("single"), free_run("free_run");
    nb::object items = checked(PyObject_CallMethod(devices.ptr(), "items", nullptr));
    for (nb::handle item : items) {
        auto [device, record] = pykit::unpack<2>(item);
        nb::object mode = record.attr("mode");
        const bool is_single = compare(mode, single, Py_EQ);
        // "untrusted" and "none" devices drop out here, before their anchors are read.
        if (!is_single && !compare(mode, free_run, Py_EQ)) continue;
        nb::object anchors = record.attr("anchors");
        const Py_ssize_t count = PyObject_Length(anchors.ptr());
        if (count < 0) throw nb::python_error();
        // A "single" device needs two anchors, since its timecode was never checked against a
        // second clip; a "free_run" device needs one.
        if (count < (is_single ? 2 : 1)) continue;
        const auto bias = cluster_bias(anchors);
        if (!bias) continue;
        // Tested after the filters, so only devices that take part must have str identifiers. The
        // sort below relies on it: PyUnicode_Compare accepts str objects only.
        if (!PyUnicode_Check(device.ptr())) {
            PyErr_Format(PyExc_TypeError, "device identifiers must be str, not %.200s",
                         Py_TYPE(device.ptr())->tp_name);
            throw nb::python_error();
        }
        // `ids` and `biases` grow together, so one index addresses the same device in both.
        ids.push_back(device);
        biases.push_back(*bias);
    }

    // Devices in code-point order of their identifiers (all str, all distinct).
    std::vector<std::size_t> order(ids.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The sort makes the order of the groups independent of the mapping's own order, because
    // bias_clusters lists groups by their first position.
    std::sort(order.begin(), order.end(), [&ids](std::size_t a, std::size_t b) {
        return PyUnicode_Compare(ids[a].ptr(), ids[b].ptr()) < 0;
    });
    std::vector<double> sorted_biases;
    for (std::size_t i : order) sorted_biases.push_back(biases[i]);

    // Agreement chains: biases 0.0, 0.1 and 0.2 at a tolerance of 0.125 form one group although
    // the ends differ by 0.2. A device without a partner appears in no set.
    for (const auto& group : cm::bias_clusters(sorted_biases, tol)) {
        nb::object members = checked(PySet_New(nullptr));
        // `pos` counts in sorted order, so it must pass through `order` to reach the right
        // identifier.
        for (std::size_t pos : group)
            if (PySet_Add(members.ptr(), ids[order[pos]].ptr()) < 0) throw nb::python_error();
        result.append(members);
    }
    return result;
}

// Estimates one constant clock error for all clips and subtracts it. Epochs 110, 215 and 312 with
// creation times 100, 200 and 300 differ by 10, 15 and 12; the median 12 gives 98, 203 and 300.
// Spacing between clips is unchanged.
nb::object debias_clockmark_epochs(nb::handle epochs_by_clip, nb::handle creation_by_clip) {
    nb::object items = checked(PyObject_CallMethod(epochs_by_clip.ptr(), "items", nullptr));
    // For a dict, get() answers None for an absent clip, so it is treated like one whose creation
    // time is unknown.
    nb::object get = creation_by_clip.attr("get");
    std::vector<std::pair<nb::object, double>> epochs;
    std::vector<double> deltas;
    for (nb::handle item : items) {
        auto [clip, te] = pykit::unpack<2>(item);
        const double epoch = pykit::as_double(te);
        // Kept even without a creation time: such a clip has no say in the bias but is still
        // corrected by it.
        epochs.emplace_back(clip, epoch);
        nb::object creation = get(clip);
        if (!creation.is_none()) deltas.push_back(epoch - pykit::as_double(creation));
    }
    // With no known creation time the bias is 0.0 and the epochs come back unchanged, as floats.
    const double bias = deltas.empty() ? 0.0 : pykit::statistics_median(deltas);
    nb::dict result;
    for (const auto& [clip, epoch] : epochs) result[clip] = nb::float_(epoch - bias);
    return result;
}

}  // namespace

NB_MODULE(clockmark, m) {
    m.doc() =
        "Timecode: parsing, trust per device and debiasing.\n\n"
        "Parsing SMPTE labels, the per-device verdict on whether timecode runs free with the creation\n"
        "times, bias clusters across devices, and debiased timecode epochs.";
    // parse_timecode takes the groups by position: hours, minutes, seconds, separator, frames. A
    // changed pattern must keep these five in this order and two digits wide.
    m.attr("_CLOCKMARK_RE") = pykit::re_compile(R"(^(\d{2}):(\d{2}):(\d{2})([:;])(\d{2})$)");
    // Must stay an int for clockmark_epoch to use its float path. The half-day limit of 43200 is
    // written out there, so changing this value alone does not move it.
    m.attr("_DAY_SEC") = 86400;
    // In seconds. It bounds both the pairwise and the cumulative check of the walk, and is quoted
    // in the reason text.
    m.attr("CLOCKMARK_FREERUN_TOLERANCE_SEC") = 2.0;
    m.attr("CLOCKMARK_PRIOR_TOLERANCE_FRAMES") = 5;
    // In frames of the timeline rate, so the same value allows less time at higher rates: 0.12 s
    // at 25 fps, 0.06 s at 50.
    m.attr("CLOCKMARK_CLUSTER_TOLERANCE_FRAMES") = 3;

    // Plain mutable records: no validation, equality field by field.
    pykit::Record info(m, "ClockmarkInfo",
                       "One parsed timecode.\n\n"
                       "The text as given, frames since 00:00:00:00 (drop-frame labels taken out), those\n"
                       "frames in seconds at the real rate fps, and whether it is drop-frame.");
    info.field("clockmark_str", "str")
        .field("clockmark_frames", "int")
        .field("clockmark_seconds", "float")
        .field("fps", "float")
        .field("drop_frame", "bool")
        .make();
    pykit::Record meta(m, "ClockmarkClipMeta",
                       "What the device verdict needs of one clip.\n\n"
                       "Its id, parsed timecode and creation time in seconds since the Unix epoch (None when "
                       "unknown).");
    meta.field("clip_id", "str")
        .field("clockmark", "ClockmarkInfo | None")
        .field("creation_epoch", "float | None")
        .make();
    pykit::Record mode(
        m, "ClockmarkDeviceMode",
        "The verdict on one device's timecode.\n\n"
        "The verdict (\"free_run\", \"untrusted\", \"single\", \"none\"), the timecode epochs of its\n"
        "usable clips, and the reason of an \"untrusted\" verdict.");
    // classify_clockmark_mode builds this record with some fields left out, so the epoch map and
    // the reason both need defaults.
    mode.field("mode", "str")
        .field("clockmark_epoch_by_clip", "dict[str, float]",
               {.default_factory = nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type))})
        .field("reason", "str | None", {.default_value = nb::none()})
        .make();
    pykit::Record anchors(m, "DeviceClockmarkAnchors",
                          "One device's verdict and, per placed clip, its (timecode epoch, placed "
                          "offset) in seconds.");
    anchors.field("mode", "str")
        .field("anchors", "list[tuple[float, float]]",
               {.default_factory = nb::borrow(reinterpret_cast<PyObject*>(&PyList_Type))})
        .make();

    // A plain handle, captured by the lambdas without a reference of its own. An owning object
    // would tie the module and its functions into a reference cycle.
    nb::handle self = m;
    // none() lets None through to the function body, which answers None for a missing text or
    // rate.
    m.def(
        "parse_timecode",
        [self](nb::handle clockmark_str, nb::handle fps) { return parse_timecode(self, clockmark_str, fps); },
        nb::arg("clockmark_str").none(), nb::arg("fps").none(),
        nb::sig("def parse_timecode(clockmark_str: str | None, fps: float) -> ClockmarkInfo | None"),
        "Parse SMPTE timecode text at a frame rate; None when it is not a valid label there.");
    m.def(
        "clockmark_epoch",
        [self](nb::handle seconds, nb::handle creation) { return clockmark_epoch(self, seconds, creation); },
        nb::arg("clockmark_seconds").none(), nb::arg("creation_epoch").none(),
        nb::sig("def clockmark_epoch(clockmark_seconds: float, creation_epoch: float) -> float"),
        "Timecode epoch: the time of day placed within half a day of the creation time.");
    m.def(
        "classify_clockmark_mode", [self](nb::handle clips) { return classify_clockmark_mode(self, clips); },
        nb::arg("clips").none(),
        nb::sig("def classify_clockmark_mode(clips: collections.abc.Iterable[ClockmarkClipMeta]) "
                "-> ClockmarkDeviceMode"),
        "Decide whether one device's timecode runs free along its creation times.");
    // Bound directly, without the module handle, because it reads no module constant.
    m.def("_cluster_bias", &cluster_bias_py, nb::arg("anchors").none(),
          nb::sig("def _cluster_bias(anchors: list[tuple[float, float]]) -> float | None"),
          "Median of offset - te over (te, offset) anchors; None without anchors.");
    m.def(
        "compute_clockmark_clusters",
        [self](nb::handle devices, nb::handle fps) { return compute_clockmark_clusters(self, devices, fps); },
        nb::arg("devices").none(), nb::arg("timeline_fps").none(),
        nb::sig(
            "def compute_clockmark_clusters(devices: collections.abc.Mapping[str, DeviceClockmarkAnchors], "
            "timeline_fps: float) -> list[set[str]]"),
        "Group devices whose timecode biases agree within the cluster tolerance.");
    m.def("debias_clockmark_epochs", &debias_clockmark_epochs, nb::arg("clockmark_epoch_by_clip").none(),
          nb::arg("creation_epoch_by_clip").none(),
          nb::sig("def debias_clockmark_epochs(clockmark_epoch_by_clip: collections.abc.Mapping[str, float], "
                  "creation_epoch_by_clip: collections.abc.Mapping[str, float | None]) -> dict[str, float]"),
          "Remove the median timecode-minus-creation difference from every timecode epoch.");
}
