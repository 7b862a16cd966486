// Carried copies of previous results on the current frame rate, their placement snapshots,
// the witness seconds of a previous result and the unresolved copy of a result whose
// identity cannot be trusted.
#include <nanobind/nanobind.h>

#include "binding.h"
#include "pykit/bigint.h"
#include "pykit/capi.h"
#include "pykit/module.h"
#include "pykit/pyops.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace keenalign_py {

using pykit::checked;

// Without a snapshot there is no rate and the result is None. Otherwise numerator and denominator
// go through Python's int conversion, and the Fraction built from them passes through the module's
// exact_frame_rate, looked up at call time.
nb::object snapshot_frame_rate(nb::handle self, nb::handle snapshot) {
    if (snapshot.is_none()) return nb::none();
    const State& st = state();
    nb::object rate = item(snapshot, st.document_fps);
    nb::object numerator = checked(PyNumber_Long(item(rate, st.numerator).ptr()));
    nb::object denominator = checked(PyNumber_Long(item(rate, st.denominator).ptr()));
    return pykit::module_global(self, "exact_frame_rate")(st.fraction(numerator, denominator));
}

// Changes the snapshot in place, so callers that must keep the original pass a copy. A snapshot
// already on `fps` is left as it is, and since document_fps is rewritten at the end, a repeated
// call does not rescale the frames twice.
void reframe_snapshot(nb::handle self, nb::handle snapshot, nb::handle fps, Drift& drift) {
    const State& st = state();
    nb::object base = snapshot_frame_rate(self, snapshot);
    if (base.is_none() || pykit::holds(base, fps, Py_EQ)) return;
    nb::object row = item(snapshot, st.row);
    // Seconds do not depend on the frame rate, so this offset comes from them and not from the old
    // rounded frame count. It has to be set before the drift record is translated, which reads it
    // below.
    set_item(row, st.offset_frames, frame_from_seconds(self, item(row, st.offset_seconds), fps));
    for (nb::handle name : {st.clockmark_offset_frames, st.post_sync_shift_frames, st.auto_offset_frames,
                            st.manual_override_frames}) {
        nb::object value = get(row, name);
        if (!value.is_none()) set_item(row, name, rescale_frame(self, value, base, fps));
    }
    // The zero says that the placement itself has not moved in time; only its frame number and
    // rate are new.
    set_item(row, st.drift,
             drift.translate(get(row, st.drift), pykit::to_fraction(mpq_class(0)),
                             item(row, st.offset_frames), decimal_fraction(fps), false));
    set_item(snapshot, st.document_fps, fps_map(fps));
}

