#pragma once
// Exact robust statistics of a drift diagnostic, without Python: the median of rationals,
// the Theil-Sen slope of delay against sync time, and the fit that turns delay points into
// a clock relation (rate ratio and anchor) with residuals and half slopes.
//
// Every value is an exact rational; nothing rounds. Long loops call `poll` (once per
// left-hand point of a slope), so that a caller can cancel them by throwing from it.
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include <gmpxx.h>

namespace creepgauge {

using Poll = std::function<void()>;

// One delay point: sync-timeline time and measured delay, in seconds.
struct Point {
    mpq_class sync;
    mpq_class delay;
};

// Two points share a sync time: their slope divides by zero.
struct ZeroSpan : std::domain_error {
    ZeroSpan(std::size_t left, std::size_t right)
        : std::domain_error("zero sync span"), left(left), right(right) {}
    std::size_t left, right;  // indexes of the two points
};

// The median: the middle value, or the exact mean of the two middle values. `values` must
// not be empty.
mpq_class median(std::vector<mpq_class> values);

// The median of (delay_j - delay_i) / (sync_j - sync_i) over all pairs i < j; nullopt (and
// no poll) below two points. Polls before forming each left point's row; throws ZeroSpan.
std::optional<mpq_class> slope(std::span<const Point> points, const Poll& poll);

enum class Reason { insufficient_centers, invalid_ratio, offset_only, diagnostic_fit };

// The fit of delay(t) = delta_zero + slope * t through the points (ascending, unique sync
// times), with the clock relation it gives against `base` (source time = sync time - base).
struct Fit {
    Reason reason = Reason::insufficient_centers;
    // Set from three points on:
    mpq_class slope, delta_zero, anchor;
    std::vector<mpq_class> residuals;  // one per point
    mpq_class median_residual, max_residual;
    mpq_class first_half_slope, second_half_slope;  // over points at or before / at or after the anchor
    // Set when the ratio is positive (offset_only, diagnostic_fit):
    mpq_class rate_ratio, anchor_source;
    bool has_statistics() const { return reason != Reason::insufficient_centers; }
    bool has_fit() const { return reason == Reason::offset_only || reason == Reason::diagnostic_fit; }
};

// Polls within each slope (all points, then each half); the caller polls once more.
Fit fit(std::span<const Point> points, const mpq_class& base, const Poll& poll);

}  // namespace creepgauge
