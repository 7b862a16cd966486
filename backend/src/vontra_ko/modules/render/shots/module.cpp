// vontra_ko.modules.render.shots: camera clips placed frame-exactly on the output frame grid.
//
// The mapped video span (which output frames show which source frames of one physical clip),
// the spans of a compiled drift plan, and the shot and gap records that the shot planners hand
// to rendering and export. Frame numbers are Python ints of any size and rates exact Fractions;
// frames that fit in 64 bits take the Python-free checks of shots_core. The drift-plan module
// is imported only when a plan is turned into spans.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "binding.h"
#include "core.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/records.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kDriftPlans = "vontra_ko.modules.corvane.creepchart";

// Shared texts, so that a span built from Python and one built from a plan segment are refused in
// the same words.
constexpr const char* kFramesNotIntegers = "Mapped frame indices must be integers";
constexpr const char* kInvalidRange = "Mapped span has an invalid frame range";
constexpr const char* kNotExact = "Mapped grids require exact rational values";
constexpr const char* kRateNotPositive = "Mapped frame rate must be positive";
constexpr const char* kNoIdentity = "Mapped spans require clip identity and plan hash";

}  // namespace

namespace shots_py {

// Usable only after the module's init has called make_state; the record and planner registration
// and the checks below read it.
State& state() {
    return pykit::state<State>();
}

void refuse(const char* text) {
    pykit::raise(PyExc_ValueError, text);
}

// The instance check can run Python code and fail; the pending Python error is then passed on
// rather than read as a plain no.
bool is_instance(nb::handle value, nb::handle type) {
    const int r = PyObject_IsInstance(value.ptr(), type.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The result is borrowed: it lives only as long as the caller's own reference, so a caller that
// returns it to Python must take a new one.
nb::handle frame_integer(nb::handle value) {
    if (!pykit::is_int_not_bool(value)) refuse(kFramesNotIntegers);
    return value;
}

nb::object exact_fraction(nb::handle value) {
    // Bools go first because bool is a subclass of int: True would otherwise pass the integer test
    // below and become Fraction(1, 1).
    if (pykit::is_bool(value)) refuse(kNotExact);
    // A value whose type is exactly Fraction is handed back as the same object. A subclass fails
    // this test and is rebuilt below, so what gets stored is a plain Fraction.
    if (Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(state().fraction.ptr()))
        return nb::borrow(value);
    if (PyLong_Check(value.ptr()) || is_instance(value, state().fraction)) return state().fraction(value);
    refuse(kNotExact);
}

}  // namespace shots_py

namespace {

using namespace shots_py;

// A non-empty text; anything else (None, a number, an empty text) is a missing identity.
void require_identity(nb::handle value) {
    // The type test has to come first, as the length macro may only be applied to a str.
    if (!PyUnicode_Check(value.ptr()) || PyUnicode_GET_LENGTH(value.ptr()) == 0) refuse(kNoIdentity);
}

// The fields a span checks after its frames, normalised: rate, origin, path and identities.
struct SpanGrid {
    // Each member owns its reference, so one checked grid can be handed to many spans.
    nb::object rate, origin, path, name, identity, plan_hash;
};

// The order of the checks decides which error a value with several faults raises: rate, origin,
// path, then the three texts. The range of the frames is checked by the callers before this runs.
SpanGrid span_grid(nb::handle rate, nb::handle origin, nb::handle clip_path, nb::handle clip_name,
                   nb::handle source_identity, nb::handle plan_hash) {
    SpanGrid g;
    g.rate = exact_fraction(rate);
    // The comparison needs the exact Fraction made just above. A rate of exactly 0 is refused too.
    if (pykit::compare(g.rate, state().zero, Py_LE)) refuse(kRateNotPositive);
    g.origin = exact_fraction(origin);
    g.path = state().path(clip_path);  // a wrong kind raises the path type's own TypeError
    for (nb::handle text : {clip_name, source_identity, plan_hash}) require_identity(text);
    g.name = nb::borrow(clip_name);
    g.identity = nb::borrow(source_identity);
    g.plan_hash = nb::borrow(plan_hash);
    return g;
}

// out_f1 > out_f0 and source_in_frame >= 0, on ints of any size.
void check_span_range(nb::handle f0, nb::handle f1, nb::handle source) {
    // Frames [10, 10) are empty and refused, while [10, 11) with source frame 0 is the smallest
    // range that passes.
    if (pykit::compare(f1, f0, Py_LE) || pykit::compare(source, state().zero, Py_LT)) refuse(kInvalidRange);
}

// MappedVideoSpan.__post_init__: the construction checks, in order, storing the normalised
// rate, origin and path.
void mapped_span_init(nb::handle self) {
    nb::object f0 = self.attr("out_f0"), f1 = self.attr("out_f1"), source = self.attr("source_in_frame");
    // The types are settled before the range is compared: a float frame would compare without
    // complaint, and a str would raise TypeError instead of the ValueError promised here.
    for (nb::handle frame : {f0, f1, source}) frame_integer(frame);
    check_span_range(f0, f1, source);
    const SpanGrid g =
        span_grid(self.attr("frame_rate"), self.attr("origin_sync"), self.attr("clip_path"),
                  self.attr("clip_name"), self.attr("source_identity"), self.attr("plan_hash"));
    // The record is frozen, so the normalised values go in through set_field instead of ordinary
    // attribute assignment. The name, identity and hash are only checked, never changed, and need
    // no writing back.
    pykit::set_field(self, "frame_rate", g.rate);
    pykit::set_field(self, "origin_sync", g.origin);
    pykit::set_field(self, "clip_path", g.path);
}

// ---- spans of a drift plan ----------------------------------------------------------------

nb::object spans_from_drift_plan(nb::handle plan, nb::handle clip) {
    // Imported on each call, which after the first is a lookup among the loaded modules. Both
    // types are fetched before the plan is looked at, since the instance checks need them.
    nb::object plans = pykit::checked(PyImport_ImportModule(kDriftPlans));
    nb::object drift_plan = plans.attr("DriftPlan"), drift_segment = plans.attr("DriftSegment");
    if (!is_instance(plan, drift_plan)) refuse("A compiled DriftPlan is required");
    nb::object grid = plan.attr("grid");
    // Equal output and source rates make one output frame advance exactly one source frame. The
    // segment checks below depend on that: they take the source length of a segment to be its
    // output length.
    if (!pykit::truthy(grid.attr("rates_authoritative")) || !pykit::truthy(grid.attr("source_cfr")) ||
        pykit::compare(grid.attr("source_pts_origin"), state().zero, Py_NE) ||
        pykit::compare(grid.attr("output_rate"), grid.attr("source_rate"), Py_NE))
        refuse("Mapped source grid is unsupported");
    nb::object count = grid.attr("source_frame_count");
    // None when the count is not an exact int of 64 bits; every segment then goes through Python
    // arithmetic.
    const std::optional<std::int64_t> count64 = small_int(count);

    std::vector<nb::object> spans;
    std::optional<SpanGrid> shared;  // the same for every span; checked where the first span checks it
    // The end of the segment before, kept both as the Python object and as a 64-bit value. The
    // object tells whether there was a previous segment at all; the 64-bit value may be none even
    // when there was.
    nb::object previous_end;
    std::optional<std::int64_t> previous64;
    nb::object items = pykit::checked(PyObject_GetIter(plan.attr("segments").ptr()));
    // PyIter_Next gives null both at the end and on an error, so the error state is looked at
    // after the loop. Each item is a new reference, which steal takes over.
    while (PyObject* raw = PyIter_Next(items.ptr())) {
        nb::object segment = nb::steal(raw);
        if (!is_instance(segment, drift_segment)) refuse("Invalid compiled drift segment");
        nb::object start = segment.attr("out_frame_start"), end = segment.attr("out_frame_end");
        nb::object source = segment.attr("source_in_frame");
        const auto s = small_int(start), e = small_int(end), src = small_int(source);
        // A previous end that did not fit in 64 bits must force the Python path: check_segment
        // reads a missing previous end as the first segment and would skip the overlap test.
        const bool fast = s && e && src && count64 && (!previous_end.is_valid() || previous64);
        shots::SegmentFault fault = shots::SegmentFault::none;
        if (fast) {
            // With a previous end of 100, a segment [100, 150) from source frame 40 ends at source
            // frame 90. It passes with a source of 90 frames and exceeds one of 89.
            fault = shots::check_segment(previous64, *s, *e, *src, *count64);
        } else if (previous_end.is_valid() && pykit::compare(start, previous_end, Py_LT)) {
            fault = shots::SegmentFault::overlaps_previous;
        } else {
            // The same two tests in the same order as check_segment, with Python's operators, so
            // ints of any size compare exactly.
            nb::object length = pykit::checked(PyNumber_Subtract(end.ptr(), start.ptr()));
            nb::object source_end = pykit::checked(PyNumber_Add(source.ptr(), length.ptr()));
            if (pykit::compare(source_end, count, Py_GT)) fault = shots::SegmentFault::exceeds_source;
        }
        // Faults of order and source length are reported before the kind and range of the frames,
        // so a segment with both kinds of fault raises one of these two.
        if (fault == shots::SegmentFault::overlaps_previous)
            refuse("Mapped segments must be ordered without overlaps");
        if (fault == shots::SegmentFault::exceeds_source)
            refuse("Mapped segment exceeds physical source frames");

        // Frames on the fast path are exact ints already. A bool takes the Python path, where True
        // counts as 1 in the arithmetic, and is refused only here.
        for (nb::handle frame : {start, end, source}) frame_integer(frame);
        if (!fast)
            check_span_range(start, end, source);
        else if (!shots::valid_span_range(*s, *e, *src))
            refuse(kInvalidRange);
        // Filled at the first segment, after its frames have passed, and reused for the rest. A
        // plan without segments therefore never reads the clip or checks the rate, and yields an
        // empty tuple.
        if (!shared)
            shared = span_grid(grid.attr("output_rate"), grid.attr("origin_sync"), clip.attr("file_path"),
                               clip.attr("name"), plan.attr("source_identity"), plan.attr("plan_hash"));
        // The span's own checks have run above, on these very values.
        spans.push_back(pykit::fill_record(state().mapped_span, state().span_names,
                                           {start, end, source, shared->rate, shared->origin, shared->path,
                                            shared->name, shared->identity, shared->plan_hash}));
        // Both forms of the end move on together; if one lagged behind, the next overlap test
        // would compare against the wrong segment.
        previous_end = end;
        previous64 = e;
    }
    // Tells an iterator that failed midway from one that ran out, so that a partial list of spans
    // is never returned.
    if (PyErr_Occurred()) throw nb::python_error();

    nb::object out = pykit::checked(PyTuple_New(static_cast<Py_ssize_t>(spans.size())));
    // PyTuple_SET_ITEM takes over the reference, hence the release: the vector must not drop it
    // again when it is destroyed.
    for (std::size_t i = 0; i < spans.size(); ++i)
        PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), spans[i].release().ptr());
    return out;
}

// ---- records ------------------------------------------------------------------------------

nb::object zoom_percent(nb::handle self) {
    // Percentages given at construction win, because going through the factor can shift the last
    // bit: 0.07 * 100 is 7.000000000000001 in doubles, not 7.
    nb::object given = self.attr("_zoom_percent");
    if (!given.is_none()) return given;
    nb::object a = pykit::checked(PyNumber_Multiply(self.attr("zoom_a").ptr(), state().hundred.ptr()));
    nb::object b = pykit::checked(PyNumber_Multiply(self.attr("zoom_b").ptr(), state().hundred.ptr()));
    return nb::make_tuple(a, b);
}

// Registers the three record types and keeps each in the state, from where records are filled
// without running their constructors. A field added, removed or moved here needs the same change
// in the matching name list built at import.
void add_records(nb::module_& m) {
    State& st = state();
    pykit::Record span(
        m, "MappedVideoSpan",
        "One stretch of a physical clip on the output frame grid.\n"
        "\n"
        "Output frames [out_f0, out_f1) of the grid at frame_rate from origin_sync show the clip's\n"
        "frames from source_in_frame on; plan_hash names the plan it was mapped by. Construction raises\n"
        "ValueError for frames that are not ints, an empty range, a rate or origin that is not exact, a\n"
        "rate not above 0, or a missing name, identity or hash, and TypeError for a path of another kind.");
    // The post-init hook covers spans constructed from Python. spans_from_drift_plan bypasses it
    // and must run equivalent checks itself, so a rule added to one belongs in the other.
    span.field("out_f0", "int")
        .field("out_f1", "int")
        .field("source_in_frame", "int")
        .field("frame_rate", "fractions.Fraction")
        .field("origin_sync", "fractions.Fraction")
        .field("clip_path", "pathlib.Path")
        .field("clip_name", "str")
        .field("source_identity", "str")
        .field("plan_hash", "str")
        .post_init([](nb::handle self) { mapped_span_init(self); });
    st.mapped_span = span.make({.frozen = true});

    pykit::Record shot(
        m, "Shot",
        "One piece of a cut that one clip fills.\n"
        "\n"
        "Output frames [out_f0, out_f1) counted from the scope start, the clip position of the first\n"
        "frame in seconds, the rotation, the zoom ramp and the cut's reframe request.");
    const nb::object none = nb::none();
    // _zoom_percent stays out of repr and comparison: two shots that differ only in it are equal.
    // The source frame and plan hash do take part in comparison, and may be None.
    shot.field("device_id", "str")
        .field("clip_path", "pathlib.Path")
        .field("clip_name", "str")
        .field("rotation", "int")
        .field("out_f0", "int")
        .field("out_f1", "int")
        .field("src_start_s", "float")
        .field("zoom_a", "float")
        .field("zoom_b", "float")
        .field("_zoom_percent", "tuple[float, float] | None",
               {.default_value = none, .repr = false, .compare = false})
        .field("reframe", "vontra_ko.modules.cuts.reframe.Ask | None", {.default_value = none})
        .field("source_in_frame", "int | None", {.default_value = none})
        .field("plan_hash", "str | None", {.default_value = none})
        .property(
            "zoom_percent", [](nb::handle self) { return zoom_percent(self); },
            nb::sig("def zoom_percent(self) -> tuple[float, float]"),
            "The zoom percentages at the shot's two ends.\n"
            "\n"
            "As computed when given, else the zoom factors times 100.");
    st.shot = shot.make({.frozen = true});

    pykit::Record gap(m, "Gap",
                      "Output frames of a cut for which its device has no footage.\n"
                      "\n"
                      "Frames [out_f0, out_f1), counted from the scope start.");
    // A gap names only its device, with no clip or source frame, since nothing was found to show
    // there.
    gap.field("out_f0", "int").field("out_f1", "int").field("device_id", "str");
    st.gap = gap.make({.frozen = true});
}

}  // namespace

