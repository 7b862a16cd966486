#include "core.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <type_traits>

namespace lagseek {

Workspace& thread_workspace() {
    thread_local Workspace ws;
    return ws;
}

namespace {
thread_local bool workspace_leased = false;
}  // namespace

// ---- threads for long correlations ---------------------------------------------------------

unsigned correlation_threads(unsigned running, unsigned cores) {
    const unsigned share = cores / std::max(running, 1u);
    return std::clamp(share, 1u, vfft::split_parts);
}

namespace {

std::atomic<unsigned> correlations_running{0};
thread_local bool in_turn = false;

}  // namespace

CorrelationTurn::CorrelationTurn() : outermost_(!in_turn) {
    if (!outermost_) return;
    in_turn = true;
    correlations_running.fetch_add(1);
    threads_.emplace(+[] { return correlation_threads(correlations_running.load(), std::max(1u, std::thread::hardware_concurrency())); });
}

CorrelationTurn::~CorrelationTurn() {
    if (!outermost_) return;
    threads_.reset();
    correlations_running.fetch_sub(1);
    in_turn = false;
}

WorkspaceLease::WorkspaceLease() {
    if (workspace_leased) {
        own_ = std::make_unique<Workspace>();
        ws_ = own_.get();
    } else {
        workspace_leased = true;
        ws_ = &thread_workspace();
    }
}

WorkspaceLease::~WorkspaceLease() {
    if (own_) return;
    ws_->trim();
    workspace_leased = false;
}

namespace {

// Sum of f(x[i]) in double with eight interleaved accumulators: the order is fixed (so the
// result is reproducible) and the loop vectorises without reassociation by the compiler.
template <class T, class F>
double strided_sum(const Strided<T>& v, F f) {
    double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const std::size_t n = v.size;
    std::size_t i = 0;
    if (v.stride == 1) {
        const T* p = v.data;
        for (; i + 8 <= n; i += 8)
            for (int j = 0; j < 8; ++j) acc[j] += f(static_cast<double>(p[i + j]));
    }
    for (; i < n; ++i) acc[i % 8] += f(v[i]);
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

template <class T>
Strided<T> as_strided(std::span<const T> s) {
    return Strided<T>{s.data(), 1, s.size()};
}

// The Python peak lists refine at the maximum of a suppressed copy, whose neighbour inside an
// earlier zone may be larger; a parabola through such a triple can move the position by
// hundreds of samples. At a true maximum the shift never exceeds half a sample, so the
// lists bound it there.
double bounded_refine(std::span<const float> corr, std::size_t p) {
    double refined = parabolic_refine(as_strided(corr), p);
    double shift = refined - static_cast<double>(p);
    if (shift > 0.5) return static_cast<double>(p) + 0.5;
    if (shift < -0.5) return static_cast<double>(p) - 0.5;
    return refined;
}

// Disjoint suppressed index ranges [lo, hi), kept sorted.
class Suppressed {
public:
    void add(std::size_t lo, std::size_t hi) {
        ranges_.push_back({lo, hi});
        std::sort(ranges_.begin(), ranges_.end());
        std::vector<std::pair<std::size_t, std::size_t>> merged;
        for (auto r : ranges_) {
            if (!merged.empty() && r.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, r.second);
            else
                merged.push_back(r);
        }
        ranges_.swap(merged);
    }
    bool empty() const { return ranges_.empty(); }
    // Calls f(lo, hi) for every unsuppressed range of [0, total), in order.
    template <class F>
    void for_each_free(std::size_t total, F f) const {
        std::size_t at = 0;
        for (auto r : ranges_) {
            if (r.first > at) f(at, std::min(r.first, total));
            at = std::max(at, r.second);
        }
        if (at < total) f(at, total);
    }

private:
    std::vector<std::pair<std::size_t, std::size_t>> ranges_;
};

// First index of the largest unsuppressed value (all values finite), or `total` when every
// value is suppressed.
std::size_t free_argmax(std::span<const float> corr, const Suppressed& zones) {
    const std::size_t none = corr.size();
    std::size_t best = none;
    float best_value = 0.0f;
    zones.for_each_free(corr.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i)
            if (best == none || corr[i] > best_value) {
                best_value = corr[i];
                best = i;
            }
    });
    return best;
}

bool all_finite(std::span<const float> corr) {
    for (float v : corr)
        if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace

// ---- normalisation -------------------------------------------------------------------------

double euclidean_norm(const Signal& s) {
    return std::visit([](const auto& v) { return std::sqrt(strided_sum(v, [](double x) { return x * x; })); },
                      s);
}

namespace {

// put(i, at(i) / unit) for i in [0, n); false when a written value is not finite. A value is
// finite when it is less than infinity in magnitude: the comparison, and a flag kept as an
// integer, let the contiguous forms vectorise.
template <class At, class Put>
bool scale_each(std::size_t n, float unit, At at, Put put) {
    constexpr float largest = std::numeric_limits<float>::max();
    unsigned not_finite = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float x = static_cast<float>(at(i)) / unit;
        not_finite |= !(std::fabs(x) <= largest);
        put(i, x);
    }
    return not_finite == 0;
}

}  // namespace

bool scale_to_unit(const Signal& s, double norm, float* dst, bool reverse) {
    const float unit = static_cast<float>(norm);
    return std::visit(
        [&](const auto& v) {
            const std::size_t n = v.size;
            const auto* src = v.data;
            if (v.stride == 1 && !reverse)
                return scale_each(n, unit, [src](std::size_t i) { return src[i]; },
                                  [dst](std::size_t i, float x) { dst[i] = x; });
            if (v.stride == 1)
                return scale_each(n, unit, [src](std::size_t i) { return src[i]; },
                                  [dst, n](std::size_t i, float x) { dst[n - 1 - i] = x; });
            return scale_each(n, unit, [&v](std::size_t i) { return v.data[static_cast<std::ptrdiff_t>(i) * v.stride]; },
                              [dst, n, reverse](std::size_t i, float x) { dst[reverse ? n - 1 - i : i] = x; });
        },
        s);
}

bool normalize(const Signal& s, float* dst, bool reverse) {
    const double norm = euclidean_norm(s);
    if (!usable_norm(norm)) return false;
    return scale_to_unit(s, norm, dst, reverse);
}

// ---- correlation pipeline ------------------------------------------------------------------

std::size_t correlation_fft_length(std::size_t m, std::size_t n) {
    return vfft::shared_real_len(m + n - 1);
}

void spectrum_from_unit(const float* unit, std::size_t count, bool reverse, float* buf, std::size_t n) {
    if (reverse)
        std::reverse_copy(unit, unit + count, buf);
    else
        std::memcpy(buf, unit, count * sizeof(float));
    std::memset(buf + count, 0, (vfft::padded_real_size(n) - count) * sizeof(float));
    vfft::rfft_inplace(buf, n);
}

void multiply_spectra(const std::complex<float>* master, const std::complex<float>* clip,
                      std::complex<float>* out, std::size_t bins, float scale) {
    const float* a = reinterpret_cast<const float*>(master);
    const float* b = reinterpret_cast<const float*>(clip);
    float* o = reinterpret_cast<float*>(out);
    for (std::size_t k = 0; k < bins; ++k) {
        const float ar = a[2 * k], ai = a[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
        o[2 * k] = (ar * br - ai * bi) * scale;
        o[2 * k + 1] = (ar * bi + ai * br) * scale;
    }
}

void correlation_from_spectra(const float* master, const float* clip, float* buf, std::size_t n) {
    multiply_spectra(reinterpret_cast<const std::complex<float>*>(master),
                     reinterpret_cast<const std::complex<float>*>(clip),
                     reinterpret_cast<std::complex<float>*>(buf), n / 2 + 1, vfft::inverse_scale<float>(n));
    vfft::irfft_unscaled_inplace(buf, n);
}

namespace {

// Zero-pads the first `count` values already in buf and transforms it in place.
void pad_and_transform(float* buf, std::size_t count, std::size_t n) {
    std::memset(buf + count, 0, (vfft::padded_real_size(n) - count) * sizeof(float));
    vfft::rfft_inplace(buf, n);
}

std::span<const float> finish(Workspace& ws, std::size_t total, std::size_t n) {
    correlation_from_spectra(ws.a.data(), ws.b.data(), ws.a.data(), n);
    return {ws.a.data(), total};
}

}  // namespace

std::span<const float> correlate_signals(const Signal& master, const Signal& clip, Workspace& ws) {
    const CorrelationTurn turn;
    const std::size_t m = size_of(master), c = size_of(clip);
    const double mnorm = euclidean_norm(master), cnorm = euclidean_norm(clip);
    if (!usable_norm(mnorm) || !usable_norm(cnorm)) return {};
    const std::size_t n = correlation_fft_length(m, c);
    ws.a.resize(vfft::padded_real_size(n));
    ws.b.resize(vfft::padded_real_size(n));
    if (!scale_to_unit(master, mnorm, ws.a.data(), false) || !scale_to_unit(clip, cnorm, ws.b.data(), true))
        return {};
    pad_and_transform(ws.a.data(), m, n);
    pad_and_transform(ws.b.data(), c, n);
    return finish(ws, m + c - 1, n);
}

std::span<const float> correlate_unit(const float* master, std::size_t m, const float* clip, std::size_t c,
                                      Workspace& ws) {
    const CorrelationTurn turn;
    const std::size_t n = correlation_fft_length(m, c);
    ws.a.resize(vfft::padded_real_size(n));
    ws.b.resize(vfft::padded_real_size(n));
    spectrum_from_unit(master, m, false, ws.a.data(), n);
    spectrum_from_unit(clip, c, true, ws.b.data(), n);
    return finish(ws, m + c - 1, n);
}

// ---- peak, refinement, score ---------------------------------------------------------------

template <class T>
std::size_t argmax(const Strided<T>& v) {
    std::size_t best = 0;
    double best_value = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < v.size; ++i) {
        const double x = v[i];
        if (std::isnan(x)) return i;
        if (x > best_value) {
            best_value = x;
            best = i;
        }
    }
    return best;
}

template <class T>
double parabolic_refine(const Strided<T>& v, std::size_t p) {
    const double pos = static_cast<double>(p);
    if (p == 0 || p + 1 >= v.size) return pos;
    const double y1 = v[p - 1], y2 = v[p], y3 = v[p + 1];
    const double denom = y1 - 2.0 * y2 + y3;
    if (denom == 0.0) return pos;
    return pos + 0.5 * (y1 - y3) / denom;
}

template <class T>
Moments moments(const Strided<T>& v) {
    Moments out;
    if (v.size == 0) return out;
    for (std::size_t i = 0; i < v.size && !out.any_finite; ++i) out.any_finite = std::isfinite(v[i]);
    const double count = static_cast<double>(v.size);
    auto safe = [](double x) { return std::isfinite(x) ? x : 0.0; };
    out.mean = strided_sum(v, safe) / count;
    const double mean = out.mean;
    out.deviation = std::sqrt(strided_sum(v,
                                          [&](double x) {
                                              double d = safe(x) - mean;
                                              return d * d;
                                          }) /
                              count);
    return out;
}

template <class T>
double standard_score(const Strided<T>& v, std::size_t p) {
    if (v.size == 0) return 0.0;
    const Moments mo = moments(v);
    if (!mo.any_finite || mo.deviation < deviation_floor) return 0.0;
    double x = v[p];
    if (!std::isfinite(x)) x = 0.0;
    return (x - mo.mean) / mo.deviation;
}

namespace {

// The whole blocks of eight of p[0, n) in chunks: per lane j the double sum of the values at
// i = j (mod 8), added in index order as strided_sum adds them, and the chunk's largest value.
// `chunk` is called with (first, end, largest) after each chunk.
constexpr std::size_t kPeakChunk = 4096;

template <class Chunk>
void sum_blocks(const float* p, std::size_t whole, double (&acc)[8], Chunk chunk) {
#if defined(__SSE2__)
    __m128d s01 = _mm_setzero_pd(), s23 = _mm_setzero_pd(), s45 = _mm_setzero_pd(), s67 = _mm_setzero_pd();
    for (std::size_t first = 0; first < whole; first += kPeakChunk) {
        const std::size_t end = std::min(first + kPeakChunk, whole);
        __m128 top_lo = _mm_loadu_ps(p + first), top_hi = _mm_loadu_ps(p + first + 4);
        for (std::size_t i = first; i < end; i += 8) {
            const __m128 lo = _mm_loadu_ps(p + i), hi = _mm_loadu_ps(p + i + 4);
            s01 = _mm_add_pd(s01, _mm_cvtps_pd(lo));
            s23 = _mm_add_pd(s23, _mm_cvtps_pd(_mm_movehl_ps(lo, lo)));
            s45 = _mm_add_pd(s45, _mm_cvtps_pd(hi));
            s67 = _mm_add_pd(s67, _mm_cvtps_pd(_mm_movehl_ps(hi, hi)));
            top_lo = _mm_max_ps(top_lo, lo);
            top_hi = _mm_max_ps(top_hi, hi);
        }
        float lanes[8];
        _mm_storeu_ps(lanes, top_lo);
        _mm_storeu_ps(lanes + 4, top_hi);
        chunk(first, end, *std::max_element(lanes, lanes + 8));
    }
    _mm_storeu_pd(acc, s01);
    _mm_storeu_pd(acc + 2, s23);
    _mm_storeu_pd(acc + 4, s45);
    _mm_storeu_pd(acc + 6, s67);
#else
    for (std::size_t first = 0; first < whole; first += kPeakChunk) {
        const std::size_t end = std::min(first + kPeakChunk, whole);
        float top = p[first];
        for (std::size_t i = first; i < end; i += 8)
            for (int j = 0; j < 8; ++j) {
                acc[j] += static_cast<double>(p[i + j]);
                top = std::max(top, p[i + j]);
            }
        chunk(first, end, top);
    }
#endif
}

// Per lane as above, the sum of (x - mean)^2 over the whole blocks of eight, the terms formed
// as strided_sum forms them.
void sum_squared_deviations(const float* p, std::size_t whole, double mean, double (&acc)[8]) {
#if defined(__SSE2__)
    const __m128d mu = _mm_set1_pd(mean);
    __m128d s01 = _mm_setzero_pd(), s23 = _mm_setzero_pd(), s45 = _mm_setzero_pd(), s67 = _mm_setzero_pd();
    for (std::size_t i = 0; i < whole; i += 8) {
        const __m128 lo = _mm_loadu_ps(p + i), hi = _mm_loadu_ps(p + i + 4);
        const __m128d d01 = _mm_sub_pd(_mm_cvtps_pd(lo), mu);
        const __m128d d23 = _mm_sub_pd(_mm_cvtps_pd(_mm_movehl_ps(lo, lo)), mu);
        const __m128d d45 = _mm_sub_pd(_mm_cvtps_pd(hi), mu);
        const __m128d d67 = _mm_sub_pd(_mm_cvtps_pd(_mm_movehl_ps(hi, hi)), mu);
        s01 = _mm_add_pd(s01, _mm_mul_pd(d01, d01));
        s23 = _mm_add_pd(s23, _mm_mul_pd(d23, d23));
        s45 = _mm_add_pd(s45, _mm_mul_pd(d45, d45));
        s67 = _mm_add_pd(s67, _mm_mul_pd(d67, d67));
    }
    _mm_storeu_pd(acc, s01);
    _mm_storeu_pd(acc + 2, s23);
    _mm_storeu_pd(acc + 4, s45);
    _mm_storeu_pd(acc + 6, s67);
#else
    for (std::size_t i = 0; i < whole; i += 8)
        for (int j = 0; j < 8; ++j) {
            const double d = static_cast<double>(p[i + j]) - mean;
            acc[j] += d * d;
        }
#endif
}

double combine(const double (&acc)[8]) {
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// best_peak of a contiguous float32 correlation with only finite values (the search's own
// correlations): argmax and sum in one sweep, then the deviation. The sums run in the same
// order as moments(), so the results are identical; nullopt when a value is not finite.
std::optional<Peak> finite_float_peak(const float* p, std::size_t n) {
    float best = p[0];
    std::size_t best_index = 0;
    double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const std::size_t whole = n - n % 8;
    // A chunk is searched only when its largest value beats the best so far, which keeps the
    // first index of the maximum (non-finite values end this path below).
    sum_blocks(p, whole, acc, [&](std::size_t first, std::size_t end, float top) {
        if (top > best) {
            best = top;
            best_index = static_cast<std::size_t>(std::find(p + first, p + end, top) - p);
        }
    });
    for (std::size_t i = whole; i < n; ++i) {
        acc[i % 8] += static_cast<double>(p[i]);
        if (p[i] > best) {
            best = p[i];
            best_index = i;
        }
    }
    // A sum of float32 values cannot overflow a double: a lane is finite exactly when all its
    // values are.
    bool finite = true;
    for (double a : acc) finite &= std::isfinite(a);
    if (!finite) return std::nullopt;
    const double count = static_cast<double>(n);
    const double mean = combine(acc) / count;
    double squares[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    sum_squared_deviations(p, whole, mean, squares);
    for (std::size_t i = whole; i < n; ++i) {
        const double d = static_cast<double>(p[i]) - mean;
        squares[i % 8] += d * d;
    }
    const double deviation = std::sqrt(combine(squares) / count);
    Peak out;
    out.index = best_index;
    out.refined = parabolic_refine(Strided<float>{p, 1, n}, best_index);
    out.score = deviation < deviation_floor ? 0.0 : (static_cast<double>(best) - mean) / deviation;
    return out;
}

}  // namespace

template <class T>
Peak best_peak(const Strided<T>& v) {
    if constexpr (std::is_same_v<T, float>) {
        if (v.stride == 1 && v.size > 0)
            if (auto fast = finite_float_peak(v.data, v.size)) return *fast;
    }
    Peak out;
    out.index = argmax(v);
    out.refined = parabolic_refine(v, out.index);
    out.score = standard_score(v, out.index);
    return out;
}

// ---- peak lists ----------------------------------------------------------------------------

namespace {

// Up to k rounds: the first largest unsuppressed value, scored against the whole correlation
// (an exactly flat one with a deviation of 1e-12), listed while keep(value, score) holds,
// then `half_width` values on either side of it suppressed.
template <class Keep>
std::vector<Peak> peak_rounds(std::span<const float> corr, std::size_t k, std::size_t half_width, Keep keep) {
    std::vector<Peak> out;
    if (corr.empty() || k == 0 || !all_finite(corr)) return out;
    const Moments mo = moments(as_strided(corr));
    const double deviation = mo.deviation == 0.0 ? deviation_floor : mo.deviation;
    Suppressed zones;
    const std::size_t total = corr.size();
    for (std::size_t round = 0; round < k; ++round) {
        const std::size_t p = free_argmax(corr, zones);
        if (p == total) break;
        const double score = (static_cast<double>(corr[p]) - mo.mean) / deviation;
        if (!keep(corr[p], score)) break;
        out.push_back(Peak{p, bounded_refine(corr, p), score});
        zones.add(p > half_width ? p - half_width : 0, half_width >= total - p ? total : p + half_width + 1);
    }
    return out;
}

}  // namespace

std::vector<Peak> suppressed_peaks(std::span<const float> corr, std::size_t k, std::size_t window) {
    // Suppressed values are zeros: the list ends when no remaining value is above 0.
    return peak_rounds(corr, k, window,
                       [](float value, double score) { return value > 0.0f && score > 0.0; });
}

std::vector<Peak> separated_peaks(std::span<const float> corr, std::size_t k, std::size_t radius) {
    // Suppressed values take the minimum, so the minimum of the working values never changes
    // and the list ends when the largest remaining value equals it.
    const float minimum = corr.empty() ? 0.0f : *std::min_element(corr.begin(), corr.end());
    return peak_rounds(corr, k, radius, [minimum](float value, double) { return value != minimum; });
}

#define LAGSEEK_INSTANTIATE(T)                                           \
    template std::size_t argmax<T>(const Strided<T>&);                   \
    template double parabolic_refine<T>(const Strided<T>&, std::size_t); \
    template Moments moments<T>(const Strided<T>&);                      \
    template double standard_score<T>(const Strided<T>&, std::size_t);   \
    template Peak best_peak<T>(const Strided<T>&);
LAGSEEK_INSTANTIATE(float)
LAGSEEK_INSTANTIATE(double)
#undef LAGSEEK_INSTANTIATE

}  // namespace lagseek
