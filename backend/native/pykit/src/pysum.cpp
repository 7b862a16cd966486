/*
 * Computes Python's fsum, median, max and min over C++ spans, taking the GIL here only to raise an
 * exception or to have Python sort data that holds NaN. Empty input to median, max or min raises
 * the error Python would give. The extremes share one index search, so value and position agree on
 * which of several equal elements wins.
 */
#include "pykit/pysum.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <nanobind/nanobind.h>

#include "pykit/errors.h"
#include "pykit/exactsum.h"
#include "raise_gil.h"

namespace nb = nanobind;

namespace pykit {
namespace {

// Sorts as list.sort does. Without NaN the order is total and any stable sort gives
// timsort's result; with NaN the comparison sequence decides, so Python sorts.
std::vector<double> sorted_like_python(std::span<const double> xs) {
    std::vector<double> v(xs.begin(), xs.end());
    if (std::none_of(v.begin(), v.end(), [](double x) { return std::isnan(x); })) {
        // Stability matters for 0.0 and -0.0, which compare equal but differ in sign.
        std::stable_sort(v.begin(), v.end());
        return v;
    }
    // Declared before the list, so the list is destroyed while the GIL is still held.
    nb::gil_scoped_acquire gil;
    nb::list list;
    for (double x : v) list.append(nb::float_(x));
    if (PyList_Sort(list.ptr()) != 0) throw nb::python_error();
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = nb::cast<double>(list[i]);
    return v;
}

[[noreturn]] void raise_no_median() {
    nb::gil_scoped_acquire gil;
    nb::object error = nb::module_::import_("statistics").attr("StatisticsError");
    raise(error, "no median for empty data");
}

template <bool Max>
std::size_t extreme_index(std::span<const double> xs) {
    if (xs.empty())
        detail::raise_with_gil(PyExc_ValueError,
                               Max ? "max() arg is an empty sequence" : "min() arg is an empty sequence");
    std::size_t best = 0;
    // Strict comparison keeps the first of equal elements: for max, {3, 7, 7} gives index 1. A NaN
    // in front stays best, as every ordered comparison with it is false.
    for (std::size_t i = 1; i < xs.size(); ++i)
        if (Max ? xs[i] > xs[best] : xs[i] < xs[best]) best = i;
    return best;
}

}  // namespace

double fsum(std::span<const double> xs) {
    const ExactSum r = exact_sum(xs);
    switch (r.fault) {
        case ExactSumFault::none:
            return r.value;
        case ExactSumFault::intermediate_overflow:
            detail::raise_with_gil(PyExc_OverflowError, "intermediate overflow in fsum");
        case ExactSumFault::inf_minus_inf:
            detail::raise_with_gil(PyExc_ValueError, "-inf + inf in fsum");
    }
    return r.value;
}

double statistics_median(std::span<const double> xs) {
    if (xs.empty()) raise_no_median();
    const std::vector<double> v = sorted_like_python(xs);
    const std::size_t n = v.size();
    if (n % 2 == 1) return v[n / 2];
    return (v[n / 2 - 1] + v[n / 2]) / 2;
}

double statistics_median(std::span<const std::int64_t> xs) {
    if (xs.empty()) raise_no_median();
    std::vector<std::int64_t> v(xs.begin(), xs.end());
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    if (n % 2 == 1) return static_cast<double>(v[n / 2]);
    // int / int is correctly rounded; halving commutes with rounding, so round the sum once.
    const __int128 sum = static_cast<__int128>(v[n / 2 - 1]) + v[n / 2];
    return static_cast<double>(sum) * 0.5;
}

double py_max(std::span<const double> xs) {
    // The index search raises on an empty span before xs is read.
    return xs[extreme_index<true>(xs)];
}
double py_min(std::span<const double> xs) {
    return xs[extreme_index<false>(xs)];
}
std::size_t py_max_index(std::span<const double> xs) {
    return extreme_index<true>(xs);
}
std::size_t py_min_index(std::span<const double> xs) {
    return extreme_index<false>(xs);
}

}  // namespace pykit
