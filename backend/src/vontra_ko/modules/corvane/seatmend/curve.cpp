// The correlation curve, its peaks and the two recovery searches over Python arguments.
#include <cmath>
#include <limits>
#include <numeric>

#include "common.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/parallel.h"
#include "pykit/pyops.h"

namespace seatmend {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The lowest (upper = false) or highest (upper = true) lag that a bound of any Python
// number admits, saturated at the int64 range; nothing for a NaN bound, which admits none.
std::optional<std::int64_t> lag_bound(nb::handle bound, bool upper) {
    // An int, bool included, is its own floor and ceiling, so `upper` plays no part here.
    if (PyLong_Check(bound.ptr())) return pykit::index_clamped(bound);
    if (PyFloat_Check(bound.ptr())) {
        const double d = PyFloat_AS_DOUBLE(bound.ptr());
        if (std::isnan(d)) return std::nullopt;
        // Rounding goes inward, so only lags inside the real interval are admitted: bounds 2.3 and
        // 5.7 give lags 3 and 5.
        const double whole = upper ? std::floor(d) : std::ceil(d);
        // The limit is written as 2^63 because a double holds that exactly but cannot hold kMax.
        // Casting a value this large, or infinity, to int64 would be undefined, so both range
        // tests must come before the cast.
        if (whole >= 9223372036854775808.0) return kMax;
        if (whole < -9223372036854775808.0) return -kMax;
        return static_cast<std::int64_t>(whole);
    }
    if (PyIndex_Check(bound.ptr())) return pykit::index_clamped(bound);
    // Other number types, such as Fraction or Decimal, round through Python's own floor or ceil;
    // one that supports neither raises from the call.
    return pykit::index_clamped(pykit::import_attr("math", upper ? "floor" : "ceil")(bound));
}

// m, R and, when the clip fits inside the reference, the curve.
struct Curve {
    // Set even when the curve stays empty; the default peak separation is derived from it.
    std::size_t m = 0;
    std::vector<double> values;
};

// A reference at least this long is transformed on one thread while the clip is on
// another; shorter ones are not worth a thread.
constexpr std::size_t kParallelFrames = std::size_t{1} << 16;

// ncc_full_curve without the GIL.
std::vector<double> full_curve(std::span<const double> clip, std::span<const double> ref) {
    // A clip longer than the reference also goes this way, since its curve is empty and there is
    // nothing to transform.
    if (ref.size() < kParallelFrames || clip.size() > ref.size()) return core::ncc_full_curve(clip, ref);
    std::optional<core::Reference> prepared;
    std::optional<core::ClipTransform> transform;
    // The product of the two spectra needs equal transform lengths, so the clip takes the length
    // that the reference picks for itself.
    const std::size_t fft_len = core::fft_length(ref.size());
    // Each job fills only its own optional, so they share no writes. Both must have finished
    // before the dereferences below.
    pykit::run_parallel(2, 2, [&](std::size_t i) {
        if (i == 0)
            prepared.emplace(ref);
        else
            transform.emplace(clip, fft_len);
    });
    return prepared->curve(std::move(*transform));
}

// Compares the Python lengths before converting anything, so envelopes that give no curve are
// never turned into arrays. Lengths 10 and 4 return m = 10 with no values.
Curve curve_between(nb::handle clip_env, nb::handle ref_env) {
    Curve out;
    out.m = length_of(clip_env);
    const std::size_t r = length_of(ref_env);
    if (out.m == 0 || r < out.m) return out;
    const Envelope clip = as_envelope(clip_env);
    const Envelope ref = as_envelope(ref_env);
    // Conversion needs the GIL and is done by now. Being declared after both envelopes, this guard
    // is destroyed first, so the GIL is held again when their arrays are released, on an exception
    // too.
    nb::gil_scoped_release unlocked;
    out.values = full_curve(clip.values(), ref.values());
    return out;
}

}  // namespace

State& state() {
    return pykit::state<State>();
}

Envelope as_envelope(nb::handle obj) {
    Envelope e{pykit::as_array<double>(obj)};
    if (e.array.ndim() != 1) pykit::raise(PyExc_ValueError, "an envelope must be a one-dimensional array");
    return e;
}

