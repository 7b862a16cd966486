// The frame rate that previous results were written at, found from their seconds and
// frames alone, and whether it is the project's current rate.
#include <nanobind/nanobind.h>

#include <vector>

#include "binding.h"
#include "pykit/bigint.h"
#include "pykit/capi.h"
#include "pykit/log.h"
#include "pykit/module.h"
#include "pykit/pyops.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace keenalign_py {

using pykit::checked;

// Asks the timing service for the exact rate and turns its refusals into an empty Rate. In each
// outcome obj is None exactly when exact is empty, so callers can test either one.
Rate rate_or_none(nb::handle self, nb::handle fps) {
    Rate rate;
    try {
        rate.obj = pykit::module_global(self, "exact_frame_rate")(fps);
    } catch (nb::python_error& e) {
        // Just these four error types mean an unusable rate. Any other exception is rethrown, so a
        // real failure such as an ImportError is not mistaken for a missing rate.
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_ZeroDivisionError) ||
            e.matches(PyExc_OverflowError))
            return {nb::none(), std::nullopt};
        throw;
    }
    // The service may also answer None without raising; exact then stays empty, just as after a
    // refusal.
    if (!rate.obj.is_none()) rate.exact = pykit::to_mpq(rate.obj);
    return rate;
}

namespace {

// frames * seconds <= 0, as Python computes it.
bool product_at_most_zero(nb::handle frames, nb::handle seconds) {
    // Shortcut for a plain int times a plain float. Python converts the int to a double before
    // multiplying, so the result is the same: -50 frames and 2.0 seconds give -100.0, which is at
    // most zero.
    if (PyLong_CheckExact(frames.ptr()) && PyFloat_CheckExact(seconds.ptr())) {
        const double f = PyLong_AsDouble(frames.ptr());
        // -1.0 is also the honest result for -1 frames, so only a pending error tells failure
        // apart. An int too large for a double raises OverflowError, as the Python product would.
        if (f == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return f * PyFloat_AS_DOUBLE(seconds.ptr()) <= 0.0;
    }
    // Other types, subclasses included, go through Python's own operators, so their overloads are
    // respected.
    return pykit::truthy(pykit::comparison(pykit::mul(frames, seconds), state().zero, Py_LE));
}

// Copies the numbers out of a record, but only from a row that passes trusted_seconds; otherwise
// both keep their defaults and must not be read. The test also ensures that the seconds are
// finite, as infinity and NaN have no fraction.
keenalign::RateRow rate_row(nb::handle row) {
    const State& st = state();
    keenalign::RateRow out;
    out.trusted = trusted_seconds(row);
    if (out.trusted) {
        // Seconds are read as decimals so that the quotient comes out whole: 1 frame at 0.04
        // seconds is 1 / (1/25) = 25, which the binary value of 0.04 would miss slightly.
        out.frames = exact_value(attr(row, st.offset_frames));
        out.seconds = decimal_value(attr(row, st.offset_seconds));
    }
    return out;
}

}  // namespace

bool trusted_seconds(nb::handle row) {
    const State& st = state();
    nb::object seconds = attr(row, st.offset_seconds);
    // Checked before anything else, because the later arithmetic needs a finite number.
    if (!pykit::is_finite(seconds)) return false;
    nb::object frames = attr(row, st.offset_frames);
    // An override that differs from the frames, None included, did not set them, so the seconds
    // are accepted without a further test.
    if (!pykit::holds(attr(row, st.manual_override_frames), frames, Py_EQ)) return true;
    if (!pykit::holds(frames, st.zero, Py_NE)) return true;
    return !product_at_most_zero(frames, seconds);
}

// Reads each record once and keeps the extracted rows in the order of prev beside the facts drawn
// from them. An unusable project rate is passed along as an empty value.
PreviousRates assess_previous(std::span<const nb::handle> prev, const Rate& rate) {
    PreviousRates out;
    out.rows.reserve(prev.size());
    for (nb::handle row : prev) out.rows.push_back(rate_row(row));
    out.facts = keenalign::assess_rows(out.rows, rate.exact);
    return out;
}

nb::object rate_object(nb::handle self, const std::optional<keenalign::InferredRate>& rate) {
    if (!rate) return nb::none();
    // A non-negative index points into KNOWN_FPS and yields the Fraction stored there; a negative
    // one marks a measured rate, for which a new Fraction is built.
    if (rate->known >= 0) return pykit::module_global(self, "KNOWN_FPS")[rate->known];
    return pykit::to_fraction(rate->rate);
}

// With results written at 25 and a project now at 50, this returns 25. It needs both a usable
// project rate and an inferred old one; lacking either, it warns and returns None. An empty list
// stays silent, as there is nothing to rescale. The warning is sent on every such call, so call it
// once per merge.
nb::object reframe_base(nb::handle self, const PreviousRates& previous, const Rate& rate, bool prev_empty) {
    if (previous.facts.same_base) return nb::none();
    if (rate.exact && previous.facts.inferred) return rate_object(self, previous.facts.inferred);
    if (!prev_empty) pykit::emit(self, "warning", "corvane.smart.reframe_unknown_base", {});
    return nb::none();
}

Carry carry_onto(nb::handle self, nb::handle fps, const Rate& rate, const PreviousRates& previous,
                 bool prev_empty) {
    Carry carry;
    carry.fps = nb::borrow(fps);
    carry.fps_usable = rate.exact.has_value();
    carry.old_fps = reframe_base(self, previous, rate, prev_empty);
    // old_fps is None both when no rescaling is needed and when the old rate cannot be found; this
    // flag tells the second case from the first.
    carry.reframe_unknown = !previous.facts.same_base && carry.old_fps.is_none();
    return carry;
}

void add_rate_functions(nb::module_& m) {
    // A borrowed handle: the module owns these functions, so a counted reference back to it would
    // form a cycle.
    nb::handle self = m;
    m.def(
        "_rate_or_none", [self](nb::handle fps) { return rate_or_none(self, fps).obj; }, "fps"_a.none(),
        nb::sig("def _rate_or_none(fps: object) -> fractions.Fraction | None"),
        "The exact frame rate of `fps`, or None when the timing service refuses it.");
    m.def(
        "_trusted_seconds", [](nb::handle row) { return trusted_seconds(row); }, "row"_a.none(),
        nb::sig("def _trusted_seconds(row: vontra_ko.config.CorvaneResult) -> bool"),
        "Whether a result's seconds can stand as a witness of its frames: finite, and of the\n"
        "frames' sign when a manual override set the frames.");
    m.def(
        "_near_rate",
        [](nb::handle base, nb::handle rate) {
            return keenalign::near_rate(exact_value(base), exact_value(rate));
        },
        "base"_a.none(), "rate"_a.none(),
        nb::sig("def _near_rate(base: fractions.Fraction, rate: fractions.Fraction) -> bool"),
        "Whether `base` lies within 1/500 (plus a tiny slack) of `rate`, relative to `rate`.");
    m.def(
        "infer_previous_fps",
        [self](nb::handle prev) {
            // The list keeps the rows alive for the borrowed handles and lets prev be an iterable
            // that can be walked only once.
            nb::list rows = pykit::as_list(prev);
            std::vector<nb::handle> handles = handles_of(rows);
            std::vector<keenalign::RateRow> facts;
            for (nb::handle h : handles) facts.push_back(rate_row(h));
            return rate_object(self, keenalign::infer_rate(facts));
        },
        "prev"_a.none(),
        nb::sig("def infer_previous_fps(prev: collections.abc.Sequence[vontra_ko.config.CorvaneResult]) "
                "-> fractions.Fraction | None"),
        "The frame rate the results were written at, from their seconds and frames alone: a known\n"
        "rate when one is near, else the measured one; None when the rows do not tell.\n\n"
        "Raises AttributeError when a result is not a result record.");
    m.def(
        "_same_base",
        [self](nb::handle prev, nb::handle fps) {
            const Rate rate = rate_or_none(self, fps);
            nb::list rows = pykit::as_list(prev);
            return assess_previous(handles_of(rows), rate).facts.same_base;
        },
        "prev"_a.none(), "fps"_a.none(),
        nb::sig("def _same_base(prev: collections.abc.Sequence[vontra_ko.config.CorvaneResult], fps: object) "
                "-> bool"),
        "Whether the results were written at the frame rate `fps`, so that nothing needs rescaling.");
    m.def(
        "fps_changed",
        [self](nb::handle prev, nb::handle fps) {
            const Rate rate = rate_or_none(self, fps);
            // An unusable rate returns before prev is touched, so its records are not examined at
            // all in that case.
            if (!rate.exact) return false;
            nb::list rows = pykit::as_list(prev);
            if (nb::len(rows) == 0) return false;
            return !assess_previous(handles_of(rows), rate).facts.same_base;
        },
        "prev"_a.none(), "fps"_a.none(),
        nb::sig("def fps_changed(prev: collections.abc.Sequence[vontra_ko.config.CorvaneResult], fps: float) "
                "-> bool"),
        "Whether stored results were written at another frame rate than the project's current `fps`;\n"
        "False for no results or an unusable rate.\n\n"
        "Raises AttributeError when a result is not a result record.");
    m.def(
        "_reframe_base",
        [self](nb::handle prev, nb::handle fps) {
            const Rate rate = rate_or_none(self, fps);
            nb::list rows = pykit::as_list(prev);
            // Assessed here for this one call; carry_onto instead takes rates assessed by its
            // caller, which spares a second pass over the records.
            const PreviousRates previous = assess_previous(handles_of(rows), rate);
            return reframe_base(self, previous, rate, nb::len(rows) == 0);
        },
        "prev"_a.none(), "fps"_a.none(),
        nb::sig(
            "def _reframe_base(prev: collections.abc.Sequence[vontra_ko.config.CorvaneResult], fps: object) "
            "-> fractions.Fraction | None"),
        "The frame rate to rescale stored frame fields from; None when they are on the current base\n"
        "or no rate can be found (then the warning \"corvane.smart.reframe_unknown_base\").");
}

}  // namespace keenalign_py