// Runs once at import. The state is made and filled first, then the records are registered into
// it, and the functions that depend on both are bound last.
NB_MODULE(shots, m) {
    m.doc() =
        "Camera clips placed frame-exactly on the output grid.\n"
        "\n"
        "Mapped video spans from compiled drift plans, and the shots and gaps that the shot planners\n"
        "lay over them for a cut sequence.";
    // Ask is the name that the annotation of Shot's reframe field refers to.
    pykit::bind_names(m, "vontra_ko.modules.cuts.reframe", {"Ask"});
    State& st = pykit::make_state<State>();
    st.fraction = pykit::import_attr("fractions", "Fraction");
    st.path = pykit::import_attr("pathlib", "Path");
    // A plain int serves for all the sign tests, since Python compares ints and Fractions exactly
    // with each other.
    st.zero = nb::int_(0);
    st.hundred = nb::int_(100);
    st.empty_tuple = pykit::checked(PyTuple_New(0));
    st.sorted = pykit::import_attr("builtins", "sorted");
    st.by_start = pykit::import_attr("operator", "attrgetter")("t_start_sec");
    st.none_text = nb::str("none");
    st.in_text = nb::str("in");
    // PyUnicode_InternFromString returns a new reference, which steal adopts without counting it
    // twice.
    const auto intern = [](std::vector<nb::object>& out, std::initializer_list<const char*> names) {
        for (const char* name : names) out.push_back(nb::steal(PyUnicode_InternFromString(name)));
    };
    // The order is binding: fill_record gets its values in a bare list, and spans_from_drift_plan
    // writes them in exactly this order. Swapping two names would put values into the wrong fields
    // without an error.
    intern(st.span_names, {"out_f0", "out_f1", "source_in_frame", "frame_rate", "origin_sync", "clip_path",
                           "clip_name", "source_identity", "plan_hash"});
    // Lists the fields with defaults as well, in the order in which the record declares them.
    intern(st.shot_names,
           {"device_id", "clip_path", "clip_name", "rotation", "out_f0", "out_f1", "src_start_s", "zoom_a",
            "zoom_b", "_zoom_percent", "reframe", "source_in_frame", "plan_hash"});
    intern(st.gap_names, {"out_f0", "out_f1", "device_id"});
    // Interned names let attribute lookups match by pointer in the usual case instead of comparing
    // characters.
    const auto name = [](const char* text) { return nb::steal(PyUnicode_InternFromString(text)); };
    st.n.t_start_sec = name("t_start_sec");
    st.n.device_id = name("device_id");
    st.n.zoom = name("zoom");
    st.n.dir = name("dir");
    st.n.amount = name("amount");
    st.n.name = name("name");
    st.n.file_path = name("file_path");
    st.n.ask = name("ask");
    st.n.clip_name = name("clip_name");
    st.n.clip_path = name("clip_path");
    st.n.plan_hash = name("plan_hash");
    st.n.origin_sync = name("origin_sync");
    st.n.frame_rate = name("frame_rate");
    st.n.out_f0 = name("out_f0");
    st.n.out_f1 = name("out_f1");
    st.n.source_in_frame = name("source_in_frame");

    // Has to follow make_state, as the finished types are stored in the state.
    add_records(m);

    // None is let through to the check, so that it gets the ValueError described below. The borrow
    // adds the reference that Python receives, because frame_integer returns only a handle.
    m.def(
        "_frame_integer", [](nb::handle value) { return nb::borrow(frame_integer(value)); }, "value"_a.none(),
        nb::sig("def _frame_integer(value: int) -> int"),
        "The very int given, as a frame index.\n"
        "\n"
        "Raises ValueError for a bool or any other value.");
    // No borrow is needed here: exact_fraction already returns an owning object, either the given
    // Fraction or a new one.
    m.def(
        "_exact_fraction", [](nb::handle value) { return exact_fraction(value); }, "value"_a.none(),
        nb::sig("def _exact_fraction(value: fractions.Fraction | int) -> fractions.Fraction"),
        "An int or a Fraction as a plain Fraction in lowest terms.\n"
        "\n"
        "Raises ValueError for floats, bools and anything else.");
    // Both arguments admit None: a None plan is then refused by the function's own type check. The
    // clip can be any object with file_path and name attributes, as it is never tested for a type.
    m.def(
        "spans_from_drift_plan",
        [](nb::handle plan, nb::handle clip) { return spans_from_drift_plan(plan, clip); }, "plan"_a.none(),
        "clip"_a.none(),
        nb::sig(
            "def spans_from_drift_plan(plan: vontra_ko.modules.corvane.creepchart.DriftPlan, clip: object) "
            "-> tuple[MappedVideoSpan, ...]"),
        "The mapped spans of a compiled drift plan, one per segment in order.\n"
        "\n"
        "Each span carries the grid's rate and origin, the clip descriptor's file_path and name, and the\n"
        "plan's source identity and hash. Raises ValueError for a value that is not a DriftPlan, a grid\n"
        "that is not constant-rate, authoritative, starting at 0 and at the output rate, a segment that\n"
        "is not one, overlaps the one before or reads past the source, and for the spans' own checks.");
    // Comes last, when the state, its interned names and the record types are all in place.
    add_planners(m);
}
