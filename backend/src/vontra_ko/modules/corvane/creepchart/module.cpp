// vontra_ko.modules.corvane.creepchart: a linear clock mapping and a frame grid compiled into
// a versioned, hashed drift plan of output-frame segments.
//
// The Python face of creepchart_core: exact-value conversions with the module's codes, the
// immutable records (validated in __post_init__), their payloads, the plan's content hash and
// the compiler. Every refusal is a CreepchartError whose message is its code.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core.h"
#include "pykit/bigint.h"
#include "pykit/capi.h"
#include "pykit/digest.h"
#include "pykit/errors.h"
#include "pykit/json.h"
#include "pykit/module.h"
#include "pykit/records.h"
#include "pykit/signature.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Objects made or looked up once at import.
struct State {
    // fail raises this class, so it has to be set before any check can refuse a value.
    nb::object error;     // CreepchartError
    nb::object fraction;  // fractions.Fraction
    // The record types as made by add_records. plan_canonical_text compares exact types with them
    // to choose how it writes a plan.
    nb::object sync_range, creepchart, frame_grid, drift_segment, drift_plan;
};
State& state() {
    return pykit::state<State>();
}

// The code becomes the exception's whole message. Because fail does not return, functions with a
// result can end on it without a return statement.
[[noreturn]] void fail(const char* code) {
    pykit::raise(state().error(nb::str(code)));
}

// Runs core work, turning its refusals into CreepchartError.
template <class Fn>
auto guarded(Fn&& fn) {
    // Other exceptions, such as a Python error raised inside fn, pass through unchanged. The GIL
    // must be held, since fail creates a Python object.
    try {
        return fn();
    } catch (const creepchart::Failure& f) {
        fail(f.what());
    }
}

