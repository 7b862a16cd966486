#pragma once
// Linear filtering as scipy.signal does it: lfilter's transposed direct form II,
// lfilter_zi's steady-state initial conditions, and filtfilt's zero-phase forward and
// backward pass over an odd extension of the signal.
#include <cstddef>
#include <vector>

#include "dsp/butterworth.h"

namespace dsp {

// Initial state of lfilter for the steady state of the step response
// (scipy.signal.lfilter_zi). Needs tf.a[0] != 0.
std::vector<double> lfilter_zi(const TransferFunction& tf);

// Filters data[0..n) in place with state z (size max(len(a), len(b)) - 1, updated).
// step -1 runs from data[n-1] down to data[0], as scipy filters a reversed signal.
void lfilter_inplace(const TransferFunction& tf, double* data, std::size_t n, double* z, int step = 1);

// The extension filtfilt adds at each end by default: 3 * max(len(a), len(b)).
std::size_t filtfilt_padlen(const TransferFunction& tf);

// scipy.signal.filtfilt(b, a, x) with its defaults (odd extension of filtfilt_padlen
// samples, steady-state initial conditions), written to out[0..n) (out may alias x).
// The extension is computed in the input's precision (float arithmetic for float x),
// the filtering in double. Throws std::invalid_argument
// "The length of the input vector x must be greater than padlen, which is N."
// when n <= padlen.
template <class In, class Out>
void filtfilt(const TransferFunction& tf, const In* x, std::size_t n, Out* out);

}  // namespace dsp
