/*
 * Follows numpy's reductions, percentiles, clip and cumulative sum for float and double, including
 * the type each intermediate step is rounded in. The mean, variance and median all rest on np_sum,
 * which keeps the order of summation in one place. Empty input gives NaN from the mean and median
 * but raises from the percentile and arg functions. The templates are defined here, so callers can
 * link only the element types instantiated at the end.
 */
#include "pykit/npstats.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pykit/pairwise.h"
#include "raise_gil.h"

namespace pykit {
namespace {

// numpy divides a reduced scalar by the count in double and casts back to T (for float32
// this equals a single correctly rounded division).
template <class T>
T divide_by_count(T total, std::size_t count) {
    return static_cast<T>(static_cast<double>(total) / static_cast<double>(count));
}

// A copy sorted ascending with NaN last; reports whether any NaN was present.
template <class T>
std::vector<T> sorted_copy(std::span<const T> x, bool& has_nan) {
    std::vector<T> v(x.begin(), x.end());
    // NaN breaks the strict ordering std::sort relies on, so the NaNs are moved behind mid and
    // only the items before it are sorted.
    auto mid = std::partition(v.begin(), v.end(), [](T e) { return !std::isnan(e); });
    has_nan = mid != v.end();
    std::sort(v.begin(), mid);
    return v;
}

// numpy's _lerp: the difference is taken in T, the interpolation in double, from the
// nearer end.
template <class T>
double lerp(T a, T b, double t) {
    const T diff = static_cast<T>(b - a);
    // From 10 to 20, t = 0.75 gives 20 - 10 * 0.25 = 17.5 and t = 0.25 gives 10 + 10 * 0.25 =
    // 12.5.
    if (t >= 0.5) return static_cast<double>(b) - static_cast<double>(diff) * (1 - t);
    return static_cast<double>(a) + static_cast<double>(diff) * t;
}

// v must be sorted, free of NaN and not empty, since n - 1 would wrap around at 0. For {10, 20,
// 30, 40} and q = 50 the virtual index is 1.5, so items 1 and 2 are mixed with t = 0.5, giving 25.
template <class T>
double percentile_sorted(const std::vector<T>& v, double q) {
    const double quantile = q / 100;
    const std::size_t n = v.size();
    const double virtual_index = static_cast<double>(n - 1) * quantile;
    // Indices as numpy's _get_indexes: at or above the last index both ends become -1 (the
    // last item) and the fraction is measured from -1.
    double previous = std::floor(virtual_index);
    std::size_t lo, hi;
    if (virtual_index >= static_cast<double>(n - 1)) {
        // For four items and q = 100 the fraction becomes 3 - (-1) = 4. Both ends are the same
        // item, so for a finite one the difference is 0 and the fraction has no effect.
        previous = -1;
        lo = hi = n - 1;
    } else {
        lo = static_cast<std::size_t>(previous);
        hi = lo + 1;
    }
    return lerp(v[lo], v[hi], virtual_index - previous);
}

void check_quantile(double q) {
    const double quantile = q / 100;
    // Written as a negated range test so that a NaN q, which fails both comparisons, is rejected
    // too.
    if (!(quantile >= 0 && quantile <= 1))
        detail::raise_with_gil(PyExc_ValueError, "Percentiles must be in the range [0, 100]");
}

// The first NaN ends the search and wins. The comparisons are strict, so the earliest of equal
// extremes is kept: argmax of {3, 7, 7} is 1.
template <class T, bool Max>
std::size_t arg_extreme(std::span<const T> x) {
    if (x.empty())
        detail::raise_with_gil(PyExc_ValueError, Max ? "attempt to get argmax of an empty sequence"
                                                     : "attempt to get argmin of an empty sequence");
    std::size_t best = 0;
    if (std::isnan(x[0])) return 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (std::isnan(x[i])) return i;
        if (Max ? x[i] > x[best] : x[i] < x[best]) best = i;
    }
    return best;
}

}  // namespace

template <class T>
T np_sum(std::span<const T> x) {
    return buffered_sum(x.data(), x.size());
}

template <class T>
T np_mean(std::span<const T> x) {
    if (x.empty()) return std::numeric_limits<T>::quiet_NaN();
    return divide_by_count(np_sum(x), x.size());
}

// Squared deviations are rounded to T before they are summed. {1, 2, 3, 4} has mean 2.5 and
// squares 2.25, 0.25, 0.25 and 2.25, so the total 5 gives 1.25 with ddof 0 and 5/3 with ddof 1.
template <class T>
T np_var(std::span<const T> x, int ddof) {
    const T mean = x.empty() ? std::numeric_limits<T>::quiet_NaN() : np_mean(x);
    std::vector<T> sq(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const T d = x[i] - mean;
        sq[i] = d * d;
    }
    const T total = np_sum(std::span<const T>(sq));
    const auto n = static_cast<long long>(x.size());
    // Clamped at 0, so a ddof above n leads to a floating-point division by zero, not to a
    // variance with the wrong sign.
    const long long dof = std::max(n - ddof, 0LL);
    return static_cast<T>(static_cast<double>(total) / static_cast<double>(dof));
}

