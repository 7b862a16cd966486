// The shot planners: a cut sequence laid over each camera's footage as shots and gaps.
//
// shots_for_sequence chooses the planner. The frame-exact one (_mapped_shots) works on mapped
// spans and the editorial bounds: every time becomes a frame on one exact grid, checked
// against the session's own callback, and the walk over a device's spans is shots_core's, on
// 64-bit frames or GMP integers. The legacy one works on (start, end, clip) triples with the
// caller's frames and Python's own number semantics.
#include <nanobind/nanobind.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "binding.h"
#include "core.h"
#include "pykit/bigint.h"
#include "pykit/capi.h"
#include "pykit/module.h"
#include "pykit/pyfloat.h"
#include "pykit/pyops.h"
#include "pykit/records.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using namespace shots_py;

constexpr const char* kCutDocument = "vontra_ko.modules.cuts.document";

// The cut document's resolve_reframe, imported when a cut first needs it.
class Reframes {
public:
    // A falsy argument, None or an empty mapping, leaves bases_ null, and ask then passes None as
    // the base of every device without a lookup.
    explicit Reframes(nb::handle bases) : bases_(pykit::truthy(bases) ? nb::borrow(bases) : nb::object()) {}

    // resolve_reframe(base of the device or None, cut), then its ask() unless it gave None.
    nb::object ask(nb::handle device, nb::handle cut) {
        // The import runs on the first ask and its result is kept for the life of this object, so
        // a call that lays no cut never loads the document module.
        if (!resolve_.is_valid()) resolve_ = pykit::import_attr(kCutDocument, "resolve_reframe");
        nb::object base = bases_.is_valid() ? pykit::mapping_get(bases_, device) : nb::none();
        nb::object resolved = resolve_(base, cut);
        return resolved.is_none() ? resolved : get(resolved, state().n.ask)();
    }

private:
    nb::object bases_, resolve_;
};

nb::object pair_of_lists(nb::handle shots, nb::handle gaps) {
    return nb::make_tuple(shots, gaps);
}

// ---- the frame-exact planner --------------------------------------------------------------

constexpr const char* kRateNotPositive = "Mapped frame rate must be positive";

// A time in seconds as an exact rational: an int or a Fraction as it is, a float as the
// value of its shortest decimal text (0.1 is exactly 1/10). No other kind has one.
mpq_class exact_seconds(nb::handle seconds) {
    // Python's bool is a subclass of int, so this test has to come before PyLong_Check, which
    // would take True as one second.
    if (pykit::is_bool(seconds)) refuse("Mapped times must be finite seconds");
    if (PyLong_Check(seconds.ptr())) return mpq_class(pykit::to_mpz(seconds));
    if (PyFloat_Check(seconds.ptr())) {
        const double x = PyFloat_AS_DOUBLE(seconds.ptr());
        // An infinity or a NaN has no exact rational value, so it is refused before its text is
        // read.
        if (!std::isfinite(x)) refuse("Mapped times must be finite seconds");
        return pykit::repr_fraction(x);
    }
    if (is_instance(seconds, state().fraction)) return pykit::to_mpq(seconds);
    refuse("Mapped times must be finite seconds");
}

// The canonical rate, with its terms as 64-bit integers when they fit.
struct Rate {
    mpq_class q;
    // Holds both terms or nothing: a rate such as 30000/1001 is kept as {30000, 1001}, and a
    // single term that does not fit sends every use of the rate through GMP.
    std::optional<std::pair<std::int64_t, std::int64_t>> small;

    explicit Rate(const mpq_class& rate) : q(rate) {
        if (rate.get_num().fits_slong_p() && rate.get_den().fits_slong_p())
            small = {{rate.get_num().get_si(), rate.get_den().get_si()}};
    }
};

// The frame of a float time on the grid through 128-bit integers, when its terms fit.
std::optional<std::int64_t> small_frame(nb::handle seconds, const Rate& rate) {
    // An empty result is no error. It sends the caller to the rational path, which handles ints
    // and Fractions and raises the proper refusal for a time that is not finite.
    if (!rate.small || !PyFloat_Check(seconds.ptr())) return std::nullopt;
    const double x = PyFloat_AS_DOUBLE(seconds.ptr());
    if (!std::isfinite(x)) return std::nullopt;
    const pykit::ShortestDigits d = pykit::shortest_digits(x);
    // The largest 19-digit number, 9999999999999999999, is below 2**64, so stoull cannot overflow
    // past this check.
    if (d.digits.size() > 19) return std::nullopt;
    const std::uint64_t digits = std::stoull(d.digits);
    // Moves the exponent from the first digit to the last, so that the digits can be read as one
    // integer. With digits "125" and exponent 1, scale is 1 - 2 = -1, and 125 x 10**-1 is 12.5.
    const int scale = d.exponent - static_cast<int>(d.digits.size() - 1);
    return shots::decimal_frame(d.negative, digits, scale, rate.small->first, rate.small->second);
}

