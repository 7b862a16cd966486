#pragma once
// The numeric core of the offset search: unit-norm signals, full FFT cross-correlation in
// single precision, peak, sub-sample refinement, standard score and the two peak lists.
// No Python here; the module binds it and the run cache (lagseek_cache.h) builds on it.
//
// Lag convention: the full correlation of a master of M samples with a clip of N samples
// has M + N - 1 values, c[k] = sum over l of m[l] * n[l - k + N - 1]; index N - 1 is lag 0.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "vfft/fft.h"

namespace lagseek {

inline constexpr double norm_floor = 1e-9;
inline constexpr double deviation_floor = 1e-12;

// `size` values of T, `stride` elements apart (numpy strides divided by the item size).
template <class T>
struct Strided {
    const T* data = nullptr;
    std::ptrdiff_t stride = 1;
    std::size_t size = 0;
    double operator[](std::size_t i) const {
        return static_cast<double>(data[static_cast<std::ptrdiff_t>(i) * stride]);
    }
};
using Signal = std::variant<Strided<float>, Strided<double>>;

inline std::size_t size_of(const Signal& s) {
    return std::visit([](const auto& v) { return v.size; }, s);
}

// Per-thread scratch for correlations, reused between calls; storage above a size bound is
// given back after each call so that idle threads do not hold hundreds of megabytes.
struct Workspace {
    vfft::Buffer<float> a;  // master side; holds the correlation afterwards
    vfft::Buffer<float> b;  // clip side
    static constexpr std::size_t kept_floats = std::size_t{32} << 20;  // 128 MiB per buffer
    void trim() noexcept {
        if (a.size() > kept_floats) a.release();
        if (b.size() > kept_floats) b.release();
    }
};
Workspace& thread_workspace();

// The calling thread's workspace for the length of one measurement, trimmed when the
// lease ends. A measurement that starts on the same thread while another one holds the
// workspace (a Python argument whose arithmetic calls the module again) gets a workspace
// of its own, so results that the outer one holds in its workspace stay valid.
class WorkspaceLease {
public:
    WorkspaceLease();
    ~WorkspaceLease();
    WorkspaceLease(const WorkspaceLease&) = delete;
    WorkspaceLease& operator=(const WorkspaceLease&) = delete;
    Workspace& get() { return *ws_; }

private:
    Workspace* ws_;
    std::unique_ptr<Workspace> own_;  // set for a nested lease
};

// ---- threads for long correlations -----------------------------------------------------

// Threads one correlation may lend its long transforms while `running` correlations (itself
// included) are under way on `cores` cores: an even share of the machine, from 1 up to
// vfft::split_parts. A correlation running alone on an idle machine gets all of it.
unsigned correlation_threads(unsigned running, unsigned cores);

// Marks a correlation under way on this thread for its lifetime, and lends its long transforms
// the threads that the correlations under way leave idle, asked again at every parallel step
// (so a fine correlation at the end of a run takes the cores its neighbours hand back). A turn
// taken inside another on the same thread is part of it. The values of a correlation never
// depend on the threads it got (vfft::ParallelScope).
class CorrelationTurn {
public:
    CorrelationTurn();
    ~CorrelationTurn();
    CorrelationTurn(const CorrelationTurn&) = delete;
    CorrelationTurn& operator=(const CorrelationTurn&) = delete;

private:
    bool outermost_;
    std::optional<vfft::ParallelScope> threads_;
};

// ---- normalisation -------------------------------------------------------------------

// Euclidean norm of the samples as given, accumulated in double.
double euclidean_norm(const Signal& s);

// Whether a norm lets a signal be scaled to unit energy (finite and not below 1e-9).
inline bool usable_norm(double norm) {
    return norm >= norm_floor && norm <= 1.7976931348623157e308;
}

// Writes the samples converted to float32 and divided by the float32 norm, reversed when
// asked, into dst[0, size). Returns false when a written value is not finite.
bool scale_to_unit(const Signal& s, double norm, float* dst, bool reverse);

// The unit-norm copy of a signal into dst, or false when the signal cannot be normalised
// (norm not usable or a value that is not finite).
bool normalize(const Signal& s, float* dst, bool reverse = false);

// ---- correlation pipeline (shared by the direct path and the run cache) ----------------

// FFT length of the full correlation of m and n samples: vfft::shared_real_len(m + n - 1), a
// length measured fast, shared by the correlations of nearby sizes so that they reuse one
// plan (and, through the run cache, one spectrum of a signal they have in common).
std::size_t correlation_fft_length(std::size_t m, std::size_t n);

// Copies `count` unit-norm values into a transform buffer of padded_real_size(n) floats,
// reversed when asked, zero-padded, and transforms it in place to n/2 + 1 bins.
void spectrum_from_unit(const float* unit, std::size_t count, bool reverse, float* buf, std::size_t n);

// out[k] = master[k] * clip[k] * scale for n/2 + 1 bins; out may alias either input.
void multiply_spectra(const std::complex<float>* master, const std::complex<float>* clip,
                      std::complex<float>* out, std::size_t bins, float scale);

// The product of the two spectra of length n, with the inverse transform's 1/n folded in,
// into buf, transformed back in place; the first `total` values of buf are the correlation.
void correlation_from_spectra(const float* master, const float* clip, float* buf, std::size_t n);

// Direct full correlation of two signals into ws.a[0, m + n - 1); an empty span when either
// signal cannot be normalised. Neither signal may be empty.
std::span<const float> correlate_signals(const Signal& master, const Signal& clip, Workspace& ws);

// Full correlation of two unit-norm signals into ws.a[0, m + n - 1).
std::span<const float> correlate_unit(const float* master, std::size_t m, const float* clip, std::size_t n,
                                      Workspace& ws);

// ---- peak, refinement, score ----------------------------------------------------------

// First index of the largest value, a NaN counting as larger than any number.
template <class T>
std::size_t argmax(const Strided<T>& v);

// Vertex of the parabola through the values at p - 1, p, p + 1; p itself at either end or
// when the three values lie on a line. Not clamped.
template <class T>
double parabolic_refine(const Strided<T>& v, std::size_t p);

// Mean and population deviation of the values with every non-finite one counted as 0.
struct Moments {
    double mean = 0.0;
    double deviation = 0.0;
    bool any_finite = false;
};
template <class T>
Moments moments(const Strided<T>& v);

// (value at p - mean) / deviation with non-finite values as 0; 0.0 for no values, no finite
// value, or a deviation below 1e-12. p must be in range.
template <class T>
double standard_score(const Strided<T>& v, std::size_t p);

// Peak and score of a correlation in one sweep plus one deviation pass.
struct Peak {
    std::size_t index = 0;
    double refined = 0.0;
    double score = 0.0;
};
template <class T>
Peak best_peak(const Strided<T>& v);

// ---- peak lists ------------------------------------------------------------------------

// Peaks of a full correlation, each suppressing `window` values on either side (zeroed),
// stopping when the remaining maximum is not above 0 or its score not above 0.
std::vector<Peak> suppressed_peaks(std::span<const float> corr, std::size_t k, std::size_t window);

// Peaks of a valid-mode correlation, each suppressing `radius` values on either side (set
// to the minimum), stopping when the remaining maximum equals the minimum.
std::vector<Peak> separated_peaks(std::span<const float> corr, std::size_t k, std::size_t radius);

}  // namespace lagseek