// Builds the copy in two stages: values that can be worked out from `r` go into `ids` before the
// copy, and the snapshot and drift record are adjusted on the copy afterwards. `ids` is written
// to, so each call needs a dict of its own.
nb::object kept_result(nb::handle self, nb::handle r, const Carry& carry, nb::handle ids, Drift& drift,
                       std::optional<bool> trusted) {
    const State& st = state();
    // Frames are touched only when the base is known or suspected to have changed, the new rate is
    // usable and the row's seconds can be relied on. The merge passes `trusted` in ready-made;
    // otherwise trusted_seconds runs, and only once the other conditions hold.
    const bool changing = (!carry.old_fps.is_none() || carry.reframe_unknown) && carry.fps_usable &&
                          (trusted ? *trusted : trusted_seconds(r));
    nb::object snapshot = attr(r, st.auto_placement_snapshot);
    nb::object snapshot_base = snapshot_frame_rate(self, snapshot);
    if (changing) {
        nb::object offset = frame_from_seconds(self, attr(r, st.offset_seconds), carry.fps);
        set_item(ids, st.offset_frames, offset);
        // Each frame field takes the most exact source it has: the snapshot for the automatic
        // offset and a clockmark equal to it, the new offset for a value equal to the old one, and
        // rescaling for the rest.
        for (nb::handle name : {st.auto_offset_frames, st.manual_override_frames, st.clockmark_offset_frames,
                                st.post_sync_shift_frames}) {
            nb::object value = attr(r, name);
            if (value.is_none()) continue;
            const bool is_auto = name.ptr() == st.auto_offset_frames.ptr();
            const bool is_clockmark = name.ptr() == st.clockmark_offset_frames.ptr();
            const bool is_manual = name.ptr() == st.manual_override_frames.ptr();
            if (!snapshot.is_none() &&
                (is_auto || (is_clockmark &&
                             pykit::holds(value, item(item(snapshot, st.row), st.offset_frames), Py_EQ)))) {
                nb::object row = item(snapshot, st.row);
                // A snapshot already on the new rate holds the right frame number; otherwise the
                // number is derived again from the snapshot's seconds.
                if (pykit::holds(snapshot_base, carry.fps, Py_EQ))
                    set_item(ids, name, item(row, st.offset_frames));
                else
                    set_item(ids, name, frame_from_seconds(self, item(row, st.offset_seconds), carry.fps));
            } else if ((is_manual || is_clockmark) && pykit::holds(value, attr(r, st.offset_frames), Py_EQ)) {
                // Reusing the very same object keeps fields that were equal before equal now.
                // Rescaling apart could round them differently, and witness_seconds relies on the
                // manual override matching the offset.
                set_item(ids, name, offset);
            } else if (!carry.old_fps.is_none()) {
                // With an unknown old rate there is no ratio to rescale by, so such a value is
                // carried over unchanged.
                set_item(ids, name, rescale_frame(self, value, carry.old_fps, carry.fps));
            }
        }
    }
    nb::object current = deep_copy(r, ids);
    nb::object copied = attr(current, st.auto_placement_snapshot);
    // The snapshot is reframed on the copy, not on `r`. The automatic offset is then taken from
    // it, which also fills the field when it was None in `r` and the loop above skipped it.
    if (!copied.is_none() && changing && pykit::holds(snapshot_base, carry.fps, Py_NE)) {
        reframe_snapshot(self, copied, carry.fps, drift);
        set_attr(current, st.auto_offset_frames, item(item(copied, st.row), st.offset_frames));
    }
    // With a known old rate the record is always translated. When the old rate is unknown, an
    // unchanged frame number is taken as no change and the record stays as it was.
    if (changing && (!carry.old_fps.is_none() ||
                     pykit::holds(attr(current, st.offset_frames), attr(r, st.offset_frames), Py_NE))) {
        nb::object record = attr(current, st.drift);
        if (!record.is_none())
            set_attr(current, st.drift,
                     drift.translate(record, pykit::to_fraction(mpq_class(0)),
                                     attr(current, st.offset_frames), decimal_fraction(carry.fps), false));
    }
    // `ids` can give the copy another device or clip id, as merge_smart does with those of the new
    // run. A drift record measured under the old identity is then marked stale, after any
    // translation above.
    if (pykit::holds(attr(current, st.device_id), attr(r, st.device_id), Py_NE) ||
        pykit::holds(attr(current, st.clip_id), attr(r, st.clip_id), Py_NE))
        set_attr(current, st.drift, drift.stale(attr(current, st.drift), st.identity_unresolved));
    return current;
}