// The frame of `seconds` on the canonical grid (rounded half to even), which the session's
// callback must give too.
mpz_class canonical_frame(nb::handle seconds, const Rate& rate, nb::handle to_frames) {
    constexpr const char* kDiffers = "Mapped callback differs from the canonical session grid";
    // Both paths work out the grid's frame before they call to_frames, so a time that is not
    // finite seconds is refused without the callback ever seeing it.
    if (const auto frame = small_frame(seconds, rate)) {
        nb::object actual = to_frames(seconds);
        // Called only for its check of the callback's answer; the value it returns is dropped here
        // and below.
        frame_integer(actual);
        const auto small = small_int(actual);
        // An answer that small_int cannot give as 64 bits is still compared, as a GMP integer,
        // rather than refused for its size alone.
        if (small ? *small != *frame : pykit::to_mpz(actual) != *frame) refuse(kDiffers);
        return mpz_class(static_cast<long>(*frame));
    }
    // The product stays rational until this one rounding. At 25 frames a second, 0.1 s is exactly
    // 5/2 and gives frame 2, while 0.3 s is 15/2 and gives frame 8: ties go to the even frame.
    const mpz_class frame = pykit::round_half_even(mpq_class(exact_seconds(seconds) * rate.q));
    nb::object actual = to_frames(seconds);
    frame_integer(actual);
    if (pykit::to_mpz(actual) != frame) refuse(kDiffers);
    return frame;
}

// The zoom percentages at the ends of a cut's whole extent: a ramp from 100 up for "in",
// down to 100 for any other direction but "none", when the amount is positive.
shots::Scales zoom_scales(nb::handle cut) {
    // Each early return below hands back the default Scales, and a ramp changes just one end of
    // it. An amount of 20 sets b to 120 for "in" and a to 120 for another direction.
    shots::Scales s;
    nb::object zoom = get(cut, state().n.zoom);
    if (zoom.is_none()) return s;
    nb::object dir = get(zoom, state().n.dir);
    if (!pykit::compare(dir, state().none_text, Py_NE)) return s;
    nb::object amount = get(zoom, state().n.amount);
    if (!pykit::compare(amount, state().zero, Py_GT)) return s;
    nb::object raised = pykit::add(nb::float_(100.0), amount);
    const double v = PyFloat_AsDouble(raised.ptr());
    // -1.0 is also what PyFloat_AsDouble returns on failure, so only the pending Python error
    // tells the two apart.
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    (pykit::compare(dir, state().in_text, Py_EQ) ? s.b : s.a) = v;
    return s;
}

// The spans of one device: the records and their frames.
struct Lane {
    // The two vectors run in parallel: frames[i] belongs to spans[i], and a piece's span index is
    // used to look up the record.
    std::vector<nb::object> spans;
    std::vector<shots::Span<mpz_class>> frames;
};

// The two overloads let lay_cuts make its Python ints with the same call for either frame type.
nb::object py_int(std::int64_t v) {
    return pykit::checked(PyLong_FromLongLong(v));
}
nb::object py_int(const mpz_class& v) {
    return pykit::to_pyint(v);
}

// Frames narrow to 64 bits when every frame of the call lies within +-2**62.
bool narrow(const mpz_class& v) {
    // The bound leaves a spare bit: two values below 2**62 in size differ by less than 2**63, so
    // subtracting the scope start from a frame cannot overflow 64 bits.
    static const mpz_class limit = mpz_class(1) << 62;
    return abs(v) < limit;
}
// Valid only for values that passed narrow, since get_si keeps just the low bits of a number too
// large for it.
std::int64_t to64(const mpz_class& v) {
    return v.get_si();
}
template <class I>
I convert(const mpz_class& v) {
    if constexpr (std::is_same_v<I, std::int64_t>)
        return to64(v);
    else
        return v;
}

