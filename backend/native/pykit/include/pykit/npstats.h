#pragma once
// numpy 1.26's reductions, bit for bit, on float and double data (explicitly instantiated
// for both): pairwise sums in the array's dtype, mean/var/std, median, linear percentile,
// argmax/argmin, clip and cumsum. No GIL needed; errors are raised as numpy's Python
// exceptions (taking the GIL).
#include <cstddef>
#include <span>
#include <vector>

namespace pykit {

// np.sum: numpy's pairwise summation in T, over blocks of 8192 items (numpy's buffer size)
// added left to right onto 0.
template <class T>
T np_sum(std::span<const T> x);

// np.mean: np_sum / n (float32 means are divided in double and rounded once, as numpy's
// scalar path does). Empty input gives NaN.
template <class T>
T np_mean(std::span<const T> x);

// np.var / np.std (ddof as numpy's): mean of |x - mean|**2 over max(n - ddof, 0).
template <class T>
T np_var(std::span<const T> x, int ddof = 0);
template <class T>
T np_std(std::span<const T> x, int ddof = 0);

// np.median: NaN anywhere gives NaN; an even count gives the mean of the two middles in T.
// Empty input gives NaN.
template <class T>
T np_median(std::span<const T> x);

// np.percentile(x, q), method "linear", as float64 (numpy 1.26 returns float64 for a scalar
// or list q even on float32 data). q outside [0, 100] raises ValueError("Percentiles must
// be in the range [0, 100]"); NaN in x gives NaN; empty x raises IndexError as numpy does.
template <class T>
double np_percentile(std::span<const T> x, double q);
template <class T>
std::vector<double> np_percentile(std::span<const T> x, std::span<const double> qs);

// np.argmax / np.argmin: the first NaN if any, else the first extreme. Empty input raises
// ValueError("attempt to get argmax of an empty sequence").
template <class T>
std::size_t np_argmax(std::span<const T> x);
template <class T>
std::size_t np_argmin(std::span<const T> x);

// np.clip(x, lo, hi) on one value: NaN in x or in a bound propagates.
template <class T>
T np_clip(T x, T lo, T hi);

// np.cumsum: sequential running sums in T.
template <class T>
std::vector<T> np_cumsum(std::span<const T> x);

}  // namespace pykit