// Finds where the automatic placement lay, looking past a manual override. Without an override the
// stored seconds are that placement; with one, a snapshot of version 1 is preferred, then the
// automatic frame number divided by the previous rate. None makes merge_smart skip the pair as a
// witness.
nb::object witness_seconds(nb::handle row, nb::handle previous_fps,
                           const std::optional<mpq_class>& previous) {
    const State& st = state();
    nb::object manual = attr(row, st.manual_override_frames);
    if (manual.is_none()) return attr(row, st.offset_seconds);
    nb::object snapshot = attr(row, st.auto_placement_snapshot);
    if (!snapshot.is_none() && pykit::holds(snapshot.attr("get")(st.version), st.one, Py_EQ))
        return item(item(snapshot, st.row), st.offset_seconds);
    nb::object automatic = attr(row, st.auto_offset_frames);
    // Frames are used only while the override still equals the current offset. Frame 0 is 0.0 s at
    // any rate, so it needs no previous rate; 50 frames at 25 fps give 2.0 s.
    if (pykit::holds(manual, attr(row, st.offset_frames), Py_EQ) && !automatic.is_none()) {
        if (pykit::holds(automatic, st.zero, Py_EQ)) return nb::float_(0.0);
        if (!previous_fps.is_none()) {
            if (previous && *previous != 0)
                return nb::float_(pykit::to_double(mpq_class(exact_value(automatic) / *previous)));
            // Reached when the rate has no exact form here or is zero, leaving the division and
            // any error it raises to Python.
            nb::object quotient =
                checked(PyNumber_TrueDivide(state().fraction(automatic).ptr(), previous_fps.ptr()));
            return nb::float_(pykit::as_double(quotient));
        }
    }
    return nb::none();
}

// Works on a copy, so the given row keeps its position. merge_smart applies this to new results
// and keep_without_run to previous ones, whenever their key is blocked.
nb::object unresolved(nb::handle row, Drift& drift) {
    const State& st = state();
    nb::object stale = drift.stale(attr(row, st.drift), st.identity_unresolved);
    nb::dict update;
    update[st.status] = st.parked;
    update[st.offset_frames] = st.zero;
    update[st.offset_seconds] = st.zero;
    update[st.manual_override_frames] = nb::none();
    update[st.auto_offset_frames] = nb::none();
    update[st.auto_placement_snapshot] = nb::none();
    update[st.post_sync_shift_frames] = nb::none();
    update[st.drift] = stale;
    return deep_copy(row, update);
}

namespace {

// _kept_result(r, *, fps, old_fps, reframe_unknown=False, **ids), bound by hand: nanobind
// has no keyword-only parameters beside **kwargs.
nb::object kept_result_call(nb::handle self, nb::args args, nb::kwargs kwargs) {
    if (nb::len(args) != 1) {
        PyErr_Format(PyExc_TypeError, "_kept_result() takes 1 positional argument but %zd were given",
                     static_cast<Py_ssize_t>(nb::len(args)));
        throw nb::python_error();
    }
    // The copy lets `take` remove the named options; what remains are the field values for the
    // result, and kept_result adds its own to them.
    nb::dict ids = nb::borrow<nb::dict>(checked(PyDict_Copy(kwargs.ptr())));
    // Returns an invalid object for a missing argument, which differs from a Python None:
    // old_fps=None is a legal value, while leaving old_fps out is an error.
    auto take = [&](const char* name) -> nb::object {
        nb::str key(name);
        PyObject* v = PyDict_GetItemWithError(ids.ptr(), key.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            return nb::object();
        }
        // The lookup returned a borrowed pointer, so a reference must be taken before the dict
        // entry is deleted, or the value could be freed.
        nb::object out = nb::borrow(v);
        if (PyDict_DelItem(ids.ptr(), key.ptr()) < 0) throw nb::python_error();
        return out;
    };
    nb::object fps = take("fps"), old_fps = take("old_fps"), reframe_unknown = take("reframe_unknown");
    if (!fps.is_valid() || !old_fps.is_valid()) {
        const bool both = !fps.is_valid() && !old_fps.is_valid();
        // The text for two missing arguments has no placeholder, so the name passed after it is
        // simply not used.
        PyErr_Format(PyExc_TypeError,
                     both ? "_kept_result() missing 2 required keyword-only arguments: 'fps' and 'old_fps'"
                          : "_kept_result() missing 1 required keyword-only argument: '%s'",
                     fps.is_valid() ? "old_fps" : "fps");
        throw nb::python_error();
    }
    Carry carry;
    carry.fps = fps;
    carry.old_fps = old_fps;
    carry.reframe_unknown = reframe_unknown.is_valid() && pykit::truthy(reframe_unknown);
    carry.fps_usable = false;
    // The rate is looked up only when there is an old rate or the reframe is unknown: a rate
    // that cannot be read matters to `changing` only then.
    if (!carry.old_fps.is_none() || carry.reframe_unknown)
        carry.fps_usable = rate_or_none(self, fps).exact.has_value();
    Drift drift;
    // `trusted` is left out here, so kept_result judges the row's seconds itself.
    return kept_result(self, args[0], carry, ids, drift);
}

}  // namespace