// Everything the walk over the cuts reads, checked and converted.
struct MappedInput {
    // A borrowed handle, so the caller's argument must stay alive until lay_cuts has returned.
    nb::handle rotations;
    // The rate in its Python form, against which each span's own frame_rate is compared; grid
    // holds the same value for the arithmetic.
    nb::object rate;
    // Optional only because Rate has no default constructor. It must be filled before any time is
    // turned into a frame, and lay_cuts reads it unchecked.
    std::optional<Rate> grid;
    nb::dict lane_of;  // device id -> index into lanes
    std::vector<Lane> lanes;
    // The editorial bounds and the trim, all on the same absolute grid. Once checked, full_start
    // <= start and end <= full_end hold; only the output frames are counted from start.
    mpz_class full_start, full_end, start, end;
    nb::list ordered;
    // Parallel to ordered: boundaries[i] is the start frame of the cut ordered[i], so both must
    // keep the same order and length.
    std::vector<mpz_class> boundaries;
};

template <class I>
nb::object lay_cuts(const MappedInput& in, Reframes& reframes) {
    std::vector<std::vector<shots::Span<I>>> lanes;
    for (const Lane& lane : in.lanes) {
        auto& out = lanes.emplace_back();
        out.reserve(lane.frames.size());
        for (const auto& s : lane.frames)
            out.push_back({convert<I>(s.f0), convert<I>(s.f1), convert<I>(s.source)});
    }
    std::vector<I> boundaries;
    for (const mpz_class& b : in.boundaries) boundaries.push_back(convert<I>(b));
    const I full_start = convert<I>(in.full_start), full_end = convert<I>(in.full_end);
    const I start = convert<I>(in.start), end = convert<I>(in.end);
    const State& st = state();
    const Rate& rate = *in.grid;
    const mpq_class inverse_rate = 1 / rate.q;

    nb::list shot_list, gap_list;
    std::vector<shots::Piece<I>> pieces;
    // Stands in for the lane of a device that has no entry in the mapping. Its cut is still
    // walked, so the time it covers is not dropped from the result.
    const std::vector<shots::Span<I>> no_spans;
    for (std::size_t index = 0; index < boundaries.size(); ++index) {
        const auto c = shots::cut_extent(boundaries, index, full_start, full_end, start, end);
        // A cut with nothing inside the trim is passed over before its device, zoom or reframe is
        // read, so those fields raise no error for it.
        if (c.empty()) continue;
        nb::handle cut = PyList_GET_ITEM(in.ordered.ptr(), static_cast<Py_ssize_t>(index));
        nb::object device = get(cut, state().n.device_id);
        const shots::Scales scales = zoom_scales(cut);
        nb::object ask = reframes.ask(device, cut);
        PyObject* found = PyDict_GetItemWithError(in.lane_of.ptr(), device.ptr());
        // The lookup returns null both for a missing key and for a failure such as an unhashable
        // device, and only the second leaves an error set.
        if (!found && PyErr_Occurred()) throw nb::python_error();
        // SIZE_MAX marks a missing lane. It is used as an index only for a shot piece, and an
        // empty lane has no span for a shot to refer to.
        const std::size_t lane = found ? PyLong_AsSize_t(found) : SIZE_MAX;
        pieces.clear();
        shots::lay_cut(found ? lanes[lane] : no_spans, c, scales, pieces);
        for (const auto& p : pieces) {
            // Output frames count from the trim start: with start at 100, a piece over 120 to 150
            // is reported as 20 to 50. The I(...) turns GMP's lazy difference into a real integer,
            // which the py_int overloads need.
            nb::object f0 = py_int(I(p.f0 - start)), f1 = py_int(I(p.f1 - start));
            if (!p.shot) {
                gap_list.append(pykit::fill_record(st.gap, st.gap_names, {f0, f1, device}));
                continue;
            }
            nb::handle span = in.lanes[lane].spans[p.span];
            nb::object name = get(span, state().n.clip_name);
            // Rotations are keyed by the pair of device and clip name, and a pair without an entry
            // counts as zero.
            nb::object rotation = pykit::mapping_get(in.rotations, nb::make_tuple(device, name), st.zero);
            double src_start_s;
            // The source position in seconds is the source frame divided by the rate: frame 50 at
            // 25 frames a second is 2.0. The integer route needs both a 64-bit frame and a rate
            // whose terms fit; otherwise the exact quotient is formed in GMP and turned into a
            // double once, at the end.
            if constexpr (std::is_same_v<I, std::int64_t>) {
                src_start_s =
                    rate.small
                        ? shots::frame_seconds(p.source, rate.small->first, rate.small->second)
                        : pykit::to_double(mpq_class(mpz_class(static_cast<long>(p.source)) * inverse_rate));
            } else {
                src_start_s = pykit::to_double(mpq_class(p.source * inverse_rate));
            }
            nb::float_ pa(p.percent_a), pb(p.percent_b);
            // The values are matched to shot_names by position, so their order must follow that
            // list. The zoom goes in twice, as factors and as a pair of percentages: 120 percent
            // is stored as 1.2 and as 120.0.
            shot_list.append(pykit::fill_record(
                st.shot, st.shot_names,
                {device, get(span, state().n.clip_path), name, rotation, f0, f1, nb::float_(src_start_s),
                 nb::float_(p.percent_a / 100), nb::float_(p.percent_b / 100), nb::make_tuple(pa, pb), ask,
                 py_int(p.source), get(span, state().n.plan_hash)}));
        }
    }
    return pair_of_lists(shot_list, gap_list);
}