// Subclasses of Fraction count as well. A negative result means the instance check itself raised,
// and that error is passed on.
bool is_fraction(nb::handle v) {
    const int r = PyObject_IsInstance(v.ptr(), state().fraction.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object int_of(const mpz_class& v) {
    return pykit::to_pyint(v);
}

nb::object fraction_of(const mpq_class& q) {
    return pykit::to_fraction(q);
}

// ---- exact values ---------------------------------------------------------------------------

mpq_class rational_q(nb::handle value, const char* code) {
    // bool is a subclass of int, so it has to be refused before the int test, or True would become
    // 1.
    if (pykit::is_bool(value)) fail(code);
    // An int becomes a rational with denominator 1. Floats match neither test, so 0.5 ends in fail
    // with the caller's code.
    if (PyLong_Check(value.ptr())) return mpq_class(pykit::to_mpz(value));
    if (is_fraction(value)) return pykit::to_mpq(value);
    fail(code);
}

// Checks the type alone and hands back the same borrowed object. Size and sign are left to
// safe_integer and the callers.
nb::handle integer(nb::handle value, const char* code) {
    if (pykit::is_bool(value) || !PyLong_Check(value.ptr())) fail(code);
    return value;
}

nb::handle safe_integer(nb::handle value) {
    bool unsafe;
    if (PyLong_Check(value.ptr())) {
        // Comparing magnitudes covers both signs at once; exactly plus or minus 2^53 - 1 passes.
        unsafe = mpz_cmpabs(pykit::to_mpz(value).get_mpz_t(),
                            mpz_class(static_cast<long>(creepchart::kSafeInteger)).get_mpz_t()) > 0;
    } else {  // abs(value) > JS_SAFE_INTEGER, with whatever the value's type does
        nb::object magnitude = pykit::checked(PyNumber_Absolute(value.ptr()));
        unsafe = pykit::compare(magnitude, nb::int_(creepchart::kSafeInteger), Py_GT);
    }
    if (unsafe) fail("integer_unsafe");
    return value;
}

// Numbers go out as decimal text, so their size is not limited: 24000/1001 gives "24000" and
// "1001". The order of the keys here does not reach the hash, since the canonical text sorts them.
nb::dict pair(const mpq_class& q) {
    nb::dict out;
    out["numerator"] = nb::str(q.get_num().get_str().c_str());
    out["denominator"] = nb::str(q.get_den().get_str().c_str());
    return out;
}

// ---- records as core values -----------------------------------------------------------------

mpq_class q_attr(nb::handle record, const char* name) {
    // Reads a field that the record's init has already turned into a Fraction, so no refusal code
    // is involved here.
    return pykit::to_mpq(record.attr(name));
}

creepchart::Mapping mapping_of(nb::handle m) {
    // The values fill Mapping by position, so their order must follow its field declarations.
    return {q_attr(m, "anchor_sync"), q_attr(m, "anchor_source"), q_attr(m, "source_per_sync"),
            q_attr(m, "legacy_offset")};
}

// Copies each field out of the Python record. The core then works without touching Python objects,
// which lets compile_creepchart release the GIL.
creepchart::Grid grid_of(nb::handle g) {
    creepchart::Grid grid;
    grid.output_rate = q_attr(g, "output_rate");
    grid.source_rate = q_attr(g, "source_rate");
    grid.origin_sync = q_attr(g, "origin_sync");
    grid.source_frame_count = pykit::to_mpz(g.attr("source_frame_count"));
    grid.source_pts_origin = q_attr(g, "source_pts_origin");
    grid.source_cfr = pykit::truthy(g.attr("source_cfr"));
    grid.rates_authoritative = pykit::truthy(g.attr("rates_authoritative"));
    return grid;
}

creepchart::Range range_of(nb::handle r) {
    return {q_attr(r, "start"), q_attr(r, "end")};
}

// ---- records --------------------------------------------------------------------------------

void sync_range_init(nb::handle self) {
    // start is converted and stored before end is read, so with two bad values the refusal
    // concerns start. set_field does the writing because the record is frozen.
    const mpq_class start = rational_q(self.attr("start"), "rational_required");
    pykit::set_field(self, "start", fraction_of(start));
    const mpq_class end = rational_q(self.attr("end"), "rational_required");
    pykit::set_field(self, "end", fraction_of(end));
    // Equal ends are allowed and give an empty range.
    if (end < start) fail("range_reversed");
}

nb::dict sync_range_payload(nb::handle self) {
    nb::dict out;
    out["start"] = pair(q_attr(self, "start"));
    out["end"] = pair(q_attr(self, "end"));
    return out;
}

void creepchart_init(nb::handle self) {
    mpq_class ratio;
    for (const char* name : {"anchor_sync", "anchor_source", "source_per_sync", "legacy_offset"}) {
        const mpq_class v = rational_q(self.attr(name), "rational_required");
        pykit::set_field(self, name, fraction_of(v));
        // The ratio is kept aside and tested after the loop. A ratio of 0 together with a float
        // legacy_offset is therefore refused as rational_required, not as ratio_nonpositive.
        if (std::string_view(name) == "source_per_sync") ratio = v;
    }
    // sync_at divides by the ratio, so 0 cannot be let in. The upper limit of 2 belongs to
    // check_compilable: a mapping with ratio 3 can be built but not compiled.
    if (sgn(ratio) <= 0) fail("ratio_nonpositive");
}

nb::dict creepchart_payload(nb::handle self) {
    nb::dict out;
    for (const char* name : {"anchor_sync", "anchor_source", "source_per_sync", "legacy_offset"})
        out[name] = pair(q_attr(self, name));
    return out;
}

void frame_grid_init(nb::handle self) {
    // Rates have a code of their own for a wrong type: the float 29.97 gives rate_ambiguous, while
    // 30000/1001 as a Fraction passes. output_rate is checked completely before source_rate is
    // read.
    for (const char* name : {"output_rate", "source_rate"}) {
        const mpq_class v = rational_q(self.attr(name), "rate_ambiguous");
        // Both rates are divisors in the sample and sync positions, so 0 must be stopped here.
        if (sgn(v) <= 0) fail("rate_nonpositive");
        pykit::set_field(self, name, fraction_of(v));
    }
    for (const char* name : {"origin_sync", "source_pts_origin"})
        pykit::set_field(self, name, fraction_of(rational_q(self.attr(name), "rational_required")));
    nb::object count = self.attr("source_frame_count");
    // The order of the three checks fixes the code: True gives integer_required, -1 gives
    // source_frame_count and 2^53 gives integer_unsafe. A count of 0 is allowed.
    integer(count, "integer_required");
    if (pykit::compare(count, nb::int_(0), Py_LT)) fail("source_frame_count");
    safe_integer(count);
    // The flags have to be real bools, because frame_grid_payload passes them on unchanged: a 1
    // would come out as 1 instead of true.
    for (const char* name : {"source_cfr", "rates_authoritative"})
        if (!pykit::is_bool(self.attr(name))) fail("boolean_required");
}

nb::dict frame_grid_payload(nb::handle self) {
    nb::dict out;
    out["output_rate"] = pair(q_attr(self, "output_rate"));
    out["source_rate"] = pair(q_attr(self, "source_rate"));
    out["origin_sync"] = pair(q_attr(self, "origin_sync"));
    // The count and both flags are handed over as the record's own objects, while the rationals
    // are turned into text pairs.
    out["source_frame_count"] = self.attr("source_frame_count");
    out["source_pts_origin"] = pair(q_attr(self, "source_pts_origin"));
    out["source_cfr"] = self.attr("source_cfr");
    out["rates_authoritative"] = self.attr("rates_authoritative");
    return out;
}

void drift_segment_init(nb::handle self) {
    mpz_class v[3];
    int i = 0;
    for (const char* name : {"out_frame_start", "out_frame_end", "source_in_frame"}) {
        nb::object value = self.attr(name);
        // integer runs first, so a bool or float is refused for its type before its size is looked
        // at.
        safe_integer(integer(value, "integer_required"));
        // The order of the names puts start, end and source into v in the order that make_segment
        // takes them.
        v[i++] = pykit::to_mpz(value);
    }
    // make_segment is called for its checks across the fields; the segment it returns is dropped.
    // Frames 5 to 5, or a source start of -1, give segment_invalid.
    guarded([&] { return creepchart::make_segment(v[0], v[1], v[2]); });
}

nb::dict drift_segment_payload(nb::handle self, nb::handle grid_obj) {
    nb::object start = self.attr("out_frame_start"), end = self.attr("out_frame_end");
    nb::object source = self.attr("source_in_frame");
    const mpz_class s = pykit::to_mpz(start), e = pykit::to_mpz(end);
    // Three grid fields are filled in; wire reads the two rates, and the sync times below need the
    // origin. If wire came to use another field, it would have to be copied here as well.
    creepchart::Grid grid;
    grid.output_rate = q_attr(grid_obj, "output_rate");
    grid.source_rate = q_attr(grid_obj, "source_rate");
    grid.origin_sync = q_attr(grid_obj, "origin_sync");
    // Sample positions can pass the 2^53 - 1 limit although the frames do not, so the call runs
    // under guarded.
    const creepchart::Wire w = guarded([&] { return creepchart::wire(s, e, pykit::to_mpz(source), grid); });
    nb::dict samples;
    samples["timeline_start_sample"] = int_of(w.timeline_start);
    samples["timeline_end_sample"] = int_of(w.timeline_end);
    samples["timeline_length_samples"] = int_of(w.timeline_length);
    samples["source_start_sample"] = int_of(w.source_start);
    samples["source_end_sample"] = int_of(w.source_end);
    samples["source_length_samples"] = int_of(w.source_length);
    nb::dict out;
    out["out_frame_start"] = start;
    out["out_frame_end"] = end;
    out["source_in_frame"] = source;
    // Sync times stay exact fractions: with origin 10 and rate 25, frame 50 lies at 10 + 50/25 =
    // 12.
    out["sync_start"] = pair(grid.origin_sync + mpq_class(s) / grid.output_rate);
    out["sync_end_exclusive"] = pair(grid.origin_sync + mpq_class(e) / grid.output_rate);
    out["wire_48k"] = samples;
    return out;
}

nb::object out_frame_range(nb::handle self) {
    nb::object segments = self.attr("segments");
    // The length is taken through Python's protocol, so segments need not be a tuple.
    const Py_ssize_t n = PyObject_Length(segments.ptr());
    if (n < 0) throw nb::python_error();
    if (n == 0) return nb::none();
    // The first start and the last end describe the whole plan because the compiler emits segments
    // in output order. Segments given in another order would yield a wrong range.
    return nb::make_tuple(segments[nb::int_(0)].attr("out_frame_start"),
                          segments[nb::int_(-1)].attr("out_frame_end"));
}

// Builds the plan as nested Python values through the records' own to_payload methods, so a
// subclass's override takes effect. plan_text writes the same keys directly, and a change to one
// needs the same change in the other, or equal plans would hash differently depending on the
// route.
nb::dict plan_payload(nb::handle self) {
    nb::dict out;
    out["version"] = nb::int_(creepchart::kPlanVersion);
    for (const char* name : {"mapping", "grid", "certified_domain", "scope"})
        out[name] = self.attr(name).attr("to_payload")();
    out["measurement_id"] = self.attr("measurement_id");
    out["source_identity"] = self.attr("source_identity");
    nb::object range = self.attr("out_frame_range");
    // The pair becomes a list, the form that a JSON array has once it is read back.
    out["out_frame_range"] =
        range.is_none() ? nb::object(nb::none()) : nb::object(pykit::checked(PySequence_List(range.ptr())));
    out["reasons"] = pykit::checked(PySequence_List(self.attr("reasons").ptr()));
    out["wire_rate"] = nb::int_(creepchart::kWireRate);
    nb::object grid = self.attr("grid");
    nb::list segments;
    // A segment stores frame numbers alone, so it needs the plan's grid to work out its times and
    // samples.
    for (nb::handle s : self.attr("segments")) segments.append(s.attr("to_payload")(grid));
    out["segments"] = segments;
    return out;
}

// Demands an exact tuple as well as exact items. An empty tuple passes, so a plan without segments
// or reasons can still take the direct route.
bool all_exact(nb::handle items, nb::handle type) {
    if (!PyTuple_CheckExact(items.ptr())) return false;
    for (nb::handle item : items)
        if (reinterpret_cast<PyObject*>(Py_TYPE(item.ptr())) != type.ptr()) return false;
    return true;
}

// Unlike an instance check, this turns subclasses away: they may override to_payload, and the
// direct writer would ignore that.
bool exact_type(nb::handle value, nb::handle type) {
    return reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())) == type.ptr();
}

