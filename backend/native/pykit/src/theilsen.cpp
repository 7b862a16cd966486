#include "pykit/theilsen.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "pykit/npstats.h"

namespace pykit {

namespace {

// np.median of `x` by selection instead of a full sort (the slopes are O(n^2)); `x` is
// reordered. NaN anywhere, or no items, gives NaN; the middle one or two items are averaged
// as numpy averages them.
double median_in_place(std::vector<double>& x) {
    const std::size_t n = x.size();
    if (n == 0) return std::nan("");
    for (double d : x)
        if (std::isnan(d)) return std::nan("");
    const std::size_t h = n / 2;
    std::nth_element(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(h), x.end());
    if (n % 2 == 1) return np_mean(std::span<const double>(&x[h], 1));
    const double middle[2] = {*std::max_element(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(h)), x[h]};
    return np_mean(std::span<const double>(middle, 2));
}

}  // namespace

TheilSenLine theil_sen(std::span<const double> t, std::span<const double> v) {
    const std::size_t n = t.size();
    std::vector<double> slopes;
    slopes.reserve(n < 2 ? 0 : n * (n - 1) / 2);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            const double dt = t[j] - t[i];
            if (dt > 0) slopes.push_back((v[j] - v[i]) / dt);
            else if (dt < 0) slopes.push_back((v[i] - v[j]) / (t[i] - t[j]));
        }
    TheilSenLine line{};
    line.slope = median_in_place(slopes);
    std::vector<double> work(n);
    for (std::size_t i = 0; i < n; ++i) work[i] = v[i] - line.slope * t[i];
    line.intercept = np_median<double>(work);
    for (std::size_t i = 0; i < n; ++i) work[i] = std::abs(v[i] - (line.intercept + line.slope * t[i]));
    line.residual = np_median<double>(work);
    return line;
}

}  // namespace pykit
