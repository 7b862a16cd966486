#pragma once
// math.fsum's algorithm in plain C++, without Python: a core library can compile
// src/exactsum.cpp in and stay Python-free. pysum.h's fsum() is this plus Python's errors.
#include <span>

namespace pykit {

// What stopped the sum: a finite input whose partial sum overflowed ("intermediate overflow
// in fsum", an OverflowError in Python), or +inf and -inf among the inputs ("-inf + inf in
// fsum", a ValueError).
enum class ExactSumFault { none, intermediate_overflow, inf_minus_inf };

struct ExactSum {
    double value = 0.0;
    ExactSumFault fault = ExactSumFault::none;
};

// The exact sum of xs rounded once (Shewchuk's partials, CPython's final half-even fix-up), with
// math.fsum's rules for special values: NaN in, NaN out; inf of one sign gives that inf;
// the empty sum and a sum of zeros give 0.0. `value` is meaningful only without a fault.
ExactSum exact_sum(std::span<const double> xs);

}  // namespace pykit