std::string literal(nb::handle text) {
    return pykit::json_dumps_utf8(text);
}

// The canonical text of the plan's payload without its hash. Plans of the module's own
// record types are written straight from their values; any other plan (a subclass, fields of
// other types) through its payload and the JSON writer, as json.dumps would write it.
std::string plan_canonical_text(nb::handle self) {
    nb::object mapping = self.attr("mapping"), grid = self.attr("grid");
    nb::object domain = self.attr("certified_domain"), scope = self.attr("scope");
    nb::object measurement = self.attr("measurement_id"), source = self.attr("source_identity");
    nb::object segments = self.attr("segments"), reasons = self.attr("reasons");
    // Every part has to be of the expected exact type; one that is not sends the whole plan
    // through the payload route.
    const bool exact = exact_type(self, state().drift_plan) && exact_type(mapping, state().creepchart) &&
                       exact_type(grid, state().frame_grid) && exact_type(domain, state().sync_range) &&
                       exact_type(scope, state().sync_range) && PyUnicode_CheckExact(measurement.ptr()) &&
                       PyUnicode_CheckExact(source.ptr()) && all_exact(segments, state().drift_segment) &&
                       all_exact(reasons, nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type)));
    if (!exact) {
        // _payload is called as an attribute, so an override in a subclass decides what gets
        // hashed. Sorted keys and separators without spaces match the form that plan_text writes.
        nb::object payload = self.attr("_payload")();
        return pykit::json_dumps_utf8(payload,
                                      {.sort_keys = true, .item_separator = ",", .key_separator = ":"});
    }
    // plan keeps pointers to these locals, so they have to stay alive until plan_text returns.
    const creepchart::Mapping m = mapping_of(mapping);
    const creepchart::Grid g = grid_of(grid);
    const creepchart::Range d = range_of(domain), s = range_of(scope);
    creepchart::PlanText plan;
    plan.mapping = &m;
    plan.grid = &g;
    plan.domain = &d;
    plan.scope = &s;
    plan.measurement_id = literal(measurement);
    plan.source_identity = literal(source);
    for (nb::handle r : reasons) plan.reasons.push_back(literal(r));
    plan.segments.reserve(PyTuple_GET_SIZE(segments.ptr()));
    for (nb::handle seg : segments) {
        creepchart::Segment v;
        // drift_segment_init holds these fields within 2^53 - 1, so they fit in 64 bits.
        v.out_start = nb::cast<std::int64_t>(seg.attr("out_frame_start"));
        v.out_end = nb::cast<std::int64_t>(seg.attr("out_frame_end"));
        v.source_in = nb::cast<std::int64_t>(seg.attr("source_in_frame"));
        plan.segments.push_back(v);
    }
    // plan_text can throw Failure when a sample position grows too large. Since the text is made
    // in __post_init__, such a plan fails at construction.
    return guarded([&] { return creepchart::plan_text(plan); });
}