std::size_t length_of(nb::handle obj) {
    // A negative size means that Python has already set an error, for instance for an object
    // without a length.
    const Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) throw nb::python_error();
    return static_cast<std::size_t>(n);
}

// Must be entered with the GIL held; the caller keeps the reference's frames and the clip alive
// while it is released.
std::vector<double> curve_of(const core::Reference& ref, const Envelope& clip) {
    nb::gil_scoped_release unlocked;
    return ref.curve(clip.values());
}

std::optional<core::Peak> window_match(std::span<const double> curve, nb::handle predicted, nb::handle window,
                                       nb::handle floor) {
    if (curve.empty()) return std::nullopt;
    // The sums are taken on Python objects and clamped afterwards, so huge ints do not wrap.
    // Predicted 100 with window 5 searches lags 95 .. 105; a window of -1 gives 101 .. 99, which
    // holds no lag.
    const std::optional<std::int64_t> lo = lag_bound(pykit::sub(predicted, window), false);
    const std::optional<std::int64_t> hi = lag_bound(pykit::add(predicted, window), true);
    if (!lo || !hi) return std::nullopt;
    const std::optional<core::Peak> best = core::window_argmax(curve, *lo, *hi);
    // A NaN would pass the floor test below, because it never compares as less, so it is refused
    // here.
    if (!best || !std::isfinite(best->value)) return std::nullopt;
    if (pykit::compare(nb::float_(best->value), floor, Py_LT)) return std::nullopt;
    return best;
}

nb::object peak_tuple(const core::Peak& p) {
    return nb::make_tuple(nb::int_(p.lag), nb::float_(p.value));
}

nb::tuple ncc_full_curve(nb::handle clip_env, nb::handle ref_env) {
    Curve c = curve_between(clip_env, ref_env);
    // One offset per value, so a clip that does not fit yields two empty arrays.
    std::vector<std::int64_t> offsets(c.values.size());
    std::iota(offsets.begin(), offsets.end(), std::int64_t{0});
    return nb::make_tuple(pykit::to_numpy(std::move(offsets)), pykit::to_numpy(std::move(c.values)));
}

nb::list top_ncc_peaks(nb::handle clip_env, nb::handle ref_env, nb::handle k, nb::handle min_sep_samples) {
    Curve c = curve_between(clip_env, ref_env);
    nb::list out;
    if (c.values.empty()) return out;
    const std::int64_t sep =
        min_sep_samples.is_none() ? default_separation(c.m) : pykit::index_clamped(min_sep_samples);
    // With sep 3 and a best lag of 10, lags 7 .. 13 are shut out and the next peak comes from
    // outside them.
    for (const core::Peak& p : core::top_peaks(c.values, pykit::index_clamped(k), sep))
        out.append(peak_tuple(p));
    return out;
}

nb::object recover_global_argmax(nb::handle clip_env, nb::handle ref_env, nb::handle floor,
                                 nb::handle margin) {
    Curve c = curve_between(clip_env, ref_env);
    const std::vector<core::Peak> peaks = core::top_peaks(c.values, 2, default_separation(c.m));
    if (peaks.empty()) return nb::none();
    const double value0 = peaks[0].value;
    if (pykit::compare(nb::float_(value0), floor, Py_LT)) return nb::none();
    // Without a second peak the rival counts as -1.0, the lowest possible correlation: a lone 0.6
    // leads by 1.6.
    const double second = peaks.size() > 1 ? peaks[1].value : -1.0;
    // Peaks 0.75 and 0.5 lead by 0.25, which passes a margin of 0.25 and fails one of 0.3.
    if (pykit::compare(nb::float_(value0 - second), margin, Py_LT)) return nb::none();
    return peak_tuple(peaks[0]);
}

nb::object recover_ct_window(nb::handle clip_env, nb::handle ref_env, nb::handle predicted_rel_samples,
                             nb::handle window_samples, nb::handle floor) {
    Curve c = curve_between(clip_env, ref_env);
    // An empty curve needs no test of its own, as window_match returns nothing for it before it
    // looks at the other arguments.
    const std::optional<core::Peak> got =
        window_match(c.values, predicted_rel_samples, window_samples, floor);
    return got ? peak_tuple(*got) : nb::none();
}

}  // namespace seatmend
