#pragma once
// A robust line through (t, v) points as scipy.stats.theilslopes and numpy's median give it,
// bit for bit: the slope is the median of (v_j - v_i) / (t_j - t_i) over the pairs i < j
// with t_j - t_i > 0 (times unsorted, repeats allowed); the intercept is the median of
// v_i - slope * t_i; the residual the median of |v_i - (intercept + slope * t_i)|. No pair
// with increasing times gives a NaN slope (and NaN intercept and residual), as scipy does.
// Plain C++; no GIL needed.
#include <span>

namespace pykit {

struct TheilSenLine {
    double slope;
    double intercept;
    double residual;  // median absolute residual, in the units of v
};

TheilSenLine theil_sen(std::span<const double> t, std::span<const double> v);

}  // namespace pykit