void drift_plan_init(nb::handle self) {
    // The text is built while the GIL is held, because this reads Python attributes. Hashing needs
    // just the finished C++ string, so the GIL is released for it.
    const std::string text = plan_canonical_text(self);
    std::string digest;
    {
        nb::gil_scoped_release unlocked;
        digest = pykit::sha256_hex(text);
    }
    // The hash covers the canonical text, which leaves plan_hash out, so setting it does not
    // change what was hashed.
    pykit::set_field(self, "plan_hash", nb::str(digest.c_str()));
}

// ---- the compiler ---------------------------------------------------------------------------

nb::object compile_creepchart(nb::handle self, nb::handle mapping, nb::handle grid,
                              nb::handle certified_domain, nb::handle scope, nb::handle measurement_id,
                              nb::handle source_identity, nb::handle max_segments) {
    // The records are copied into core values first, and the checks on mapping and grid come
    // before those on the other arguments. A ratio of 1 with max_segments 0 is refused as
    // offset_only.
    const creepchart::Grid g = grid_of(grid);
    const creepchart::Mapping m = mapping_of(mapping);
    guarded([&] {
        creepchart::check_compilable(m, g);
        return 0;
    });
    integer(max_segments, "max_segments");
    // The count has to be at least 1. A bool has already been refused by integer, under the same
    // code.
    if (pykit::compare(max_segments, nb::int_(0), Py_LE)) fail("max_segments");
    // Subclasses of str are accepted here; they later send the plan through the payload route in
    // plan_canonical_text.
    for (nb::handle id : {measurement_id, source_identity})
        if (!PyUnicode_Check(id.ptr()) || PyUnicode_GET_LENGTH(id.ptr()) == 0) fail("identity_required");
    const creepchart::Range domain = range_of(certified_domain), wanted = range_of(scope);
    const mpz_class budget = pykit::to_mpz(max_segments);
    // A budget too large for an unsigned long becomes the largest 64-bit value instead of wrapping
    // to a small number, so a huge max_segments does not act as a tight limit.
    const std::uint64_t limit = budget.fits_ulong_p() ? budget.get_ui() : UINT64_MAX;
    creepchart::Compiled plan;
    // Carries a refusal out of the block below. Raising CreepchartError needs the GIL, so the C++
    // exception is copied there and raised after the lock is held again.
    std::optional<creepchart::Failure> refused;
    {
        nb::gil_scoped_release unlocked;
        try {
            plan = creepchart::compile(m, g, domain, wanted, limit);
        } catch (const creepchart::Failure& f) {
            refused = f;
        }
    }
    if (refused) fail(refused->what());
    // The class is looked up in the module at each call, so a replacement bound to that name is
    // the one used.
    nb::object segment = pykit::module_global(self, "DriftSegment");
    nb::object segments = pykit::checked(PyTuple_New(static_cast<Py_ssize_t>(plan.segments.size())));
    for (std::size_t i = 0; i < plan.segments.size(); ++i) {
        const auto& s = plan.segments[i];
        // Goes through the normal constructor, so drift_segment_init checks each compiled segment
        // again. The arguments are positional, in the order the fields are declared.
        nb::object record = segment(nb::int_(s.out_start), nb::int_(s.out_end), nb::int_(s.source_in));
        // PyTuple_SET_ITEM takes over the reference, hence release(). If a constructor raises
        // midway, the slots not yet filled are null, which a tuple's destructor accepts.
        PyTuple_SET_ITEM(segments.ptr(), static_cast<Py_ssize_t>(i), record.release().ptr());
    }
    nb::list reasons;
    for (const char* r : plan.reasons) reasons.append(nb::str(r));
    // The plan holds the caller's own mapping, grid and ranges, not copies. Its __post_init__ then
    // computes the hash, so a failure can still surface at this point.
    return pykit::module_global(self, "DriftPlan")(mapping, grid, certified_domain, scope, measurement_id,
                                                   source_identity, segments,
                                                   pykit::checked(PySequence_Tuple(reasons.ptr())));
}