template <class T>
T np_std(std::span<const T> x, int ddof) {
    return std::sqrt(np_var(x, ddof));
}

template <class T>
T np_median(std::span<const T> x) {
    // NaN has to be ruled out first, because nth_element needs a consistent ordering.
    if (x.empty() || std::any_of(x.begin(), x.end(), [](T e) { return std::isnan(e); }))
        return std::numeric_limits<T>::quiet_NaN();
    // Selection instead of a full sort: the middle item, and below it the largest of the
    // lower half.
    std::vector<T> v(x.begin(), x.end());
    const std::size_t n = v.size(), h = n / 2;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(h);
    std::nth_element(v.begin(), mid, v.end());
    // numpy takes the mean of the middle one or two items.
    if (n % 2 == 1) return np_mean(std::span<const T>(&v[h], 1));
    // nth_element leaves nothing greater than v[h] in front of it. For {4, 1, 3, 2}, h is 2, v[h]
    // is 3 and the largest item before it is 2, so the median is 2.5.
    const T middle[2] = {*std::max_element(v.begin(), mid), v[h]};
    return np_mean(std::span<const T>(middle, 2));
}

template <class T>
double np_percentile(std::span<const T> x, double q) {
    const double qs[1] = {q};
    return np_percentile(x, std::span<const double>(qs, 1)).front();
}

template <class T>
std::vector<double> np_percentile(std::span<const T> x, std::span<const double> qs) {
    // Checked before the size of x, so a bad q raises ValueError even when x is empty.
    for (double q : qs) check_quantile(q);
    if (x.empty())
        detail::raise_with_gil(PyExc_IndexError, "index -1 is out of bounds for axis 0 with size 0");
    bool has_nan = false;
    const std::vector<T> v = sorted_copy(x, has_nan);
    std::vector<double> out;
    out.reserve(qs.size());
    // One sorted copy serves the whole list of quantiles, and a single NaN in x turns each result
    // into NaN.
    for (double q : qs)
        out.push_back(has_nan ? std::numeric_limits<double>::quiet_NaN() : percentile_sorted(v, q));
    return out;
}

template <class T>
std::size_t np_argmax(std::span<const T> x) {
    return arg_extreme<T, true>(x);
}
template <class T>
std::size_t np_argmin(std::span<const T> x) {
    return arg_extreme<T, false>(x);
}

// The upper bound is applied last, so it wins when lo > hi: clipping 5 to lo 8 and hi 3 gives 8,
// then 3. A NaN bound makes the result NaN, because comparisons with it are false.
template <class T>
T np_clip(T x, T lo, T hi) {
    // numpy's _NPY_CLIP: min(max(x, lo), hi) where a NaN first operand wins.
    const T m = std::isnan(x) ? x : (x > lo ? x : lo);
    return std::isnan(m) ? m : (m < hi ? m : hi);
}

// Adds strictly from left to right in T, so the last item may differ from np_sum in its final
// bits.
template <class T>
std::vector<T> np_cumsum(std::span<const T> x) {
    std::vector<T> out(x.size());
    if (x.empty()) return out;
    out[0] = x[0];
    for (std::size_t i = 1; i < x.size(); ++i) out[i] = out[i - 1] + x[i];
    return out;
}

#define PYKIT_NPSTATS_INSTANTIATE(T)                                                            \
    template T np_sum<T>(std::span<const T>);                                                   \
    template T np_mean<T>(std::span<const T>);                                                  \
    template T np_var<T>(std::span<const T>, int);                                              \
    template T np_std<T>(std::span<const T>, int);                                              \
    template T np_median<T>(std::span<const T>);                                                \
    template double np_percentile<T>(std::span<const T>, double);                               \
    template std::vector<double> np_percentile<T>(std::span<const T>, std::span<const double>); \
    template std::size_t np_argmax<T>(std::span<const T>);                                      \
    template std::size_t np_argmin<T>(std::span<const T>);                                      \
    template T np_clip<T>(T, T, T);                                                             \
    template std::vector<T> np_cumsum<T>(std::span<const T>);
PYKIT_NPSTATS_INSTANTIATE(float)
PYKIT_NPSTATS_INSTANTIATE(double)
#undef PYKIT_NPSTATS_INSTANTIATE

}  // namespace pykit
