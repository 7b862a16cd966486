/*
 * Fits a line through delay points in exact rationals. The slope is the median of the pairwise
 * slopes, and fit builds on both helpers in a fixed order: the slope over all points, then
 * intercept and anchor, then residuals, then the slopes of the two halves split at the anchor. The
 * rate ratio comes last, so an invalid one still leaves the statistics filled in.
 */
#include "core.h"

#include <algorithm>

namespace creepgauge {

mpq_class median(std::vector<mpq_class> values) {
    const std::size_t n = values.size();
    const std::size_t middle = n / 2;
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(middle);
    // For {4, 1, 3, 2} the middle index is 2: nth_element puts 3 there with 1 and 2 before it, so
    // the other central value is 2 and the median 5/2.
    std::nth_element(values.begin(), mid, values.end());
    if (n % 2 == 1) return *mid;
    // The largest value below the middle one is the other central value.
    const auto lower = std::max_element(values.begin(), mid);
    return (*lower + *mid) / 2;
}

std::optional<mpq_class> slope(std::span<const Point> points, const Poll& poll) {
    const std::size_t n = points.size();
    if (n < 2) return std::nullopt;
    std::vector<mpq_class> slopes;
    slopes.reserve(n * (n - 1) / 2);
    mpq_class dx;
    for (std::size_t i = 0; i < n; ++i) {
        poll();
        for (std::size_t j = i + 1; j < n; ++j) {
            dx = points[j].sync - points[i].sync;
            if (sgn(dx) == 0) throw ZeroSpan(i, j);
            slopes.emplace_back((points[j].delay - points[i].delay) / dx);
        }
    }
    return median(std::move(slopes));
}

Fit fit(std::span<const Point> points, const mpq_class& base, const Poll& poll) {
    Fit out;
    const std::size_t n = points.size();
    if (n < 3) return out;
    out.slope = *slope(points, poll);
    std::vector<mpq_class> work(n);
    for (std::size_t i = 0; i < n; ++i) work[i] = points[i].delay - out.slope * points[i].sync;
    out.delta_zero = median(work);
    for (std::size_t i = 0; i < n; ++i) work[i] = points[i].sync;
    out.anchor = median(work);
    out.residuals.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.residuals[i] = points[i].delay - (out.delta_zero + out.slope * points[i].sync);
        work[i] = abs(out.residuals[i]);
    }
    out.max_residual = *std::max_element(work.begin(), work.end());
    // Comes after the maximum because the move gives work away.
    out.median_residual = median(std::move(work));
    // The anchor is the median sync time, so three or more distinct times leave at least two
    // points in each half and slope returns a value: times 0, 1, 2 give {0, 1} and {1, 2}.
    std::vector<Point> half;
    for (const Point& p : points)
        if (p.sync <= out.anchor) half.push_back(p);
    out.first_half_slope = *slope(half, poll);
    half.clear();
    for (const Point& p : points)
        if (p.sync >= out.anchor) half.push_back(p);
    out.second_half_slope = *slope(half, poll);
    const mpq_class ratio = 1 + out.slope;
    if (sgn(ratio) <= 0) {
        out.reason = Reason::invalid_ratio;
        return out;
    }
    out.rate_ratio = ratio;
    out.anchor_source = out.anchor - base + out.delta_zero + out.slope * out.anchor;
    out.reason = sgn(out.slope) == 0 ? Reason::offset_only : Reason::diagnostic_fit;
    return out;
}

}  // namespace creepgauge
