#pragma once
// File-order anchors without Python: the monotone test, the backward displacement, the
// neighbours' estimate, the cleaning of anchors and the interpolated prior.
//
// The algorithms are templates over the number type V of file-order numbers and offsets:
// double where every value is a double or an integer that a double holds exactly (below
// 2^52, so that differences stay exact), or a type that performs Python's own arithmetic
// and comparisons. V needs +, -, *, / (also by the int 2), <, >, ==, construction from a
// double constant and abs_of(V), with <=, >= as well. Operations follow the statement's
// order, so doubles give Python's results bit for bit.
//
// Points are indices into Points::order / Points::offset; a list of points is a vector of
// such indices, in list order.
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

namespace vontra::sequencesave {

inline double abs_of(double x) {
    return std::fabs(x);
}

template <class V>
struct Points {
    std::vector<V> order;
    std::vector<V> offset;
};

inline constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Whether no offset goes backwards along the list (equal offsets are monotone).
template <class V>
bool is_monotone(const Points<V>& p, const std::vector<std::size_t>& pts) {
    for (std::size_t j = 1; j < pts.size(); ++j)
        if (p.offset[pts[j]] < p.offset[pts[j - 1]]) return false;
    return true;
}

// The total backward displacement of the list without its element at position `skip`
// (kNone: the whole list), summed left to right from 0.0.
template <class V>
V violation_weight(const Points<V>& p, const std::vector<std::size_t>& pts, std::size_t skip = kNone) {
    V total(0.0);
    std::size_t prev = kNone;
    for (std::size_t j = 0; j < pts.size(); ++j) {
        if (j == skip) continue;
        if (prev != kNone && p.offset[pts[j]] < p.offset[prev])
            total = total + (p.offset[prev] - p.offset[pts[j]]);
        prev = pts[j];
    }
    return total;
}

// An offset the statement either takes from a point (`point`) or computes (`value`).
template <class V>
struct Estimate {
    std::size_t point = kNone;
    V value{};
    const V& of(const Points<V>& p) const { return point == kNone ? value : p.offset[point]; }
};

// The offset the neighbours of position i suggest: the point itself when alone, the
// neighbour at either end, else the interpolation by file order between the two
// neighbours, or their mean when they share one number.
template <class V>
Estimate<V> neighbor_estimate(const Points<V>& p, const std::vector<std::size_t>& pts, std::size_t i) {
    const std::size_t n = pts.size();
    if (n == 1) return {pts[0], {}};
    if (i == 0) return {pts[1], {}};
    if (i == n - 1) return {pts[n - 2], {}};
    const std::size_t lo = pts[i - 1], hi = pts[i + 1];
    const V span = p.order[hi] - p.order[lo];
    if (span == V(0.0)) return {kNone, (p.offset[lo] + p.offset[hi]) / 2};
    const V frac = (p.order[pts[i]] - p.order[lo]) / span;
    return {kNone, p.offset[lo] + frac * (p.offset[hi] - p.offset[lo])};
}

// Removes, one at a time, the point whose removal takes away the most backward
// displacement (of equals, the one farthest from its neighbours' estimate; of full ties,
// the first) until the list is monotone or shorter than two. `pts` is sorted by order.
template <class V>
std::vector<std::size_t> clean(const Points<V>& p, std::vector<std::size_t> pts) {
    if (pts.size() < 2) return pts;
    while (!is_monotone(p, pts)) {
        const V total = violation_weight(p, pts);
        std::size_t worst = kNone;
        V worst_reduction(-1.0), worst_dev(-1.0);
        for (std::size_t i = 0; i < pts.size(); ++i) {
            const V reduction = total - violation_weight(p, pts, i);
            const V dev = abs_of(p.offset[pts[i]] - neighbor_estimate(p, pts, i).of(p));
            if (reduction > worst_reduction || (reduction == worst_reduction && dev > worst_dev)) {
                worst = i;
                worst_reduction = reduction;
                worst_dev = dev;
            }
        }
        if (worst == kNone) break;
        pts.erase(pts.begin() + static_cast<std::ptrdiff_t>(worst));
        if (pts.size() < 2) break;
    }
    return pts;
}

// The prior of file-order number q from anchors sorted by order: the nearest anchor's
// offset beyond either end, the last anchor of q's own number, else the interpolation
// between the anchors around q. Nothing for no anchors.
template <class V>
std::optional<Estimate<V>> interp(const Points<V>& p, const std::vector<std::size_t>& anchors, const V& q) {
    if (anchors.empty()) return std::nullopt;
    std::size_t lo = kNone, hi = kNone;  // the last anchor with order <= q, the first with order >= q
    for (std::size_t a : anchors) {
        if (p.order[a] <= q) lo = a;
        if (hi == kNone && p.order[a] >= q) hi = a;
    }
    if (lo == kNone) return Estimate<V>{hi, {}};
    if (hi == kNone) return Estimate<V>{lo, {}};
    if (p.order[lo] == p.order[hi]) return Estimate<V>{lo, {}};
    const V frac = (q - p.order[lo]) / (p.order[hi] - p.order[lo]);
    return Estimate<V>{kNone, p.offset[lo] + frac * (p.offset[hi] - p.offset[lo])};
}

// The double instances, for the plain-number case.
std::vector<std::size_t> clean_doubles(const Points<double>& p, std::vector<std::size_t> pts);

}  // namespace vontra::sequencesave
