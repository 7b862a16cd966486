#pragma once
// The error bounds that the C++ tests' floating-point tolerances come from (the same as the
// Python suites' fpbound.py), so that a comparison holds on any processor's code paths (FFTW's
// vector or scalar code, the C library's FMA variants or not) and still catches a real fault.
#include <cmath>
#include <cstddef>
#include <limits>

namespace roundoff {

// Unit roundoffs: a correctly rounded operation is within kU (kU32) of the exact result,
// relative to it. A sum of n terms in any order is within (n - 1)·u of the sum of their sizes.
inline constexpr double kU = std::numeric_limits<double>::epsilon() / 2;
inline constexpr double kU32 = std::numeric_limits<float>::epsilon() / 2;

// A bound on any bin's error of an n-point transform, relative to the norm of all its bins
// (√n·‖x‖ for a forward transform), whatever library and code path computes it: each radix-p
// pass adds at most (p + 4)·2u of the pass's norm (p-point sums with twiddles within 2u; for
// p = 2 Higham's log2(n)·(u + γ4·(√2 + u)) is within it), a large prime done by Rader's or
// Bluestein's convolution within the direct pass's p terms too.
inline double fft_error(std::size_t n, double u = kU) {
    double bound = 0;
    for (std::size_t p = 2; p * p <= n; ++p)
        while (n % p == 0) {
            bound += static_cast<double>(p + 4) * 2 * u;
            n /= p;
        }
    if (n > 1) bound += static_cast<double>(n + 4) * 2 * u;
    return bound > 0 ? bound : 2 * u;
}

// fft_error for any 7-smooth length up to n_max: a radix-p pass adds (p + 4)·2u for log2(p)
// doublings, at most 12u per doubling.
inline double smooth_fft_error(double n_max, double u = kU) { return 12 * u * std::log2(std::fmax(n_max, 2)); }

// Each lag's error of a cross-correlation computed through transforms of a length up to n_max
// of inputs with norms norm_a and norm_c: two forward transforms and the inverse, each within
// smooth_fft_error of its norm, the products 2u more, over √n·‖a‖·‖c‖.
inline double correlation_error(double norm_a, double norm_c, double n_max) {
    return (3 * smooth_fft_error(n_max) + 4 * kU) * std::sqrt(n_max) * norm_a * norm_c;
}

// How far two computations of the correlation of two series of n values may lie apart in any
// order of summing, from each side's largest size, its centred norm (a lower bound serves) and
// the correlation's size r (1 serves). The means are within n·u of the largest value, so each
// centred value within e = (n + 2)·u·max|x|; the centred sums are then within
// √n·(e_b·√S_aa + e_a·√S_bb) + n·e_a·e_b + (n + 1)·u·√(S_aa·S_bb) (Cauchy-Schwarz), which moves
// r by that over √(S_aa·S_bb), and by r/2 of the two norms' relative errors; three roundings
// more, and twice the whole, one for each side.
inline double pearson_bound_of(double n, double max_a, double norm_a, double max_b, double norm_b, double r = 1) {
    if (norm_a == 0 || norm_b == 0) return std::numeric_limits<double>::infinity();
    const double ra = (n + 2) * kU * max_a / norm_a, rb = (n + 2) * kU * max_b / norm_b;
    const double cross = std::sqrt(n) * (ra + rb) + n * ra * rb + (n + 1) * kU;
    const double own = 2 * std::sqrt(n) * (ra + rb) + n * (ra * ra + rb * rb) + 2 * (n + 1) * kU;
    return 2 * (cross + std::fabs(r) * own / 2 + 3 * kU);
}

}  // namespace roundoff
