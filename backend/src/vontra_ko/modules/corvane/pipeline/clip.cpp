// The per-clip work of the run against a master: one clip measured against the master's
// analysis and settled into one result record, and the placement of a clip without audio
// by its recording clock. Both run on the workers of the run's pool.
#include <nanobind/nanobind.h>

#include "binding.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/log.h"
#include "pykit/pyops.h"
#include "pykit/types.h"
#include "pykit/words.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace pipeline_py {

namespace {

using pykit::checked;
using pykit::compare;
using pykit::truthy;

// The type check comes first, so None or another non-string object simply compares unequal. `text`
// has to be plain ASCII, as the comparison function requires.
bool is_text(nb::handle v, const char* text) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
}

// The bare class name without its module, so a ValueError is reported as "ValueError".
nb::object type_name(const nb::python_error& e) {
    return e.type().attr("__name__");
}

// ---- a clip without audio -------------------------------------------------------------------------

nb::object position_no_audio_clip(nb::handle self, nb::handle clip, nb::handle master_path,
                                  nb::handle master_duration_sec, nb::handle chronology_mode, nb::handle frame_rate) {
    // Errors from the calls below are not caught here. When this runs on behalf of `synchronise`,
    // they reach the handler in `process_clip_sync` and become a failed record.
    nb::object clip_path = clip.attr("clip_path"), device_id = clip.attr("device_id"),
               clip_name = clip.attr("clip_name");
    // May be None. The window test below then counts the length as zero, while the record still
    // carries the None itself.
    nb::object duration = probe_duration(self, clip_path);
    MasterStart start = master_start(master_path, master_duration_sec);
    // Called even when a creation time exists, but its expected start is used only when that
    // creation time is None.
    nb::object chrono = call(
        pykit::module_global(self, "build_chronology"), {},
        {{"clip_path", clip_path}, {"master_start", start.local}, {"mode", nb::borrow(chronology_mode)}});
    nb::object ct = pykit::module_global(self, "probe_creation_time")(clip_path);
    // The creation time against the same instant the date-time was made from, never a
    // round trip through the naive local date (which a DST fold would shift).
    nb::object expected = ct.is_none() ? nb::object(chrono.attr("expected_start_sec")) : pykit::sub(ct, start.instant);

    // Stays false when there is no expected start at all, which leads to the same failed record as
    // a start outside the window; only the logged reason differs.
    bool placed = false;
    if (!expected.is_none()) {
        nb::object length = truthy(duration) ? duration : nb::object(nb::float_(0.0));
        // The lower bound is the clip's length plus an hour before the master's start, the upper
        // bound twice the master's length plus an hour. For a 600 s clip and a 3600 s master, the
        // accepted range is -4200 to 10800, both ends included.
        nb::object lower = checked(PyNumber_Negative(pykit::add(length, nb::float_(3600.0)).ptr()));
        nb::object upper = pykit::add(pykit::mul(master_duration_sec, nb::float_(2.0)), nb::float_(3600.0));
        placed = compare(lower, expected, Py_LE) && compare(expected, upper, Py_LE);
    }
    // Serves both as the zero that the expected start is compared with and as the offset of a clip
    // that is not placed.
    nb::object offset = nb::float_(0.0);
    if (placed) {
        // A plausible start before the master is clamped to zero, but the record keeps the
        // unclamped value as its expected start. With an expected start of -120, the clip goes to
        // offset 0.0 and the record still shows -120.
        if (compare(expected, offset, Py_GT)) offset = expected;
        pykit::emit(self, "info", "corvane.pipeline.clip_no_audio",
                    {{"clip_path", text(clip_path)},
                     {"device_id", device_id},
                     {pykit::fields::offset_seconds, round_to(offset, 3)},
                     {"positioned_by", nb::str(ct.is_none() ? "mtime" : "creation_time")}});
    } else {
        // The implied offset is logged here because the record's own offset stays at 0.0 for a
        // clip that could not be placed.
        pykit::emit(self, "warning", "corvane.pipeline.clip_no_audio_unplaceable",
                    {{"clip_path", text(clip_path)},
                     {"device_id", device_id},
                     {"implied_offset_seconds", expected.is_none() ? nb::none() : round_to(expected, 1)},
                     {"master_duration_sec", round_to(master_duration_sec, 1)},
                     {"reason", nb::str(expected.is_none() ? "no_creation_time" : "implausible_clock_reference")}});
    }
    // The frame number follows Python's rounding, halves to even: an offset of 12.5 s at 25 frames
    // per second is 312.5 and becomes frame 312. The score is 0.0 because no audio was measured.
    return call(pykit::module_global(self, "CorvaneResult"), {},
                {{"clip_id", clip_key(device_id, clip_name)},
                 {"device_id", device_id},
                 {"clip_name", clip_name},
                 {pykit::fields::offset_frames,
                  placed ? round_int(pykit::mul(offset, frame_rate)) : nb::object(nb::int_(0))},
                 {pykit::fields::offset_seconds, offset},
                 {pykit::fields::standard_score, 0.0},
                 {pykit::fields::confidence_bucket, placed ? "low" : "failed"},
                 {"status", placed ? pykit::words::timestamp_positioned : "failed"},
                 {pykit::fields::chronology_expected_sec, expected},
                 {pykit::fields::chronology_agrees, nb::none()},
                 {pykit::fields::manual_override_frames, nb::none()},
                 {pykit::fields::duration_seconds, duration}});
}