// The lambdas capture the module as a plain handle, which owns no reference; they need it for
// looking up module globals at call time.
void add_kept_functions(nb::module_& m) {
    nb::handle self = m;
    m.def(
        "is_firm", [self](nb::handle r) { return is_firm(self, r); }, "r"_a.none(),
        nb::sig("def is_firm(r: vontra_ko.config.CorvaneResult) -> bool"),
        "Whether a placement is firm: a firm status, or \"timestamp_positioned\" with placed_by set.\n\n"
        "Raises AttributeError when a result is not a result record.");
    m.def(
        "_unresolved",
        [](nb::handle row) {
            Drift drift;
            return unresolved(row, drift);
        },
        "row"_a.none(),
        nb::sig("def _unresolved(row: vontra_ko.config.CorvaneResult) -> vontra_ko.config.CorvaneResult"),
        "The parked copy of a result without any position, its drift record marked stale with\n"
        "\"identity_unresolved\".");
    m.def(
        "_snapshot_frame_rate", [self](nb::handle snapshot) { return snapshot_frame_rate(self, snapshot); },
        "snapshot"_a.none(),
        nb::sig(
            "def _snapshot_frame_rate(snapshot: dict[str, typing.Any] | None) -> fractions.Fraction | None"),
        "The frame rate a placement snapshot's frames count on, or None without a snapshot.");
    m.def(
        "_reframe_snapshot",
        [self](nb::handle snapshot, nb::handle fps) {
            Drift drift;
            reframe_snapshot(self, snapshot, fps, drift);
        },
        "snapshot"_a.none(), "fps"_a.none(),
        nb::sig(
            "def _reframe_snapshot(snapshot: dict[str, typing.Any] | None, fps: float | fractions.Fraction) "
            "-> None"),
        "Re-expresses a placement snapshot on the frame rate `fps`, in place: offset recomputed from\n"
        "its seconds, other frames rescaled, drift record translated, document_fps rewritten.");
    m.def(
        "_kept_result",
        [self](nb::args args, nb::kwargs kwargs) { return kept_result_call(self, args, kwargs); },
        nb::sig("def _kept_result(r: vontra_ko.config.CorvaneResult, *, fps: float | fractions.Fraction, "
                "old_fps: fractions.Fraction | None, reframe_unknown: bool = False, **ids: object) "
                "-> vontra_ko.config.CorvaneResult"),
        "The carried copy of a previous result with the values of `ids` set: frame fields re-derived\n"
        "or rescaled for `fps` when the frame base changed, snapshot and drift record following.");
    m.def(
        "_witness_seconds",
        [](nb::handle row, nb::handle previous_fps) {
            std::optional<mpq_class> previous;
            // Only a Fraction or an int has its exact value taken here. For another type
            // `previous` stays empty and witness_seconds divides through Python; for None it has
            // no rate to divide by.
            if (nb::isinstance(previous_fps, state().fraction) || PyLong_Check(previous_fps.ptr()))
                previous = pykit::to_mpq(previous_fps);
            return witness_seconds(row, previous_fps, previous);
        },
        "row"_a.none(), "previous_fps"_a.none(),
        nb::sig("def _witness_seconds(row: vontra_ko.config.CorvaneResult, "
                "previous_fps: fractions.Fraction | None) -> float | None"),
        "The seconds of a previous result's automatic placement, set aside a manual override; None\n"
        "when they are not known.");
}

}  // namespace keenalign_py