// Checks everything before it lays anything, in a fixed order that decides which error a caller
// sees first: the rate, the spans, the editorial bounds, the trim, then each cut's start. Only
// then does it choose the frame type and start the walk.
nb::object mapped_shots(nb::handle seq, nb::handle spans_by_device, nb::handle rotations,
                        nb::handle to_frames, nb::handle scope_start, nb::handle scope_end,
                        nb::handle frame_rate, nb::handle reframes, nb::handle editorial_frame_bounds) {
    const State& st = state();
    MappedInput in;
    in.rotations = rotations;
    in.rate = exact_fraction(frame_rate);
    // A zero rate has to stop here, because lay_cuts later takes the inverse of the rate.
    if (pykit::compare(in.rate, st.zero, Py_LE)) refuse(kRateNotPositive);
    in.grid.emplace(pykit::to_mpq(in.rate));

    // One rate and one origin for every span; each device's spans in order, without overlaps.
    nb::object origin;
    pykit::for_each(spans_by_device.attr("items")(), [&](nb::handle item) {
        auto [device, spans] = pykit::unpack<2>(item);
        // The index is the lane count before the new lane is added, so it names the lane appended
        // just below. A device with no spans gets a lane too.
        if (PyDict_SetItem(in.lane_of.ptr(), device.ptr(), py_int(std::int64_t(in.lanes.size())).ptr()) != 0)
            throw nb::python_error();
        // This reference stays valid because in.lanes does not grow again until the device's spans
        // have all been read.
        Lane& lane = in.lanes.emplace_back();
        nb::object previous_end;
        pykit::for_each(spans, [&](nb::handle span) {
            if (!is_instance(span, st.mapped_span))
                refuse("Mapped and undeclared legacy grids cannot be mixed");
            nb::object span_origin = get(span, state().n.origin_sync);
            if (pykit::compare(get(span, state().n.frame_rate), in.rate, Py_NE) ||
                (origin.is_valid() && pykit::compare(span_origin, origin, Py_NE)))
                refuse("Mapped spans require the same canonical rate and origin");
            origin = span_origin;
            nb::object f0 = get(span, state().n.out_f0), f1 = get(span, state().n.out_f1);
            // Touching spans pass: after a span that ends at frame 50, the next may start at 50
            // but not at 49.
            if (previous_end.is_valid() && pykit::compare(f0, previous_end, Py_LT))
                refuse("Mapped spans must be ordered without overlaps");
            previous_end = f1;
            lane.spans.push_back(nb::borrow(span));
            lane.frames.push_back(
                {pykit::to_mpz(f0), pykit::to_mpz(f1), pykit::to_mpz(get(span, state().n.source_in_frame))});
        });
    });

    constexpr const char* kNoBounds = "Mapped shots require original editorial_frame_bounds";
    if (editorial_frame_bounds.is_none()) refuse(kNoBounds);
    const Py_ssize_t count = PyObject_Length(editorial_frame_bounds.ptr());
    if (count < 0) {
        // Only the TypeError of an object without a length becomes the missing-bounds refusal; any
        // other exception raised while taking the length goes to the caller unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        refuse(kNoBounds);
    }
    if (count != 2) refuse(kNoBounds);
    auto [first_bound, end_bound] = pykit::unpack<2>(editorial_frame_bounds);
    in.full_start = pykit::to_mpz(frame_integer(first_bound));
    in.full_end = pykit::to_mpz(frame_integer(end_bound));
    if (in.full_end <= in.full_start) refuse("Original editorial bounds are reversed or empty");

    in.start = canonical_frame(scope_start, *in.grid, to_frames);
    in.end = canonical_frame(scope_end, *in.grid, to_frames);
    // The trim may lie exactly on the editorial bounds; only a frame beyond either of them is
    // refused.
    if (in.start < in.full_start || in.end > in.full_end) refuse("Trim exceeds original editorial bounds");

    // Python's sorted: float and Fraction starts compare by their exact values.
    in.ordered = nb::borrow<nb::list>(st.sorted(seq.attr("cuts"), "key"_a = st.by_start));
    // Every start is put on the grid and checked against the callback, even for cuts outside the
    // trim, and this happens before the return for an empty trim.
    for (nb::handle cut : in.ordered)
        in.boundaries.push_back(canonical_frame(get(cut, state().n.t_start_sec), *in.grid, to_frames));
    // No cuts, or a trim that is empty or reversed, gives two empty lists and not an error.
    if (in.boundaries.empty() || in.end <= in.start) return pair_of_lists(nb::list(), nb::list());

    // The choice is made for the whole call: a single frame outside the range, in any lane, moves
    // the entire walk to GMP integers.
    bool fits = narrow(in.full_start) && narrow(in.full_end) && narrow(in.start) && narrow(in.end);
    for (const mpz_class& b : in.boundaries) fits = fits && narrow(b);
    for (const Lane& lane : in.lanes)
        for (const auto& s : lane.frames) fits = fits && narrow(s.f0) && narrow(s.f1) && narrow(s.source);
    Reframes bases(reframes);
    return fits ? lay_cuts<std::int64_t>(in, bases) : lay_cuts<mpz_class>(in, bases);
}