// ---- one clip against the master ------------------------------------------------------------------

struct Clip {
    // Owning references, so the arguments stay alive for the whole run of the clip. `add_clip`
    // fills this struct by position, so the order of the fields must match the initialiser there.
    nb::object master_path, clip, master_duration, mode, coarse, fine, frame_rate, project_path;
    // When set, the two checks that weigh the measurement against the chronology, steps 9 and 11,
    // are skipped; the usability and consistency checks still run.
    bool unreliable = false;
};

// Bucket and status are first decided in step 8, and the later steps may only overwrite them in
// the order written here. An error at any point leaves through the exception, without a partial
// record.
nb::object synchronise(nb::handle self, const Clip& c) {
    nb::object clip_path = c.clip.attr("clip_path");
    nb::object device_id = c.clip.attr("device_id"), clip_name = c.clip.attr("clip_name");

    // 1-2. The audio input, and the clock placement of a clip without an audio stream. The
    // service layer refuses a file without audio as an unknown input: such a clip still
    // gets its clock placement, any other refusal fails the clip.
    try {
        // The return value is dropped; the call matters only for whether it raises.
        call(audio_input("resolve_audio_input"), {clip_path}, {{"project_path", c.project_path}});
    } catch (nb::python_error& e) {
        // The exception class is looked up only once an error has occurred. An error of any other
        // class is rethrown unchanged.
        if (!e.matches(audio_input("AudioInputUnknown"))) throw;
        // An unknown input that does have an audio stream was refused for some other reason, so
        // the clock placement must not hide that refusal.
        if (truthy(pykit::module_global(self, "_clip_has_audio_stream")(clip_path))) throw;
        return pykit::module_global(self, "_position_no_audio_clip")(c.clip, c.master_path, c.master_duration,
                                                                     c.mode, c.frame_rate);
    }
    // An input that was accepted may still lack an audio stream, so the test is needed on this
    // path too, before the offset search.
    if (!truthy(pykit::module_global(self, "_clip_has_audio_stream")(clip_path)))
        return pykit::module_global(self, "_position_no_audio_clip")(c.clip, c.master_path, c.master_duration,
                                                                     c.mode, c.frame_rate);

    // 3-4. Duration and the offset search.
    nb::object duration = probe_duration(self, clip_path);
    // The expected start given to the search is the one stored on the clip, not the prior that is
    // computed from the chronology further down.
    nb::object res = call(pykit::module_global(self, "run_scalestack"), {c.master_path, clip_path},
                          {{"expected_start_sec", c.clip.attr("expected_start_sec")},
                           {"clip_duration_sec", duration},
                           {"master_mfcc_coarse", c.coarse},
                           {"master_mfcc_fine", c.fine}});
    nb::object offset = res.attr("offset_sec"), score = res.attr(pykit::fields::standard_score);

    // 5-7. The chronology prior and whether the measurement agrees with it.
    MasterStart start = master_start(c.master_path, c.master_duration);
    nb::object chrono = call(pykit::module_global(self, "build_chronology"), {},
                             {{"clip_path", clip_path}, {"master_start", start.local}, {"mode", c.mode}});
    // None means there is no prior. Agreement then stays None, a third state apart from true and
    // false, and step 9 reacts only to an actual False.
    nb::object prior = chrono.attr("expected_start_sec");
    nb::object confidence = chrono.attr("chronology_confidence");
    nb::object agrees = nb::none();
    if (!prior.is_none()) {
        // The distance counts in both directions, and a gap equal to the tolerance still agrees.
        // An offset of 10.0 against a prior of 12.5 gives a gap of 2.5.
        nb::object gap = checked(PyNumber_Absolute(pykit::sub(offset, prior).ptr()));
        agrees = nb::bool_(compare(gap, pykit::module_global(self, "CHRONOLOGY_AGREE_TOLERANCE_SEC"), Py_LE));
    }

    // 8. Bucket and status.
    nb::object decided = call(pykit::module_global(self, "decide_status"), {},
                              {{"score", score},
                               {pykit::fields::chronology_agrees, agrees},
                               {"chronology_confidence", confidence}});
    // Both are rebound by the checks that follow, so the record shows the last verdict rather than
    // necessarily this one.
    auto [bucket, status] = pykit::unpack<2>(decided);

    // 9. The audio consensus against a confident prior that puts the clip outside the master.
    if (!c.unreliable && is_text(nb::getattr(res, "consensus_quality"), "consensus") && !prior.is_none() &&
        is_text(confidence, "high") && agrees.is(Py_False) && !is_text(bucket, "failed")) {
        // An unknown duration counts as zero, so then any prior before the master's start lies
        // outside.
        nb::object length = truthy(duration) ? duration : nb::object(nb::float_(0.0));
        nb::object before = checked(PyNumber_Negative(length.ptr()));
        // Both comparisons are strict. For a 600 s clip and a 3600 s master, a prior of 3601 or
        // -601 is outside, while 3600 or -600 is not.
        if (compare(prior, c.master_duration, Py_GT) || compare(prior, before, Py_LT)) {
            // The clip goes to review with its measured offset: step 10 takes the prior only for
            // the timestamp status, which this assignment replaces.
            bucket = nb::str("low");
            status = nb::str(pykit::words::pending_review);
        }
    }

    // 10. A clip placed by its timestamp starts at the prior.
    nb::object final_offset =
        is_text(status, pykit::words::timestamp_positioned) && !prior.is_none() ? prior : offset;

    // 11-12. The out-of-set test and the usable overlap.
    if (!c.unreliable && truthy(call(pykit::module_global(self, "is_out_of_set_false_positive"), {},
                                     {{"score", score},
                                      {"bucket", bucket},
                                      {pykit::fields::chronology_agrees, agrees},
                                      {"chronology_confidence", confidence},
                                      {"offset_sec", final_offset},
                                      {"clip_duration_sec", duration},
                                      {"master_duration_sec", c.master_duration}}))) {
        bucket = nb::str("failed");
        status = nb::str("failed");
    }
    // Judges the final offset, which may be the prior, and runs even when the chronology is marked
    // unreliable.
    if (truthy(pykit::module_global(self, "classify_sync_usability")(final_offset, duration,
                                                                     c.master_duration))) {
        bucket = nb::str("failed");
        status = nb::str("failed");
    }

    // 13. Inconsistent audio parks the clip; it never lifts a failure.
    PyObject* raw = PyObject_GetAttrString(res.ptr(), "audio_consistent");
    // Only the False object itself counts as inconsistent; a missing attribute, None or another
    // falsy value does not.
    bool inconsistent = false;
    if (raw) {
        inconsistent = raw == Py_False;
        Py_DECREF(raw);
    } else {
        // Only a missing attribute is tolerated. The pending error must then be cleared, or it
        // would still be set during the Python calls that build the record.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    }
    // A failed clip keeps its bucket and status, yet the gate fields of the record below depend on
    // the flag alone and are filled in for it as well.
    if (inconsistent && !is_text(status, "failed")) {
        bucket = nb::str("low");
        status = nb::str(pykit::words::parked);
    }

    // 14. The record.
    return call(pykit::module_global(self, "CorvaneResult"), {},
                {{"clip_id", clip_key(device_id, clip_name)},
                 {"device_id", device_id},
                 {"clip_name", clip_name},
                 {pykit::fields::offset_frames, round_int(pykit::mul(final_offset, c.frame_rate))},
                 {pykit::fields::offset_seconds, final_offset},
                 {pykit::fields::standard_score, score},
                 {pykit::fields::confidence_bucket, bucket},
                 {"status", status},
                 {pykit::fields::chronology_expected_sec, prior},
                 {pykit::fields::chronology_agrees, agrees},
                 {pykit::fields::manual_override_frames, nb::none()},
                 {pykit::fields::duration_seconds, duration},
                 {pykit::fields::gate_reason, inconsistent ? state().inconsistent : nb::none()},
                 {pykit::fields::gate_status,
                  inconsistent ? nb::object(nb::str(pykit::words::pending_review)) : nb::none()}});
}

// Turns an ordinary Python error from `synchronise` into a failed record, so that the caller gets
// a result for this clip instead of an exception.
nb::object process_clip_sync(nb::handle self, const Clip& c) {
    try {
        return synchronise(self, c);
    } catch (nb::python_error& e) {
        // Errors that do not count as ordinary pass through and yield no record.
        if (!pykit::is_ordinary(e)) throw;
        // The attributes are read again because the locals of `synchronise` are gone. An error
        // raised inside this handler is not caught here and reaches the caller.
        nb::object clip_path = c.clip.attr("clip_path");
        pykit::emit(self, "error", "corvane.pipeline.clip_failed",
                    {{"clip_path", text(clip_path)}, {"error_class", type_name(e)}, {"error_msg", text(e.value())}});
        // The exception object is passed as `exc_info`, which lets the logger print its traceback
        // although the error is no longer the one being handled in Python.
        call(pykit::module_global(self, "logger").attr("error"),
             {nb::str("Corvane failed for %s"), clip_path}, {{"exc_info", nb::borrow(e.value())}});
        nb::object device_id = c.clip.attr("device_id"), clip_name = c.clip.attr("clip_name");
        // Duration, chronology and gate fields are left out, so they take whatever defaults the
        // result class gives them.
        return call(pykit::module_global(self, "CorvaneResult"), {},
                    {{"clip_id", clip_key(device_id, clip_name)},
                     {"device_id", device_id},
                     {"clip_name", clip_name},
                     {pykit::fields::offset_frames, 0},
                     {pykit::fields::offset_seconds, 0.0},
                     {pykit::fields::standard_score, 0.0},
                     {pykit::fields::confidence_bucket, "failed"},
                     {"status", "failed"}});
    }
}

}  // namespace