// Declares the five record types and stores each finished class in the state. plan_canonical_text
// needs all five there before the first plan is built.
void add_records(nb::module_& m) {
    pykit::Record range(m, "SyncRange",
                        "A stretch of the sync timeline in seconds, read as half-open: start included, end "
                        "excluded.");
    range.field("start", "fractions.Fraction")
        .field("end", "fractions.Fraction")
        .post_init([](nb::handle self) { sync_range_init(self); })
        .method(
            "to_payload", [](nb::handle self) { return sync_range_payload(self); },
            nb::sig("def to_payload(self) -> dict[str, dict[str, str]]"),
            "The range as a mapping of its two rationals (numerator and denominator texts).");
    // A frozen record cannot be assigned to in the ordinary way, so the values checked in
    // __post_init__, and a hash taken over them, stay in step.
    state().sync_range = range.make({.frozen = true});

    pykit::Record chart(m, "Creepchart",
                        "A linear clock mapping.\n\n"
                        "Source = anchor_source + source_per_sync * (sync - anchor_sync), with the constant "
                        "offset it\n"
                        "refines.");
    chart.field("anchor_sync", "fractions.Fraction")
        .field("anchor_source", "fractions.Fraction")
        .field("source_per_sync", "fractions.Fraction")
        .field("legacy_offset", "fractions.Fraction")
        .post_init([](nb::handle self) { creepchart_init(self); })
        .method(
            "source_at",
            [](nb::handle self, nb::handle sync) {
                // The argument is checked before the record is read. An int is accepted and the
                // answer is still a Fraction.
                const mpq_class s = rational_q(sync, "rational_required");
                return fraction_of(mapping_of(self).source_at(s));
            },
            "sync"_a.none(),
            nb::sig("def source_at(self, sync: fractions.Fraction | int) -> fractions.Fraction"),
            "The source-clock position of a sync-timeline position.")
        .method(
            "sync_at",
            [](nb::handle self, nb::handle source) {
                const mpq_class r = rational_q(source, "rational_required");
                // Divides by source_per_sync, which creepchart_init has already required to be
                // positive.
                return fraction_of(mapping_of(self).sync_at(r));
            },
            "source"_a.none(),
            nb::sig("def sync_at(self, source: fractions.Fraction | int) -> fractions.Fraction"),
            "The sync-timeline position of a source-clock position (the exact inverse of source_at).")
        .method(
            "delta_at",
            [](nb::handle self, nb::handle sync) {
                const mpq_class s = rational_q(sync, "rational_required");
                return fraction_of(mapping_of(self).delta_at(s));
            },
            "sync"_a.none(),
            nb::sig("def delta_at(self, sync: fractions.Fraction | int) -> fractions.Fraction"),
            "How far the mapped source position lies from the one the constant offset gives.")
        .method(
            "to_payload", [](nb::handle self) { return creepchart_payload(self); },
            nb::sig("def to_payload(self) -> dict[str, dict[str, str]]"),
            "The mapping as a mapping of its four rationals.");
    state().creepchart = chart.make({.frozen = true});

    pykit::Record grid(
        m, "FrameGrid",
        "The output frame grid with the source's frame facts.\n\n"
        "The grid's rate and origin on the sync timeline, and the source's rate, frame count,\n"
        "presentation-time origin, constant rate and proven rates.");
    grid.field("output_rate", "fractions.Fraction")
        .field("source_rate", "fractions.Fraction")
        .field("origin_sync", "fractions.Fraction")
        .field("source_frame_count", "int")
        .field("source_pts_origin", "fractions.Fraction")
        .field("source_cfr", "bool")
        .field("rates_authoritative", "bool")
        .post_init([](nb::handle self) { frame_grid_init(self); })
        .method(
            "to_payload", [](nb::handle self) { return frame_grid_payload(self); },
            nb::sig("def to_payload(self) -> dict[str, object]"),
            "The grid as a mapping: rationals as numerator and denominator texts, the count and the "
            "flags as they are.");
    state().frame_grid = grid.make({.frozen = true});

    pykit::Record segment(m, "DriftSegment",
                          "Output frames [out_frame_start, out_frame_end) showing consecutive source frames "
                          "from source_in_frame.");
    // compile_creepchart passes the three numbers by position, so this order must match its call.
    segment.field("out_frame_start", "int")
        .field("out_frame_end", "int")
        .field("source_in_frame", "int")
        .post_init([](nb::handle self) { drift_segment_init(self); })
        .method(
            "to_payload", [](nb::handle self, nb::handle grid) { return drift_segment_payload(self, grid); },
            "grid"_a.none(), nb::sig("def to_payload(self, grid: FrameGrid) -> dict[str, object]"),
            "The segment on a grid: its frames, its sync times and its sample positions at 48 kHz.");
    state().drift_segment = segment.make({.frozen = true});

    pykit::Record plan(
        m, "DriftPlan",
        "A compiled drift plan.\n\n"
        "The mapping, the grid, the certified domain and the scope, the identities, the segments, the\n"
        "reasons, and the SHA-256 of its canonical payload.");
    // The order matters here too: compile_creepchart passes the first eight fields by position.
    // plan_hash is not a constructor argument; drift_plan_init sets it.
    plan.field("mapping", "Creepchart")
        .field("grid", "FrameGrid")
        .field("certified_domain", "SyncRange")
        .field("scope", "SyncRange")
        .field("measurement_id", "str")
        .field("source_identity", "str")
        .field("segments", "tuple[DriftSegment, ...]")
        .field("reasons", "tuple[str, ...]")
        .field("plan_hash", "str", {.init = false})
        .post_init([](nb::handle self) { drift_plan_init(self); })
        .property(
            "out_frame_range", [](nb::handle self) { return out_frame_range(self); },
            nb::sig("def out_frame_range(self) -> tuple[int, int] | None"),
            "The output frames the plan covers: (first segment's start, last segment's end), or None "
            "without segments.")
        .method(
            "_payload", [](nb::handle self) { return plan_payload(self); },
            nb::sig("def _payload(self) -> dict[str, object]"), "The plan payload without its hash.")
        .method(
            "to_payload",
            [](nb::handle self) {
                // The hash is added to a copy, so a dict that an overridden _payload returns, and
                // may keep, is left as it was.
                nb::dict out =
                    nb::borrow<nb::dict>(pykit::checked(PyDict_Copy(self.attr("_payload")().ptr())));
                out["plan_hash"] = self.attr("plan_hash");
                return out;
            },
            nb::sig("def to_payload(self) -> dict[str, object]"), "The plan payload, its hash last.");
    state().drift_plan = plan.make({.frozen = true});
}

}  // namespace

