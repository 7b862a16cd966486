#include "core.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vontra::seatcheck {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sums run over kLanes interleaved partial sums, added pairwise at the end: the error
// grows with n / kLanes instead of n, and the lanes keep the adders busy.
constexpr std::size_t kLanes = 8;

template <std::size_t N>
double lanes_total(const double* lanes) {
    if constexpr (N == 1)
        return lanes[0];
    else
        return lanes_total<N / 2>(lanes) + lanes_total<N / 2>(lanes + N / 2);
}

// Sum of f(i) for i < n.
template <class F>
double lanes_sum(std::size_t n, F&& f) {
    double s[kLanes] = {};
    const std::size_t body = n - n % kLanes;
    for (std::size_t i = 0; i < body; i += kLanes)
        for (std::size_t k = 0; k < kLanes; ++k) s[k] += f(i + k);
    for (std::size_t i = body; i < n; ++i) s[0] += f(i);
    return lanes_total<kLanes>(s);
}

template <class T>
void rms_frames_of(const T* x, std::ptrdiff_t stride, std::size_t frames, std::size_t hop, double* out) {
    const double n = static_cast<double>(hop);
    for (std::size_t k = 0; k < frames; ++k) {
        const T* row = x + static_cast<std::ptrdiff_t>(k * hop) * stride;
        const double sq = lanes_sum(hop, [&](std::size_t i) {
            const double v = static_cast<double>(row[static_cast<std::ptrdiff_t>(i) * stride]);
            return v * v;
        });
        out[k] = std::sqrt(sq / n);
    }
}

// A stretch's mean and the norm of the stretch centred on it.
struct Centred {
    double mean;
    double norm;
};

Centred centred(const double* a, std::size_t n) {
    const double mean = lanes_sum(n, [&](std::size_t i) { return a[i]; }) / static_cast<double>(n);
    const double sq = lanes_sum(n, [&](std::size_t i) { return (a[i] - mean) * (a[i] - mean); });
    return {mean, std::sqrt(sq)};
}

// The correlation of `a` (with its centred statistics `ca`) and `b`, n >= 1.
double correlate(const double* a, Centred ca, const double* b, std::size_t n) {
    const double mb = lanes_sum(n, [&](std::size_t i) { return b[i]; }) / static_cast<double>(n);
    double sbb[kLanes] = {}, sab[kLanes] = {};
    const std::size_t body = n - n % kLanes;
    for (std::size_t i = 0; i < body; i += kLanes)
        for (std::size_t k = 0; k < kLanes; ++k) {
            const double x = a[i + k] - ca.mean;
            const double y = b[i + k] - mb;
            sbb[k] += y * y;
            sab[k] += x * y;
        }
    for (std::size_t i = body; i < n; ++i) {
        const double x = a[i] - ca.mean;
        const double y = b[i] - mb;
        sbb[0] += y * y;
        sab[0] += x * y;
    }
    const double nb = std::sqrt(lanes_total<kLanes>(sbb));
    if (ca.norm == 0.0 || nb == 0.0) return 0.0;
    return lanes_total<kLanes>(sab) / (ca.norm * nb);
}

// Correlations of one clip against one reference at many positions. Where the overlap is
// the whole clip, the clip's statistics are those of the first such position: the same
// numbers from the same frames, so every value equals pearson() of the two stretches.
class Correlator {
public:
    Correlator(std::span<const double> clip, std::span<const double> ref, std::int64_t min_len)
        : clip_(clip), ref_(ref), min_len_(min_len) {}

    double at(std::int64_t start) {
        const auto clip_len = static_cast<std::int64_t>(clip_.size());
        const Overlap o = overlap_at(clip_len, static_cast<std::int64_t>(ref_.size()), start);
        if (o.length < min_len_) return kNaN;
        const double* b = ref_.data() + o.ref_start;
        if (o.clip_start == 0 && o.length == clip_len) {
            if (!have_whole_) {
                whole_ = centred(clip_.data(), clip_.size());
                have_whole_ = true;
            }
            return correlate(clip_.data(), whole_, b, clip_.size());
        }
        return pearson(clip_.data() + o.clip_start, b, static_cast<std::size_t>(o.length));
    }

private:
    std::span<const double> clip_;
    std::span<const double> ref_;
    std::int64_t min_len_;
    Centred whole_{};
    bool have_whole_ = false;
};

}  // namespace