// ---- the legacy planner -------------------------------------------------------------------

// Python's max(a, b) and min(a, b): the first argument on ties.
nb::object py_max(nb::handle a, nb::handle b) {
    return nb::borrow(pykit::compare(b, a, Py_GT) ? b : a);
}
nb::object py_min(nb::handle a, nb::handle b) {
    return nb::borrow(pykit::compare(b, a, Py_LT) ? b : a);
}

// Python's true division, so two ints give a float and a zero divisor raises ZeroDivisionError.
nb::object div(nb::handle a, nb::handle b) {
    return pykit::checked(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

// The (start, end, clip) entries of one lane that are exact 3-tuples of exact 64-bit ints,
// with their frames; the tuples are held, so a pointer still in the lane is the same tuple.
struct LaneFrames {
    // An entry that does not qualify is stored as null with the frames 0 and 0, which keeps both
    // vectors aligned with the list.
    std::vector<nb::object> held;
    std::vector<std::pair<std::int64_t, std::int64_t>> frames;

    // A null slot never equals a live entry, and an index past the cached length, as when the list
    // has grown since, gives false. In both cases the walk falls back to the full visit.
    bool holds(Py_ssize_t i, nb::handle entry) const {
        return static_cast<std::size_t>(i) < held.size() &&
               held[static_cast<std::size_t>(i)].ptr() == entry.ptr();
    }
};

// The lanes of one call, each read once, by the identity of its list.
class LaneCache {
public:
    const LaneFrames& of(nb::handle list) {
        for (std::size_t i = 0; i < lists_.size(); ++i)
            if (lists_[i].ptr() == list.ptr()) return lanes_[i];
        // The held reference keeps the list alive, so its address cannot be taken by another list
        // and match the wrong lane.
        lists_.push_back(nb::borrow(list));
        LaneFrames& lane = lanes_.emplace_back();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
            nb::handle entry = PyList_GET_ITEM(list.ptr(), i);
            std::optional<std::int64_t> s, e;
            // Exact tuples only: a subclass could unpack to something other than its stored items,
            // so it is left to the full visit.
            if (PyTuple_CheckExact(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 3) {
                s = small_int(PyTuple_GET_ITEM(entry.ptr(), 0));
                e = small_int(PyTuple_GET_ITEM(entry.ptr(), 1));
            }
            lane.held.push_back(s && e ? nb::borrow(entry) : nb::object());
            lane.frames.emplace_back(s ? *s : 0, e ? *e : 0);
        }
        return lane;
    }

private:
    std::vector<nb::object> lists_;
    // A deque, because of() returns references into it and appending to a deque leaves references
    // to earlier elements valid.
    std::deque<LaneFrames> lanes_;
};

// Walks the cuts in start order, clamps each to the scope and lays it over its device's entries
// from a moving cursor, giving gaps where no entry covers the cursor. Frames come from to_frames
// and are reported relative to scope0. Comparisons and arithmetic go through Python's operators,
// so the results keep the types those operators give.
nb::object legacy_shots(nb::handle seq, nb::handle spans_by_device, nb::handle rotations,
                        nb::handle to_frames, nb::handle scope_start, nb::handle scope_end,
                        nb::handle frame_rate, nb::handle reframes) {
    const State& st = state();
    nb::list shot_list, gap_list;
    nb::object cuts = seq.attr("cuts");
    // Returns before to_frames is called or the cuts are sorted.
    if (!pykit::truthy(cuts) || pykit::compare(scope_end, scope_start, Py_LE))
        return pair_of_lists(shot_list, gap_list);
    Reframes bases(reframes);
    nb::object scope0 = to_frames(scope_start);
    nb::list ordered = nb::borrow<nb::list>(st.sorted(cuts, "key"_a = st.by_start));
    const Py_ssize_t n = PyList_GET_SIZE(ordered.ptr());
    const nb::object hundred = st.hundred, no_entries = st.empty_tuple;
    LaneCache lane_cache;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle cut = PyList_GET_ITEM(ordered.ptr(), i);
        // The first cut begins at the scope start whatever its own time, and each cut ends where
        // the next begins. With a scope of 10 to 20 s and cuts at 0, 4 and 15, the first would run
        // from 10 to 4 and is skipped below, the second covers 10 to 15 and the third 15 to 20.
        nb::object f0 = i == 0 ? scope0 : to_frames(py_max(get(cut, state().n.t_start_sec), scope_start));
        nb::object f1 = i + 1 < n ? to_frames(py_min(get(nb::handle(PyList_GET_ITEM(ordered.ptr(), i + 1)),
                                                         state().n.t_start_sec),
                                                     scope_end))
                                  : to_frames(scope_end);
        if (pykit::compare(f1, f0, Py_LE)) continue;

        // The zoom ramps over the cut's part in the scope, [f0, f1).
        nb::object scale_a = hundred, scale_b = hundred;
        nb::object zoom = get(cut, state().n.zoom);
        if (!zoom.is_none()) {
            nb::object dir = get(zoom, state().n.dir);
            if (pykit::compare(dir, st.none_text, Py_NE)) {
                nb::object amount = get(zoom, state().n.amount);
                if (pykit::compare(amount, st.zero, Py_GT)) {
                    (pykit::compare(dir, st.in_text, Py_EQ) ? scale_b : scale_a) =
                        pykit::add(hundred, amount);
                }
            }
        }
        nb::object device = get(cut, state().n.device_id);
        nb::object ask = bases.ask(device, cut);
        nb::object width = pykit::sub(f1, f0), ramp = pykit::sub(scale_b, scale_a);
        // Linear between the two ends: for a cut over frames 0 to 50 that zooms from 100 to 120,
        // frame 25 gives 100 + 20 * (25 / 50) = 110. The width is positive because cuts with f1 <=
        // f0 were skipped above.
        const auto percent_at = [&](nb::handle frame) {
            return pykit::add(scale_a, pykit::mul(ramp, div(pykit::sub(frame, f0), width)));
        };

        nb::object cursor = f0;
        // A 64-bit copy of the cursor for the quick test, empty when the cursor is no such int. It
        // must be refreshed whenever a visit moves the cursor.
        std::optional<std::int64_t> cursor64 = small_int(cursor);
        const std::optional<std::int64_t> f1_64 = small_int(f1);
        // One entry of the walk; true once the cut is covered.
        const auto visit = [&](nb::handle entry) {
            auto [span_start, span_end, clip] = pykit::unpack<3>(entry);
            // An entry outside the uncovered part is passed over without ending the walk, since
            // nothing here has checked that the lane is in order.
            if (pykit::compare(span_end, cursor, Py_LE) || pykit::compare(span_start, f1, Py_GE))
                return false;
            if (pykit::compare(span_start, cursor, Py_GT)) {
                gap_list.append(
                    pykit::fill_record(st.gap, st.gap_names,
                                       {pykit::sub(cursor, scope0), pykit::sub(span_start, scope0), device}));
                cursor = span_start;
            }
            // An entry is used only from the cursor on, so where two overlap the earlier one in
            // the list wins. With the cursor at 10, a cut end of 25 and entries 0 to 20 and 15 to
            // 30, the shots cover 10 to 20 and then 20 to 25.
            nb::object item_end = py_min(span_end, f1);
            nb::object percent_a = percent_at(cursor), percent_b = percent_at(item_end);
            nb::object name = get(clip, state().n.name);
            nb::object path = get(clip, state().n.file_path);
            nb::object rotation = pykit::mapping_get(rotations, nb::make_tuple(device, name), st.zero);
            // The source offset is the distance from the entry's start to the cursor: a shot that
            // begins at frame 20 in an entry starting at 15 gets 5 / frame_rate seconds. The last
            // two fields, which hold the source frame and plan hash in the mapped planner, are
            // None.
            shot_list.append(pykit::fill_record(
                st.shot, st.shot_names,
                {device, path, name, rotation, pykit::sub(cursor, scope0), pykit::sub(item_end, scope0),
                 div(pykit::sub(cursor, span_start), frame_rate), div(percent_a, hundred),
                 div(percent_b, hundred), nb::make_tuple(percent_a, percent_b), ask, nb::none(),
                 nb::none()}));
            cursor = item_end;
            cursor64 = small_int(cursor);
            return pykit::compare(cursor, f1, Py_GE);
        };
        // A device without entries yields the empty tuple, takes the iterator branch and ends as
        // one gap over the whole cut.
        nb::object entries = pykit::mapping_get(spans_by_device, device, no_entries);
        if (PyList_CheckExact(entries.ptr()) && cursor64 && f1_64) {
            // Read as list iteration reads it (the length again at every step). An entry still
            // the very tuple the lane's cache holds is passed over on its cached frames when it
            // ends at or before the cursor or starts at or after the cut's end, as Python's
            // comparisons of those exact ints would decide.
            const LaneFrames& cached = lane_cache.of(entries);
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
                nb::handle entry = PyList_GET_ITEM(entries.ptr(), i);
                if (cached.holds(i, entry) && cursor64) {
                    const auto [s, e] = cached.frames[static_cast<std::size_t>(i)];
                    if (e <= *cursor64 || s >= *f1_64) continue;
                }
                // The entry is borrowed into an owned reference because visit runs Python code
                // that could change the list and drop the tuple while it is in use.
                if (visit(nb::borrow(entry))) break;
            }
        } else {
            nb::object it = pykit::checked(PyObject_GetIter(entries.ptr()));
            while (PyObject* raw = PyIter_Next(it.ptr()))
                if (visit(nb::steal(raw))) break;
        }
        // PyIter_Next returns null both at the end and on an error, so a failed iteration is told
        // apart only here, before the closing gap is added.
        if (PyErr_Occurred()) throw nb::python_error();
        // What the entries left uncovered at the end of the cut becomes one last gap.
        if (pykit::compare(cursor, f1, Py_LT))
            gap_list.append(pykit::fill_record(st.gap, st.gap_names,
                                               {pykit::sub(cursor, scope0), pykit::sub(f1, scope0), device}));
    }
    return pair_of_lists(shot_list, gap_list);
}