NB_MODULE(creepchart, m) {
    m.doc() =
        "Drift plans.\n\n"
        "A linear clock mapping and a frame grid compiled, exactly, into a versioned plan of output-frame\n"
        "segments with 48 kHz sample positions and a content hash.";
    m.attr("PLAN_VERSION") = creepchart::kPlanVersion;
    m.attr("JS_SAFE_INTEGER") = creepchart::kSafeInteger;
    m.attr("WIRE_RATE") = creepchart::kWireRate;
    // The state has to be made before anything calls state(). error and fraction come next,
    // because the record checks use both.
    State& st = pykit::make_state<State>();
    st.fraction = pykit::import_attr("fractions", "Fraction");
    // Deriving from ValueError lets callers catch a refusal as an ordinary ValueError.
    st.error =
        pykit::make_code_exception(m, "CreepchartError", PyExc_ValueError,
                                   "A refused drift plan input or plan; its message is its snake_case code.");
    add_records(m);

    // 5/2 gives 2, 7/2 gives 4 and -1/2 gives 0.
    m.def(
        "round_half_even",
        [](nb::handle value) {
            return int_of(creepchart::round_half_even(rational_q(value, "rational_required")));
        },
        "value"_a.none(), nb::sig("def round_half_even(value: fractions.Fraction | int) -> int"),
        "The exact value rounded to the nearest integer, halves to the even neighbour.");
    m.def(
        "_rational",
        [](nb::handle value, nb::handle code) {
            // The code may be any object; str() turns it into text. The temporary string lives
            // until the whole expression ends, which is long enough for fail to copy the code into
            // its exception.
            return fraction_of(rational_q(value, nb::cast<std::string>(nb::str(code)).c_str()));
        },
        "value"_a.none(), "code"_a.none() = "rational_required",
        nb::sig("def _rational(value: fractions.Fraction | int, code: str = 'rational_required') -> "
                "fractions.Fraction"),
        "An int or Fraction as a Fraction in lowest terms; anything else raises the code.");
    m.def(
        "_integer",
        [](nb::handle value, nb::handle code) {
            // borrow returns the caller's object itself with a new reference, so an int subclass
            // keeps its type.
            return nb::borrow(integer(value, nb::cast<std::string>(nb::str(code)).c_str()));
        },
        "value"_a.none(), "code"_a.none() = "integer_required",
        nb::sig("def _integer(value: int, code: str = 'integer_required') -> int"),
        "The very int given; a bool or any other value raises the code.");
    m.def(
        "_safe_integer", [](nb::handle value) { return nb::borrow(safe_integer(value)); }, "value"_a.none(),
        nb::sig("def _safe_integer(value: int) -> int"),
        "The value, unless its magnitude exceeds JS_SAFE_INTEGER.");
    // Converts without rational_q, so a value of the wrong type does not get one of the module's
    // codes.
    m.def(
        "_ceil", [](nb::handle value) { return int_of(creepchart::ceil(pykit::to_mpq(value))); },
        "value"_a.none(), nb::sig("def _ceil(value: fractions.Fraction) -> int"),
        "The smallest integer not below the value.");
    m.def(
        "_pair", [](nb::handle value) { return pair(pykit::to_mpq(value)); }, "value"_a.none(),
        nb::sig("def _pair(value: fractions.Fraction) -> dict[str, str]"),
        "The payload form of a rational: numerator and denominator as decimal texts.");
    m.def(
        "_sample",
        [](nb::handle frame, nb::handle rate) {
            const mpz_class f = pykit::to_mpz(frame);
            const mpq_class r = pykit::to_mpq(rate);
            // GMP ends the process on a division by zero. Dividing in Python first raises
            // ZeroDivisionError, so the core does not see a zero rate.
            if (sgn(r) == 0) pykit::checked(PyNumber_TrueDivide(nb::int_(0).ptr(), rate.ptr()));
            return int_of(guarded([&] { return creepchart::sample(f, r); }));
        },
        "frame"_a.none(), "rate"_a.none(),
        nb::sig("def _sample(frame: int, rate: fractions.Fraction) -> int"),
        "The frame's sample position at 48 kHz, rounded half to even.");
    m.def(
        "_source_index",
        [](nb::handle mapping, nb::handle grid, nb::handle n) {
            // The result is not held to the 2^53 - 1 limit, as source_index applies no range
            // check.
            return int_of(creepchart::source_index(mapping_of(mapping), grid_of(grid), pykit::to_mpz(n)));
        },
        "mapping"_a.none(), "grid"_a.none(), "n"_a.none(),
        nb::sig("def _source_index(mapping: Creepchart, grid: FrameGrid, n: int) -> int"),
        "The source frame that output frame n shows: its mapped position, rounded half to even.");
    m.def(
        "_next_seam",
        [](nb::handle slope, nb::handle intercept, nb::handle k) {
            const mpq_class s = pykit::to_mpq(slope);
            // A zero slope means there is no seam, and next_seam divides by the slope. The Python
            // division raises ZeroDivisionError in its place.
            if (sgn(s) == 0) pykit::checked(PyNumber_TrueDivide(nb::int_(1).ptr(), slope.ptr()));
            return int_of(creepchart::next_seam(s, pykit::to_mpq(intercept), pykit::to_mpz(k)));
        },
        "slope"_a.none(), "intercept"_a.none(), "k"_a.none(),
        nb::sig("def _next_seam(slope: fractions.Fraction, intercept: fractions.Fraction, k: int) -> int"),
        "The first output frame at which the frame offset leaves k.");

    // The handle owns no reference; the compiler function uses it to find DriftSegment and
    // DriftPlan among the module's globals.
    nb::handle self = m;
    constexpr auto kw = pykit::Param::keyword_only;
    // mapping and grid may be given by position, the rest by name. The order of this list is the
    // order of the values that bind returns.
    const pykit::Signature compile("compile_creepchart", {{"mapping"},
                                                          {"grid"},
                                                          {"certified_domain", kw},
                                                          {"scope", kw},
                                                          {"measurement_id", kw},
                                                          {"source_identity", kw},
                                                          {"max_segments", kw}});
    m.def(
        "compile_creepchart",
        [self, compile](nb::args args, nb::kwargs kwargs) {
            // The 7 has to equal the number of parameters in the signature, and v[0] to v[6]
            // follow its order. The lambda holds its own copy of the signature, so it outlives the
            // module's init.
            const auto v = compile.bind<7>(args, kwargs);
            return compile_creepchart(self, v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
        },
        nb::sig(
            "def compile_creepchart(mapping: Creepchart, grid: FrameGrid, *, certified_domain: SyncRange, "
            "scope: SyncRange, measurement_id: str, source_identity: str, max_segments: int) -> DriftPlan"),
        "Compiles a certified linear clock mapping of one source into a drift plan.\n\n"
        "The plan's output-frame segments cover the part of the scope that the certified\n"
        "domain covers.\n\n"
        "Raises CreepchartError, whose message is its code, for what it refuses: a mapping and grid\n"
        "that cannot be compiled together, a max_segments that is not a positive integer, an empty\n"
        "measurement_id or source_identity, or a plan the compiler refuses.");
}
