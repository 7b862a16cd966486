#pragma once
// What the binding files of the envelope placement gate share: the module's state,
// envelopes as float64 views, and the reading of Python numbers the way the gate's
// arithmetic does.
#include <cstdint>
#include <span>

#include <nanobind/nanobind.h>

#include "pykit/arrays.h"
#include "pykit/pyops.h"

namespace seatcheck {

namespace nb = nanobind;

using pykit::as_double;      // float(v) of a number
using pykit::index_clamped;  // operator.index(v), clamped

// What the module makes or looks up once at import (pykit::make_state in NB_MODULE):
// interned attribute names and status words, math.ceil, and the defaults of
// compute_placement_ncc and _ncc_at as bound at load, which the gate and the refinement
// call those functions with.
struct State {
    PyObject* clip_id;
    PyObject* clip_name;
    PyObject* device_id;
    PyObject* status;
    PyObject* duration_seconds;
    PyObject* offset_seconds;
    PyObject* offset_frames;
    PyObject* gate_reason;
    PyObject* gate_status;
    PyObject* placement_ncc;
    PyObject* auto_accepted;
    PyObject* pending_review;
    PyObject* placement;
    PyObject* rescued;  // "placement_rescued_clock"
    PyObject* refined;  // "placement_rescued_clock_refined"
    PyObject* get;
    PyObject* lower;
    PyObject* math_ceil;  // math.ceil
    nb::object tol_samples;
    nb::object min_overlap_frac;
};
// Creates and fills the state at import; state() reads it.
void make_state();
const State& state();

// Work of fewer element-operations than this runs with the GIL held: releasing and taking
// it back would cost more than the work.
inline constexpr std::size_t kReleaseCost = std::size_t{1} << 15;

// ---- Numbers ----------------------------------------------------------------------------

// `v < threshold` for a float v against any real threshold, with Python's comparison.
bool less_than(double v, nb::handle threshold);

// round(x) of the gate's products (envelope frames): NaN raises ValueError and +-inf
// OverflowError as Python's round() does; results beyond `limit` are clamped to it.
std::int64_t round_frames(double x, std::int64_t limit);

// ---- Envelopes ----------------------------------------------------------------------------

// An envelope read as float64 in place (numpy.asarray with dtype float64); the view keeps
// the array alive. Anything but a one-dimensional array raises ValueError.
struct Envelope {
    pykit::ArrayView<double> array;
    std::span<const double> values() const { return {array.data(), array.shape(0)}; }
    std::size_t size() const { return array.shape(0); }
};
Envelope as_envelope(nb::handle obj);

// The empty float64 array that stands for "no envelope".
nb::object empty_envelope();

// max(2, ceil(min_overlap_frac * clip_len)), with Python's arithmetic for any real
// fraction; a NaN product raises ValueError, an infinite one OverflowError.
std::int64_t min_overlap(nb::handle min_overlap_frac, std::size_t clip_len);

// The best correlation over positions lo..hi (clamped to +-kWindowLimit), or NaN; the GIL
// is released around long searches.
double search_window(const Envelope& clip, const Envelope& ref, std::int64_t lo, std::int64_t hi,
                     std::int64_t min_len);
// The same over [offset - tol, offset + tol], taken in Python ints of any size.
double placement_ncc(const Envelope& clip, const Envelope& ref, nb::handle offset_samples,
                     nb::handle tol_samples, nb::handle min_overlap_frac);

// ---- Functions (Python-facing bodies) ----------------------------------------------------

nb::object rms_envelope(nb::handle waveform, nb::handle sr, nb::handle env_hz);
nb::object decode_placement_envelope(nb::handle path, nb::handle sr, nb::handle env_hz);
double pearson_of(nb::handle a, nb::handle b);
double compute_placement_ncc(nb::handle clip_env, nb::handle ref_env, nb::handle offset_samples,
                             nb::handle tol_samples, nb::handle min_overlap_frac);
double ncc_at_of(nb::handle clip_env, nb::handle ref_env, nb::handle start, nb::handle min_overlap_frac);

nb::list placed_intervals(nb::handle self, nb::handle results);
bool is_audio_source(nb::handle self, nb::handle r);
nb::object select_reference(nb::handle self, nb::handle target, nb::handle placed,
                            nb::handle audio_preferred);
nb::set placement_env_ids(nb::handle self, nb::handle results);
nb::dict device_clock_maps(nb::handle self, nb::handle results, nb::handle creation_times);
bool clock_agrees(nb::handle self, nb::handle r, nb::handle fit, nb::handle ct);
nb::list apply_seatcheck(nb::handle self, nb::handle results, nb::handle envelopes, nb::handle env_hz,
                         nb::handle floor, nb::handle creation_times);
nb::list refine_rescued_placements(nb::handle self, nb::handle results, nb::handle envelopes,
                                   nb::handle env_hz, nb::handle fps, nb::handle window_sec,
                                   nb::handle min_ncc, nb::handle min_gain);

nb::dict build_placement_envelopes(nb::handle clip_paths, nb::handle sr, nb::handle env_hz,
                                   nb::handle on_tick, nb::handle project_path);

}  // namespace seatcheck