// Whether any entry of any device is a mapped span, devices in order, stopping at the first.
bool any_mapped(nb::handle spans_by_device) {
    nb::object lanes = pykit::checked(PyObject_GetIter(spans_by_device.attr("values")().ptr()));
    while (PyObject* lane = PyIter_Next(lanes.ptr())) {
        nb::object entries = pykit::checked(PyObject_GetIter(lane));
        Py_DECREF(lane);
        while (PyObject* entry = PyIter_Next(entries.ptr())) {
            const bool mapped = is_instance(entry, state().mapped_span);
            Py_DECREF(entry);
            if (mapped) return true;
        }
        // Without this check an iterator that failed would look like a lane that simply ended, and
        // the scan would go on with an error pending.
        if (PyErr_Occurred()) throw nb::python_error();
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return false;
}

}  // namespace

namespace shots_py {

void add_planners(nb::module_& m) {
    m.def(
        "_mapped_shots",
        [](nb::handle seq, nb::handle spans_by_device, nb::handle rotations, nb::handle to_frames,
           nb::handle scope_start, nb::handle scope_end, nb::handle frame_rate, nb::handle reframes,
           nb::handle editorial_frame_bounds) {
            return mapped_shots(seq, spans_by_device, rotations, to_frames, scope_start, scope_end,
                                frame_rate, reframes, editorial_frame_bounds);
        },
        "seq"_a.none(), "spans_by_device"_a.none(), "rotations"_a.none(), "to_frames"_a.none(),
        "scope_start"_a.none(), "scope_end"_a.none(), "frame_rate"_a.none(), "reframes"_a.none(),
        "editorial_frame_bounds"_a.none(),
        nb::sig("def _mapped_shots(seq: vontra_ko.modules.cuts.document.CutSequence, "
                "spans_by_device: collections.abc.Mapping[str, collections.abc.Sequence[MappedVideoSpan]], "
                "rotations: collections.abc.Mapping[tuple[str, str], int], "
                "to_frames: collections.abc.Callable[[float], int], scope_start: float, scope_end: float, "
                "frame_rate: fractions.Fraction | int, "
                "reframes: collections.abc.Mapping[str, vontra_ko.modules.cuts.document.Reframe] | None, "
                "editorial_frame_bounds: tuple[int, int] | None) -> tuple[list[Shot], list[Gap]]"),
        "The shots and gaps of a cut sequence laid frame-exactly over mapped spans.\n"
        "\n"
        "Every time becomes a frame on the exact grid of frame_rate and must equal to_frames' answer;\n"
        "cuts are clamped to the editorial bounds and the zoom ramps over each cut's whole extent.\n"
        "Raises ValueError for an inexact or non-positive rate, spans that are not mapped, differ in\n"
        "rate or origin or overlap, missing or reversed bounds, a trim outside them, and a callback\n"
        "that disagrees with the grid.");
    // The public entry point, where the editorial bounds are optional and keyword-only, unlike the
    // required argument of _mapped_shots.
    m.def(
        "shots_for_sequence",
        [](nb::handle seq, nb::handle spans_by_device, nb::handle rotations, nb::handle to_frames,
           nb::handle scope_start, nb::handle scope_end, nb::handle frame_rate, nb::handle reframes,
           nb::handle editorial_frame_bounds) {
            // Given bounds decide at once and the spans are not scanned. Without bounds, a single
            // mapped span still selects the frame-exact planner, which then refuses the call for a
            // mixed lane or for the missing bounds instead of falling back to the legacy
            // arithmetic.
            if (!editorial_frame_bounds.is_none() || any_mapped(spans_by_device))
                return mapped_shots(seq, spans_by_device, rotations, to_frames, scope_start, scope_end,
                                    frame_rate, reframes, editorial_frame_bounds);
            return legacy_shots(seq, spans_by_device, rotations, to_frames, scope_start, scope_end,
                                frame_rate, reframes);
        },
        "seq"_a.none(), "spans_by_device"_a.none(), "rotations"_a.none(), "to_frames"_a.none(),
        "scope_start"_a.none(), "scope_end"_a.none(), "frame_rate"_a.none(), "reframes"_a.none() = nb::none(),
        nb::kw_only(), "editorial_frame_bounds"_a.none() = nb::none(),
        nb::sig(
            "def shots_for_sequence(seq: vontra_ko.modules.cuts.document.CutSequence, "
            "spans_by_device: collections.abc.Mapping[str, collections.abc.Sequence[MappedVideoSpan | "
            "tuple[int, int, object]]], rotations: collections.abc.Mapping[tuple[str, str], int], "
            "to_frames: collections.abc.Callable[[float], int], scope_start: float, scope_end: float, "
            "frame_rate: float | fractions.Fraction | int, "
            "reframes: collections.abc.Mapping[str, vontra_ko.modules.cuts.document.Reframe] | None = None, "
            "*, editorial_frame_bounds: tuple[int, int] | None = None) -> tuple[list[Shot], list[Gap]]"),
        "The shots and gaps of a cut sequence, output frames counted from the scope start.\n"
        "\n"
        "Frame-exact over mapped spans when editorial_frame_bounds is given or any span is mapped (the\n"
        "errors of _mapped_shots); otherwise over the caller's (start, end, clip) frames with Python's\n"
        "own arithmetic, where a malformed entry raises the unpacking error and a zero rate\n"
        "ZeroDivisionError.");
}

}  // namespace shots_py
