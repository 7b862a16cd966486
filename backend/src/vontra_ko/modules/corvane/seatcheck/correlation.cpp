// Envelope correlation: the Pearson correlation of two stretches, the correlation of a
// clip envelope against a reference at one relative position, and the best correlation
// over a tolerance window of positions.
#include <cmath>

#include "common.h"
#include "core.h"
#include "pykit/errors.h"

namespace seatcheck {

namespace core = vontra::seatcheck;

double pearson_of(nb::handle a, nb::handle b) {
    const Envelope x = as_envelope(a);
    const Envelope y = as_envelope(b);
    if (x.size() != y.size()) pykit::raise(PyExc_ValueError, "the two stretches differ in length");
    if (x.size() < kReleaseCost) return core::pearson(x.array.data(), y.array.data(), x.size());
    nb::gil_scoped_release unlocked;
    return core::pearson(x.array.data(), y.array.data(), x.size());
}

double ncc_at_of(nb::handle clip_env, nb::handle ref_env, nb::handle start, nb::handle min_overlap_frac) {
    const Envelope clip = as_envelope(clip_env);
    const Envelope ref = as_envelope(ref_env);
    const std::int64_t position = index_clamped(start, core::kWindowLimit);
    const std::int64_t min_len = min_overlap(min_overlap_frac, clip.size());
    if (clip.size() < kReleaseCost) return core::ncc_at(clip.values(), ref.values(), position, min_len);
    nb::gil_scoped_release unlocked;
    return core::ncc_at(clip.values(), ref.values(), position, min_len);
}

double compute_placement_ncc(nb::handle clip_env, nb::handle ref_env, nb::handle offset_samples,
                             nb::handle tol_samples, nb::handle min_overlap_frac) {
    const Envelope clip = as_envelope(clip_env);
    const Envelope ref = as_envelope(ref_env);
    if (clip.size() == 0 || ref.size() == 0) return std::nan("");
    return placement_ncc(clip, ref, offset_samples, tol_samples, min_overlap_frac);
}

}  // namespace seatcheck
