#include "core.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>

namespace vontra::seatmend {

namespace {

// A window whose m * w2 - w1^2 keeps at least this share of m * w2 is taken in doubles.
constexpr double kFastRatio = 1.0 / 16.0;

// ---- Double-double arithmetic (a value is hi + lo, |lo| <= ulp(hi) / 2) ----------------

struct DD {
    double hi = 0.0;
    double lo = 0.0;
};

inline DD two_sum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

inline DD fast_two_sum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

// Veltkamp's split of a into two halves of 26 bits each (exact for |a| < 2^996).
inline DD split(double a) {
    const double t = 134217729.0 * a;  // 2^27 + 1
    const double hi = t - (t - a);
    return {hi, a - hi};
}

// Dekker's exact product, without relying on a fused multiply-add instruction.
inline DD two_prod(double a, double b) {
    const double p = a * b;
    const DD x = split(a);
    const DD y = split(b);
    return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}

inline DD add(DD a, double b) {
    DD s = two_sum(a.hi, b);
    s.lo += a.lo;
    return fast_two_sum(s.hi, s.lo);
}

inline DD add(DD a, DD b) {
    DD s = two_sum(a.hi, b.hi);
    const DD t = two_sum(a.lo, b.lo);
    s.lo += t.hi;
    s = fast_two_sum(s.hi, s.lo);
    s.lo += t.lo;
    return fast_two_sum(s.hi, s.lo);
}

// Adds x to the running sum s + c as CPython 3.12's sum() does (Neumaier).
inline void neumaier(double& s, double& c, double x) {
    const double t = s + x;
    c += std::fabs(s) >= std::fabs(x) ? (s - t) + x : (x - t) + s;
    s = t;
}

// (s_b + c_b) - (s_a + c_a) in double-double.
inline DD window(double s_b, double c_b, double s_a, double c_a) {
    DD d = two_sum(s_b, -s_a);
    d.lo += c_b - c_a;
    return two_sum(d.hi, d.lo);
}

inline DD mul(DD a, DD b) {
    DD p = two_prod(a.hi, b.hi);
    p.lo += a.hi * b.lo + a.lo * b.hi;
    return fast_two_sum(p.hi, p.lo);
}

inline DD mul(DD a, double b) {
    DD p = two_prod(a.hi, b);
    p.lo += a.lo * b;
    return fast_two_sum(p.hi, p.lo);
}

inline double value(DD a) {
    return a.hi + a.lo;
}

// Sum and sum of squares of x in double-double.
struct Moments {
    DD sum;
    DD squares;
};

Moments moments(const double* x, std::size_t n) {
    Moments s;
    for (std::size_t i = 0; i < n; ++i) {
        s.sum = add(s.sum, x[i]);
        s.squares = add(s.squares, two_prod(x[i], x[i]));
    }
    return s;
}

}  // namespace

double shifted_mean(std::span<const double> x) {
    if (x.empty()) return 0.0;
    const double x0 = x[0];
    double s = 0.0, c = 0.0;
    for (double v : x) neumaier(s, c, v - x0);
    return x0 + (s + c) / static_cast<double>(x.size());
}

std::size_t fft_length(std::size_t r) {
    return vfft::next_fast_len(r, true);
}

ClipTransform::ClipTransform(std::span<const double> clip, std::size_t fft_len)
    : size_(clip.size()) {
    if (clip.empty() || clip.size() > fft_len) return;
    buffer_.resize(vfft::padded_real_size(fft_len));
    double* c = buffer_.data();
    const double clip_mean = shifted_mean(clip);
    for (std::size_t i = 0; i < clip.size(); ++i) c[i] = clip[i] - clip_mean;
    const Moments cm = moments(c, clip.size());
    norm_ = std::sqrt(value(cm.squares));
    sum_ = value(cm.sum);
    if (norm_ == 0.0) return;
    std::fill(c + clip.size(), c + buffer_.size(), 0.0);
    vfft::rfft_inplace(c, fft_len);
}

Reference::Reference(std::span<const double> frames) : frames_(frames) {
    if (frames.empty()) return;
    fft_len_ = fft_length(frames.size());
    mean_ = shifted_mean(frames);
    spectrum_.resize(vfft::padded_real_size(fft_len_));
    double* buf = spectrum_.data();
    for (std::size_t i = 0; i < frames.size(); ++i) buf[i] = frames[i] - mean_;
    std::fill(buf + frames.size(), buf + spectrum_.size(), 0.0);
    vfft::rfft_inplace(buf, fft_len_);

    sums_.reset(new Sums[frames.size() + 1]);
    Sums run{0.0, 0.0, 0.0, 0.0};
    sums_[0] = run;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const double x = frames[i];
        const DD sq = two_prod(x, x);
        neumaier(run.s1, run.c1, x);
        neumaier(run.s2, run.c2, sq.hi);
        run.c2 += sq.lo;
        sums_[i + 1] = run;
    }
}

std::vector<double> Reference::curve(std::span<const double> clip) const {
    if (clip.empty() || clip.size() > frames_.size()) return {};
    return curve(ClipTransform(clip, fft_len_));
}

