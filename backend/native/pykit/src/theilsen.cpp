/*
 * Fits a line by medians: first the slope over pairs of points, then the intercept from what that
 * slope leaves, then the median absolute distance to the line.
 */
#include "pykit/theilsen.h"

#include <cmath>
#include <vector>

#include "pykit/npstats.h"

namespace pykit {

TheilSenLine theil_sen(std::span<const double> t, std::span<const double> v) {
    // The length comes from t alone, so v must hold at least as many values.
    const std::size_t n = t.size();
    std::vector<double> slopes;
    slopes.reserve(n < 2 ? 0 : n * (n - 1) / 2);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            const double dt = t[j] - t[i];
            // Both branches divide by a positive time step, and pairs with equal t add no slope: t
            // = {0, 0, 2} gives two slopes, not three.
            if (dt > 0) slopes.push_back((v[j] - v[i]) / dt);
            else if (dt < 0) slopes.push_back((v[i] - v[j]) / (t[i] - t[j]));
        }
    TheilSenLine line{};
    line.slope = np_median<double>(slopes);
    std::vector<double> work(n);
    for (std::size_t i = 0; i < n; ++i) work[i] = v[i] - line.slope * t[i];
    line.intercept = np_median<double>(work);
    for (std::size_t i = 0; i < n; ++i) work[i] = std::abs(v[i] - (line.intercept + line.slope * t[i]));
    line.residual = np_median<double>(work);
    return line;
}

}  // namespace pykit
