#include "engine/dsp/envelope.h"

#include <algorithm>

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
    size_t k = count_upto(points_, s0);
    for (size_t i = 0; i < n; ++i) {
        const int64_t s = sat_add(s0, static_cast<int64_t>(i));
        while (k < count && points_[k].position <= s) ++k;
        v[i] = v[i] * gain_with(k, s);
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
