/*
 * Reads the Python arguments of the envelope placement gate into C++ numbers and float64 views,
 * then runs the correlation search of core on them. An exact Python float takes a short C++ path,
 * while other number types go through Python's own operators so that their arithmetic is kept.
 * placement_ncc turns a fraction and a tolerance into a least overlap and a window, and
 * search_window cuts that window to the positions worth trying. make_state has to run before the
 * first call that reads state(), as min_overlap does for a fraction that is not an exact float.
 */
#include "common.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/pyfloat.h"
#include "pykit/words.h"

namespace seatcheck {

namespace core = vontra::seatcheck;

// Fills the words and math.ceil only; tol_samples and min_overlap_frac are not set here.
void make_state() {
    State& x = pykit::make_state<State>();
    const std::pair<PyObject * State::*, const char*> words[] = {
        {&State::clip_id, "clip_id"},
        {&State::clip_name, "clip_name"},
        {&State::device_id, "device_id"},
        {&State::status, "status"},
        {&State::duration_seconds, pykit::fields::duration_seconds},
        {&State::offset_seconds, pykit::fields::offset_seconds},
        {&State::offset_frames, pykit::fields::offset_frames},
        {&State::gate_reason, pykit::fields::gate_reason},
        {&State::gate_status, pykit::fields::gate_status},
        {&State::placement_ncc, pykit::fields::placement_ncc},
        {&State::auto_accepted, pykit::words::auto_accepted},
        {&State::pending_review, pykit::words::pending_review},
        {&State::placement, "placement"},
        {&State::rescued, "placement_rescued_clock"},
        {&State::refined, "placement_rescued_clock_refined"},
        {&State::get, "get"},
        {&State::lower, "lower"},
    };
    // release() hands the new reference to the raw pointer, so the string outlives the temporary
    // that held it.
    for (const auto& [member, word] : words)
        x.*member = pykit::checked(PyUnicode_InternFromString(word)).release().ptr();
    x.math_ceil = pykit::import_attr("math", "ceil").release().ptr();
}

const State& state() {
    return pykit::state<State>();
}

// A NaN v compares false, so a missing correlation does not count as below the threshold.
bool less_than(double v, nb::handle threshold) {
    if (PyFloat_CheckExact(threshold.ptr())) return v < PyFloat_AS_DOUBLE(threshold.ptr());
    return pykit::compare(nb::float_(v), threshold, Py_LT);
}

std::int64_t round_frames(double x, std::int64_t limit) {
    // Without this check a NaN would pass both clamps of round_clamped and reach an undefined
    // integer cast.
    if (!std::isfinite(x)) pykit::round_to_int64(x);  // raises Python's ValueError / OverflowError
    return core::round_clamped(x, limit);
}

Envelope as_envelope(nb::handle obj) {
    Envelope e{pykit::as_array<double>(obj)};
    if (e.array.ndim() != 1) pykit::raise(PyExc_ValueError, "an envelope must be a one-dimensional array");
    return e;
}

nb::object empty_envelope() {
    return pykit::to_numpy(std::vector<double>{});
}

// With a fraction of 0.5, 101 frames need ceil(50.5) = 51.
std::int64_t min_overlap(nb::handle min_overlap_frac, std::size_t clip_len) {
    std::int64_t need;
    if (PyFloat_CheckExact(min_overlap_frac.ptr())) {
        const double product = PyFloat_AS_DOUBLE(min_overlap_frac.ptr()) * static_cast<double>(clip_len);
        if (!std::isfinite(product)) pykit::ceil_to_int64(product);  // raises as math.ceil does
        need = core::round_clamped(std::ceil(product), core::kPositionLimit);
    } else {
        nb::object product =
            pykit::checked(PyNumber_Multiply(min_overlap_frac.ptr(), nb::int_(clip_len).ptr()));
        nb::object ceiling = nb::handle(state().math_ceil)(product);
        need = index_clamped(ceiling, core::kPositionLimit);
    }
    // A single frame has no variance and would correlate as 0.0, hence at least two, even for a
    // zero or negative fraction.
    return std::max<std::int64_t>(2, need);
}

double search_window(const Envelope& clip, const Envelope& ref, std::int64_t lo, std::int64_t hi,
                     std::int64_t min_len) {
    const core::Positions ok = core::admissible_positions(static_cast<std::int64_t>(clip.size()),
                                                          static_cast<std::int64_t>(ref.size()), min_len);
    // With 10 clip frames, 100 reference frames and min_len 5, positions -5 to 95 are admissible,
    // both ends included.
    const std::int64_t first = std::max(lo, ok.lo);
    const std::int64_t last = std::min(hi, ok.hi);
    if (first > last) return std::nan("");
    auto search = [&] { return core::best_ncc(clip.values(), ref.values(), first, last, min_len); };
    // The cost counts only the positions left after the cut, so a huge window over short envelopes
    // keeps the GIL.
    if (core::search_cost(clip.size(), last - first + 1) < kReleaseCost) return search();
    // The search reads only plain spans, whose arrays the caller's envelopes keep alive.
    nb::gil_scoped_release unlocked;
    return search();
}

double placement_ncc(const Envelope& clip, const Envelope& ref, nb::handle offset_samples,
                     nb::handle tol_samples, nb::handle min_overlap_frac) {
    const std::int64_t min_len = min_overlap(min_overlap_frac, clip.size());
    // The window's ends in Python ints, clamped only then: ends beyond the limit leave
    // the same admissible positions inside.
    nb::object offset = pykit::checked(PyNumber_Index(offset_samples.ptr()));
    // PyNumber_Index refuses a float with TypeError instead of truncating it.
    nb::object tol = pykit::checked(PyNumber_Index(tol_samples.ptr()));
    const std::int64_t lo =
        index_clamped(pykit::checked(PyNumber_Subtract(offset.ptr(), tol.ptr())), core::kWindowLimit);
    const std::int64_t hi =
        index_clamped(pykit::checked(PyNumber_Add(offset.ptr(), tol.ptr())), core::kWindowLimit);
    return search_window(clip, ref, lo, hi, min_len);
}

}  // namespace seatcheck
