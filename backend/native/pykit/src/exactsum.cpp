#include "pykit/exactsum.h"

#include <cmath>
#include <vector>

namespace pykit {

ExactSum exact_sum(std::span<const double> xs) {
    // Partials in rising magnitude, none of them zero, non-overlapping: their exact sum is the
    // sum of the inputs seen so far.
    std::vector<double> p;
    p.reserve(32);
    double special_sum = 0.0, inf_sum = 0.0;
    for (const double xsave : xs) {
        double x = xsave;
        std::size_t i = 0;
        for (std::size_t j = 0; j < p.size(); ++j) {
            double y = p[j];
            if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
            const double hi = x + y;
            const double yr = hi - x;
            const double lo = y - yr;
            if (lo != 0.0) p[i++] = lo;
            x = hi;
        }
        p.resize(i);
        if (x != 0.0) {
            if (!std::isfinite(x)) {
                // Either an overflow of finite inputs, or a NaN or inf among them.
                if (std::isfinite(xsave)) return {0.0, ExactSumFault::intermediate_overflow};
                if (std::isinf(xsave)) inf_sum += xsave;
                special_sum += xsave;
                p.clear();
            } else {
                p.push_back(x);
            }
        }
    }
    if (special_sum != 0.0) {
        if (std::isnan(inf_sum)) return {0.0, ExactSumFault::inf_minus_inf};
        return {special_sum, ExactSumFault::none};
    }
    double hi = 0.0;
    std::size_t n = p.size();
    if (n > 0) {
        double lo = 0.0;
        hi = p[--n];
        // Add from the top until the sum becomes inexact.
        while (n > 0) {
            const double x = hi;
            const double y = p[--n];
            hi = x + y;
            const double yr = hi - x;
            lo = y - yr;
            if (lo != 0.0) break;
        }
        // Half-even rounding across several partials: a remainder of the same sign as the
        // next partial pushes a tie the right way.
        if (n > 0 && ((lo < 0.0 && p[n - 1] < 0.0) || (lo > 0.0 && p[n - 1] > 0.0))) {
            const double y = lo * 2.0;
            const double x = hi + y;
            const double yr = x - hi;
            if (y == yr) hi = x;
        }
    }
    return {hi, ExactSumFault::none};
}

}  // namespace pykit
