/*
 * Finds where a short signal best matches inside a longer one, with one product of Fourier
 * transforms in place of a sum per lag. Both signals are normalised and zero-filled by the same
 * helper into buffers that are transformed in place. The excerpt's buffer then receives the
 * product and, after the inverse, the correlation. One pass over the valid lags gives peak and
 * mean, a second the deviation.
 */
#include "core.h"

#include <cmath>
#include <complex>
#include <cstring>

#include "vfft/fft.h"

namespace pipeline {

namespace {

// x / (||x||2 + 1e-9) into dst[0, n), zeros up to `padded`.
void unit_energy(const float* x, std::size_t n, double* dst, std::size_t padded) {
    double energy = 0.0;
    for (std::size_t i = 0; i < n; ++i) energy += static_cast<double>(x[i]) * static_cast<double>(x[i]);
    const double scale = 1.0 / (std::sqrt(energy) + norm_floor);
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<double>(x[i]) * scale;
    std::memset(dst + n, 0, (padded - n) * sizeof(double));
}

}  // namespace

std::optional<Peak> narrow_peak(const float* excerpt, std::size_t m, const float* clip, std::size_t n) {
    if (n == 0 || m <= n) return std::nullopt;
    const std::size_t size = vfft::next_fast_len(m, true);
    const std::size_t padded = vfft::padded_real_size(size);
    vfft::Buffer<double> a(padded), b(padded);
    unit_energy(excerpt, m, a.data(), padded);
    unit_energy(clip, n, b.data(), padded);
    vfft::rfft_inplace(a.data(), size);
    vfft::rfft_inplace(b.data(), size);
    std::complex<double>* fa = a.complex_data();
    const std::complex<double>* fb = b.complex_data();
    // The conjugate on the clip's spectrum makes this a correlation; without it the product would
    // be a convolution.
    for (std::size_t k = 0; k < size / 2 + 1; ++k) fa[k] *= std::conj(fb[k]);
    vfft::irfft_inplace(a.data(), size);

    const double* c = a.data();
    const std::size_t lags = m - n + 1;
    Peak peak;
    double sum = 0.0;
    for (std::size_t k = 0; k < lags; ++k) {
        // The strict comparison keeps the earliest of equal peaks.
        if (c[k] > c[peak.index]) peak.index = k;
        sum += c[k];
    }
    const double mean = sum / static_cast<double>(lags);
    double squares = 0.0;
    for (std::size_t k = 0; k < lags; ++k) squares += (c[k] - mean) * (c[k] - mean);
    const double deviation = std::sqrt(squares / static_cast<double>(lags));
    peak.score = deviation > deviation_floor ? (c[peak.index] - mean) / deviation : 0.0;
    return peak;
}

}  // namespace pipeline