std::vector<double> Reference::curve(ClipTransform&& clip) const {
    const std::size_t m = clip.size_;
    const std::size_t r = frames_.size();
    if (m == 0 || m > r) return {};
    const std::size_t lags = r - m + 1;
    std::vector<double> out(lags, 0.0);
    const double norm_c = clip.norm_;
    if (norm_c == 0.0) return out;
    const double clip_sum = clip.sum_;

    // Circular cross-correlation of (ref - mean) with the centred clip c: no lag of the
    // curve wraps, since k + l <= R - 1 < N.
    double* c = clip.buffer_.data();
    std::complex<double>* w = clip.buffer_.complex_data();
    const std::complex<double>* s = spectrum_.complex_data();
    const std::size_t bins = fft_len_ / 2 + 1;
    for (std::size_t i = 0; i < bins; ++i) {
        const double a = s[i].real(), b = s[i].imag(), x = w[i].real(), y = w[i].imag();
        w[i] = {a * x + b * y, b * x - a * y};  // s * conj(w)
    }
    vfft::irfft_inplace(c, fft_len_);

    // With w1 and w2 a window's sum and sum of squares, q = m * w2 - w1^2 is m times the
    // sum of its squared deviations; where the two terms cancel by more than kFastRatio it
    // is taken in double-double. The numerator is corrected from the reference's mean to
    // the window's own: sum((ref - mean_w) * c) = corr - (mean_w - mean) * sum(c).
    const double dm = static_cast<double>(m);
    const double inv_m = 1.0 / dm;
    const Sums* sums = sums_.get();
    double* q = out.data();
    // First q in doubles; a cancelling one is marked (-1.0: a kept q is positive) and
    // taken again in double-double.
    for (std::size_t k = 0; k < lags; ++k) {
        const Sums& a = sums[k];
        const Sums& b = sums[k + m];
        const double w1 = (b.s1 - a.s1) + (b.c1 - a.c1);
        const double mw2 = dm * ((b.s2 - a.s2) + (b.c2 - a.c2));
        const double fast = mw2 - w1 * w1;
        q[k] = fast > kFastRatio * mw2 ? fast : -1.0;
    }
    for (std::size_t k = 0; k < lags; ++k) {
        if (q[k] != -1.0) continue;
        const Sums& a = sums[k];
        const Sums& b = sums[k + m];
        const DD e1 = window(b.s1, b.c1, a.s1, a.c1);
        const DD e2 = window(b.s2, b.c2, a.s2, a.c2);
        q[k] = value(add(mul(e2, dm), mul(e1, DD{-e1.hi, -e1.lo})));
    }
    for (std::size_t k = 0; k < lags; ++k) {
        const Sums& a = sums[k];
        const Sums& b = sums[k + m];
        const double window_mean = ((b.s1 - a.s1) + (b.c1 - a.c1)) * inv_m;
        const double var = std::max(q[k] * inv_m, 0.0);
        const double denom = norm_c * std::sqrt(var);
        const double v = (c[k] - (window_mean - mean_) * clip_sum) / denom;
        q[k] = denom > kMinDenominator && !(std::fabs(v) > kMaxMagnitude) ? v : 0.0;
    }
    return out;
}

std::vector<double> ncc_full_curve(std::span<const double> clip, std::span<const double> ref) {
    if (clip.empty() || clip.size() > ref.size()) return {};
    return Reference(ref).curve(clip);
}

std::size_t argmax(std::span<const double> v, std::size_t first, std::size_t last) {
    std::size_t best = first;
    for (std::size_t i = first; i <= last; ++i) {
        if (std::isnan(v[i])) return i;
        if (v[i] > v[best]) best = i;
    }
    return best;
}

std::vector<Peak> top_peaks(std::span<const double> curve, std::int64_t k, std::int64_t sep) {
    std::vector<Peak> peaks;
    if (curve.empty() || k <= 0) return peaks;
    const std::size_t n = curve.size();
    const std::size_t half = static_cast<std::size_t>(std::max<std::int64_t>(sep, 0));
    std::vector<double> work(curve.begin(), curve.end());
    for (std::int64_t round = 0; round < k; ++round) {
        const std::size_t idx = argmax(work, 0, n - 1);
        const double val = work[idx];
        if (!std::isfinite(val) || val <= 0.0) break;
        peaks.push_back({static_cast<std::int64_t>(idx), val});
        const std::size_t lo = idx > half ? idx - half : 0;
        const std::size_t hi = n - 1 - idx > half ? idx + half : n - 1;
        std::fill(work.begin() + static_cast<std::ptrdiff_t>(lo),
                  work.begin() + static_cast<std::ptrdiff_t>(hi) + 1,
                  -std::numeric_limits<double>::infinity());
    }
    return peaks;
}

std::optional<Peak> window_argmax(std::span<const double> curve, std::int64_t lo, std::int64_t hi) {
    if (curve.empty()) return std::nullopt;
    const std::int64_t last_lag = static_cast<std::int64_t>(curve.size()) - 1;
    const std::int64_t first = std::max<std::int64_t>(lo, 0);
    const std::int64_t last = std::min(hi, last_lag);
    if (first > last) return std::nullopt;
    const std::size_t idx = argmax(curve, static_cast<std::size_t>(first), static_cast<std::size_t>(last));
    return Peak{static_cast<std::int64_t>(idx), curve[idx]};
}

}  // namespace vontra::seatmend
