#pragma once
// What the binding files of the envelope recovery share: the module's state, envelopes as
// float64 views, and the curve, peak and window operations over Python arguments.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <nanobind/nanobind.h>

#include "core.h"
#include "pykit/arrays.h"
#include "pykit/record_names.h"

namespace seatmend {

namespace nb = nanobind;
namespace core = vontra::seatmend;

// Attribute names, status words and gate reasons, interned once at import.
struct State : pykit::RecordNames {
    nb::object recovered_ct, recovered_global;
    nb::object round;  // builtins.round
};
State& state();

// An envelope read as float64 in place (numpy.asarray with dtype float64); the view keeps
// the array alive. Anything but a one-dimensional array raises ValueError.
struct Envelope {
    pykit::ArrayView<double> array;
    std::span<const double> values() const { return {array.data(), array.shape(0)}; }
    std::size_t size() const { return array.shape(0); }
};
Envelope as_envelope(nb::handle obj);

// len(obj).
std::size_t length_of(nb::handle obj);

// The default peak separation: max(1, m) frames.
inline std::int64_t default_separation(std::size_t m) {
    return m == 0 ? 1 : static_cast<std::int64_t>(m);
}

// The curve of clip against ref with the GIL released.
std::vector<double> curve_of(const core::Reference& ref, const Envelope& clip);

// The window search over a curve: the lags from predicted - window to predicted + window
// (Python numbers of any size), their best value unless it is not finite or below floor.
std::optional<core::Peak> window_match(std::span<const double> curve, nb::handle predicted, nb::handle window,
                                       nb::handle floor);

// A (lag, value) pair of Python scalars.
nb::object peak_tuple(const core::Peak& p);

// ---- Functions (Python-facing bodies) -----------------------------------------------------

nb::tuple ncc_full_curve(nb::handle clip_env, nb::handle ref_env);
nb::list top_ncc_peaks(nb::handle clip_env, nb::handle ref_env, nb::handle k, nb::handle min_sep_samples);
nb::object recover_global_argmax(nb::handle clip_env, nb::handle ref_env, nb::handle floor,
                                 nb::handle margin);
nb::object recover_ct_window(nb::handle clip_env, nb::handle ref_env, nb::handle predicted_rel_samples,
                             nb::handle window_samples, nb::handle floor);

nb::list placed_intervals(nb::handle self, nb::handle results);
nb::list reference_candidates(nb::handle self, nb::handle target, nb::handle placed);
bool covers(nb::handle ref, nb::handle global_offset_sec, nb::handle dur_sec);
nb::object pick_ct_reference(nb::handle refs, nb::handle predicted_global_sec, nb::handle dur_sec);
void replace(nb::handle r, nb::handle new_offset_sec, nb::handle ncc, nb::handle frame_rate, nb::handle gate);
nb::set recovery_reference_ids(nb::handle self, nb::handle results);
nb::list apply_seatmend(nb::handle self, nb::handle results, nb::handle envelopes, nb::handle creation_times,
                        nb::handle env_hz, nb::handle floor, nb::handle ct_window_sec, nb::handle frame_rate);

}  // namespace seatmend