void add_clip(nb::module_& m) {
    // A borrowed handle that the lambdas below capture without owning the module, so they must not
    // be called after the module is gone.
    nb::handle self = m;
    m.def(
        "_position_no_audio_clip",
        [self](nb::handle clip, nb::handle master_path, nb::handle master_duration_sec, nb::handle chronology_mode,
               nb::handle frame_rate) {
            return position_no_audio_clip(self, clip, master_path, master_duration_sec, chronology_mode, frame_rate);
        },
        "clip"_a.none(), "master_path"_a.none(), "master_duration_sec"_a.none(), "chronology_mode"_a.none(),
        "frame_rate"_a.none(),
        nb::sig("def _position_no_audio_clip(clip: ClipTask, master_path: str | os.PathLike[str], "
                "master_duration_sec: float, chronology_mode: str, frame_rate: float) -> vontra_ko.config.CorvaneResult"),
        "Places a clip without audio by its creation time, else its file time, relative to the\n"
        "master's start; a position outside the plausible window fails the clip.");
    m.def(
        "_process_clip_sync",
        [self](nb::object master_path, nb::object clip, nb::object master_duration_sec, nb::object chronology_mode,
               nb::object coarse, nb::object fine, nb::object frame_rate, nb::handle unreliable,
               nb::object project_path) {
            // Converting the flag can itself raise. That happens before `process_clip_sync` is
            // entered, so such an error goes to the caller and not into a failed record.
            Clip c{std::move(master_path), std::move(clip), std::move(master_duration_sec), std::move(chronology_mode),
                   std::move(coarse), std::move(fine), std::move(frame_rate), std::move(project_path),
                   truthy(unreliable)};
            return process_clip_sync(self, c);
        },
        "master_path"_a.none(), "clip"_a.none(), "master_duration_sec"_a.none(), "chronology_mode"_a.none(),
        "master_mfcc_coarse"_a.none(), "master_mfcc_fine"_a.none(), "frame_rate"_a.none() = nb::float_(25.0),
        "chronology_set_unreliable"_a.none() = nb::bool_(false), "project_path"_a.none() = nb::none(),
        nb::sig("def _process_clip_sync(master_path: str | os.PathLike[str], clip: ClipTask, master_duration_sec: "
                "float, chronology_mode: str, master_mfcc_coarse: numpy.typing.NDArray[numpy.float32], "
                "master_mfcc_fine: numpy.typing.NDArray[numpy.float32], frame_rate: float = 25.0, "
                "chronology_set_unreliable: bool = False, project_path: str | os.PathLike[str] | None = None) "
                "-> vontra_ko.config.CorvaneResult"),
        "Synchronises one clip against the master's analysis and settles its result record; a\n"
        "clip that fails becomes a failed record, reported as a trace event and a log line.");
}

}  // namespace pipeline_py
