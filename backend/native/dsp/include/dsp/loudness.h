#pragma once
// Integrated loudness after ITU-R BS.1770 as pyloudnorm's Meter measures it (K-weighting
// built from two RBJ cookbook biquads, 400 ms blocks with 75 % overlap, absolute gate at
// -70 LUFS and relative gate 10 LU below), and loudness normalisation by a plain gain.
// pyloudnorm's weighting coefficients differ from the BS.1770 tables (and from
// libebur128), so its design is reproduced here rather than taken from a library.
#include <array>
#include <cstddef>

namespace dsp {

struct Biquad {
    std::array<double, 3> b;
    std::array<double, 3> a;  // a[0] == 1
};

// The two K-weighting stages at `rate` Hz: high shelf (+4 dB, Q 1/sqrt(2), 1500 Hz), then
// high pass (Q 0.5, 38 Hz). Throws std::domain_error if rate == 0.
std::array<Biquad, 2> k_weighting(double rate);

// Integrated loudness in LUFS of frames x channels interleaved samples (channels 1 to 5,
// weighted 1, 1, 1, 1.41, 1.41). Each weighting stage filters in double and stores its
// result back in T, as pyloudnorm does on a copy of its input. Returns -inf when no block
// passes the gates (silence, or every block below -70 LUFS).
// Throws std::invalid_argument for more than five channels ("Audio must have five
// channels or less.") or fewer than 0.4 * rate frames ("Audio must have length greater
// than the block size."), and std::domain_error if rate == 0. As pyloudnorm's block count
// does, a rate that makes the count NaN or larger than 2^63 throws std::invalid_argument,
// one that makes it infinite std::overflow_error.
template <class T>
double integrated_loudness(const T* samples, std::size_t frames, std::size_t channels, double rate);

// The gain that pyloudnorm.normalize.loudness applies: 10 ** ((target - measured) / 20).
double loudness_gain(double measured_lufs, double target_lufs);

}  // namespace dsp
