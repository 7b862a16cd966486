#include "engine/dsp/envelope.h"

#include <algorithm>
#include <cstdint>

#include "cpu.h"
#include "engine/timeline.h"
#include "saturate.h"

namespace engine::dsp::envelope {
namespace {

// Number of points at or before `s`.
size_t count_upto(const std::vector<Point>& points, int64_t s) {
    return static_cast<size_t>(std::upper_bound(points.begin(), points.end(), s,
                                                [](int64_t v, const Point& p) { return v < p.position; }) -
                               points.begin());
}

}  // namespace

Envelope::Envelope(std::vector<Point> points) : points_(std::move(points)) {
    std::stable_sort(points_.begin(), points_.end(),
                     [](const Point& a, const Point& b) { return a.position < b.position; });
}

Envelope Envelope::from(const timeline::Envelope& e) {
    std::vector<Point> points;
    points.reserve(e.points.size());
    for (const timeline::EnvelopePoint& p : e.points) points.push_back({p.position, p.level});
    return Envelope(std::move(points));
}

float Envelope::gain_at(int64_t s) const {
    return gain_with(count_upto(points_, s), s);
}

void Envelope::scale(int64_t s0, size_t n, float* v) const {
    const size_t count = points_.size();
    // Positions that would saturate take the one-at-a-time path (every gain from gain_with).
    if (n == 0) return;
    if (s0 > INT64_MAX - static_cast<int64_t>(n - 1)) {
        size_t k = count_upto(points_, s0);
        for (size_t i = 0; i < n; ++i) {
            const int64_t s = sat_add(s0, static_cast<int64_t>(i));
            while (k < count && points_[k].position <= s) ++k;
            v[i] = v[i] * gain_with(k, s);
        }
        return;
    }
    // A stretch at a time between two points. A gain of exactly 1 leaves v unchanged, so the
    // stretches before the first point and after the last are skipped; between two points
    // the gains are gain_with's own formula, over positions counted in 32 bits when their
    // distance from the earlier point allows it (the conversion to float then rounds as
    // gain_with's 64-bit one does), which lets the loop run several samples at once.
    size_t k = count_upto(points_, s0);
    size_t i = 0;
    while (i < n) {
        const int64_t s = s0 + static_cast<int64_t>(i);
        while (k < count && points_[k].position <= s) ++k;
        size_t m = n - i;
        if (k < count) m = std::min<uint64_t>(m, static_cast<uint64_t>(points_[k].position) - static_cast<uint64_t>(s));
        if (k == count) {
            if (s == points_[count - 1].position) v[i] = v[i] * points_[count - 1].gain;
        } else if (k > 0) {
            const Point& p = points_[k - 1];
            const Point& q = points_[k];
            const uint64_t first = static_cast<uint64_t>(s) - static_cast<uint64_t>(p.position);
            if (first + m <= static_cast<uint64_t>(INT32_MAX)) {
                const auto den = static_cast<float>(static_cast<uint64_t>(q.position) - static_cast<uint64_t>(p.position));
                const float base = p.gain;
                const float rise = q.gain - p.gain;
                const auto b = static_cast<int32_t>(first);
                float* w = v + i;
                cpu::dispatch([&]() __attribute__((always_inline)) {
                    for (size_t j = 0; j < m; ++j) {
                        const auto num = static_cast<float>(b + static_cast<int32_t>(j));
                        w[j] = w[j] * (base + rise * (num / den));
                    }
                });
            } else {
                for (size_t j = 0; j < m; ++j) v[i + j] = v[i + j] * gain_with(k, s + static_cast<int64_t>(j));
            }
        }
        i += m;
    }
}

float Envelope::gain_with(size_t k, int64_t s) const {
    const size_t n = points_.size();
    if (k == 0) return 1.0f;
    if (k == n) return s == points_[n - 1].position ? points_[n - 1].gain : 1.0f;
    const Point& p = points_[k - 1];
    const Point& q = points_[k];
    // Both differences exactly (p.position <= s < q.position, so each lies in [0, 2^64) and the
    // unsigned 64-bit difference is the exact one), then each rounded once to single precision.
    const auto num = static_cast<float>(static_cast<uint64_t>(s) - static_cast<uint64_t>(p.position));
    const auto den = static_cast<float>(static_cast<uint64_t>(q.position) - static_cast<uint64_t>(p.position));
    return p.gain + (q.gain - p.gain) * (num / den);
}

bool Envelope::unity_over(int64_t s0, int64_t s1) const {
    const size_t n = points_.size();
    if (n == 0) return true;
    const size_t k = count_upto(points_, s0);
    if (count_upto(points_, s1) != k) return false;
    if (k == 0) return true;
    if (k == n) return s0 > points_[n - 1].position;
    return points_[k - 1].gain == 1.0f && points_[k].gain == 1.0f;
}

}  // namespace engine::dsp::envelope
