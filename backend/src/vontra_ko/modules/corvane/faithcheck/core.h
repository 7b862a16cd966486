#pragma once
// The arithmetic of the placement gates on plain numbers: span overlap against the
// master, the consistency count of a device clock fit, the creation-time overlap
// evidence of export clocks and the same-device overlap scan. Everything is float64 in
// the operation order of the Python expressions the gates are defined by, so results
// are bit-identical to the interpreter's; max/min follow Python's builtins (the first
// argument wins unless the second is strictly greater/smaller), which fixes NaN and -0.0.
#include <cmath>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace vontra::faithcheck {

// The gates' fixed numbers (exported by the module as its private constants).
namespace limits {
constexpr double kCtOverlapMarginSec = 2.0;
constexpr std::size_t kCtOverlapMinPairs = 2;
constexpr std::size_t kLocalEpochMinAnchors = 2;
constexpr std::size_t kPriorMinAnchors = 3;
constexpr double kPriorToleranceSec = 1800.0;
constexpr double kPriorParkScoreCeiling = 20.0;
constexpr double kOverlapDominanceRatio = 3.0;
}  // namespace limits

// Python's max(a, b) / min(a, b) on two floats.
inline double py_max(double a, double b) {
    return b > a ? b : a;
}
inline double py_min(double a, double b) {
    return b < a ? b : a;
}

// Seconds of the clip span [offset, offset + duration) inside the master span
// [0, master]: max(0.0, min(offset + duration, master) - max(offset, 0.0)).
inline double coverage_overlap(double offset, double duration, double master) {
    return py_max(0.0, py_min(offset + duration, master) - py_max(offset, 0.0));
}

// How many anchor offsets a convention needs to be consistent: the larger of
// ceil(2n/3) and the configured minimum, kept as a float because the minimum may be one.
inline double required_consistent(std::size_t n, double min_anchors) {
    return py_max(std::ceil(2.0 * static_cast<double>(n) / 3.0), min_anchors);
}

// Offsets whose distance from `center` is at most `max_deviation`, in order.
inline std::vector<double> consistent_offsets(std::span<const double> offsets, double center,
                                              double max_deviation) {
    std::vector<double> kept;
    for (double v : offsets)
        if (std::fabs(v - center) <= max_deviation) kept.push_back(v);
    return kept;
}

// One usable clip of a device laid out by its creation time.
struct CtSpan {
    double ct;
    double duration;
};

// Consecutive pairs of `sorted_spans` (ascending creation time) that overlap: the later
// clip starts sooner after the earlier one than the shorter clip's length less `margin`.
inline std::size_t count_ct_overlaps(std::span<const CtSpan> sorted_spans, double margin) {
    std::size_t overlapping = 0;
    for (std::size_t i = 1; i < sorted_spans.size(); ++i) {
        const CtSpan& a = sorted_spans[i - 1];
        const CtSpan& b = sorted_spans[i];
        if (b.ct - a.ct < py_min(a.duration, b.duration) - margin) ++overlapping;
    }
    return overlapping;
}

// Pairs (i, j), i < j, of clips sorted by start whose spans overlap by more than `tol`:
// clip j starts before clip i's end less `tol`. The scan for i stops at the first j that
// starts too late, so the cost is the number of overlapping pairs plus n. Pairs come in
// scan order (by i, then j).
inline std::vector<std::pair<std::size_t, std::size_t>> overlapping_pairs(std::span<const double> starts,
                                                                          std::span<const double> durations,
                                                                          double tol) {
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    const std::size_t n = starts.size();
    for (std::size_t i = 0; i < n; ++i) {
        const double limit = (starts[i] + durations[i]) - tol;
        for (std::size_t j = i + 1; j < n; ++j) {
            if (starts[j] >= limit) break;
            pairs.emplace_back(i, j);
        }
    }
    return pairs;
}

}  // namespace vontra::faithcheck