std::int64_t round_clamped(double x, std::int64_t limit) {
    const double r = std::nearbyint(x);  // the default rounding mode: half to even
    const double l = static_cast<double>(limit);
    if (r <= -l) return -limit;
    if (r >= l) return limit;
    return static_cast<std::int64_t>(r);
}

void rms_frames(const float* x, std::ptrdiff_t stride, std::size_t frames, std::size_t hop, double* out) {
    rms_frames_of(x, stride, frames, hop, out);
}

void rms_frames(const double* x, std::ptrdiff_t stride, std::size_t frames, std::size_t hop, double* out) {
    rms_frames_of(x, stride, frames, hop, out);
}

double pearson(const double* a, const double* b, std::size_t n) {
    if (n == 0) return 0.0;
    return correlate(a, centred(a, n), b, n);
}

Overlap overlap_at(std::int64_t clip_len, std::int64_t ref_len, std::int64_t start) {
    const std::int64_t clip_start = std::max<std::int64_t>(0, -start);
    const std::int64_t ref_start = std::max<std::int64_t>(0, start);
    return {clip_start, ref_start, std::min(clip_len - clip_start, ref_len - ref_start)};
}

Positions admissible_positions(std::int64_t clip_len, std::int64_t ref_len, std::int64_t min_len) {
    // At start >= 0 the overlap is min(clip_len, ref_len - start); below 0 it is
    // min(clip_len + start, ref_len). Both envelopes must hold min_len frames at all.
    if (clip_len < min_len || ref_len < min_len) return {0, -1};
    return {min_len - clip_len, ref_len - min_len};
}

double ncc_at(std::span<const double> clip, std::span<const double> ref, std::int64_t start,
              std::int64_t min_len) {
    const auto clip_len = static_cast<std::int64_t>(clip.size());
    const Overlap o = overlap_at(clip_len, static_cast<std::int64_t>(ref.size()), start);
    if (o.length < min_len) return kNaN;
    return pearson(clip.data() + o.clip_start, ref.data() + o.ref_start, static_cast<std::size_t>(o.length));
}

double best_ncc(std::span<const double> clip, std::span<const double> ref, std::int64_t lo, std::int64_t hi,
                std::int64_t min_len) {
    const Positions ok = admissible_positions(static_cast<std::int64_t>(clip.size()),
                                              static_cast<std::int64_t>(ref.size()), min_len);
    Correlator correlator(clip, ref, min_len);
    double best = -1.0;
    bool found = false;
    for (std::int64_t p = std::max(lo, ok.lo); p <= std::min(hi, ok.hi); ++p) {
        const double v = correlator.at(p);
        if (v > best) {
            best = v;
            found = true;
        }
    }
    return found ? best : kNaN;
}

Shifts shift_range(std::size_t clip_len, std::size_t ref_len, std::int64_t predicted, std::int64_t window,
                   std::int64_t min_len) {
    const Positions ok = admissible_positions(static_cast<std::int64_t>(clip_len),
                                              static_cast<std::int64_t>(ref_len), min_len);
    if (ok.empty()) return {1, 0};
    return {std::max(-window, ok.lo - predicted), std::min(window, ok.hi - predicted)};
}

Shift best_shift(std::span<const double> clip, std::span<const double> ref, std::int64_t predicted,
                 Shifts shifts, double floor, std::int64_t min_len) {
    Correlator correlator(clip, ref, min_len);
    Shift best{0, floor};
    for (std::int64_t d = shifts.first; d <= shifts.last; ++d) {
        if (d == 0) continue;
        const double v = correlator.at(predicted + d);
        if (v > best.ncc) best = {d, v};  // false for NaN
    }
    return best;
}

}  // namespace vontra::seatcheck
