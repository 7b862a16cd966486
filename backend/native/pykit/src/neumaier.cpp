// CPython 3.12's compensated sum() over C++ doubles, Python-free: a module's core library may
// compile this file in (as it may src/rational.cpp) and stay testable without Python.
#include <cmath>

#include "pykit/pysum.h"

namespace pykit {

void NeumaierSum::add_int(long long v) {
    if (in_floats_)
        s_ += static_cast<double>(v);
    else
        int_total_ += v;
}

void NeumaierSum::add(double x) {
    if (!in_floats_) {
        // The first float meets the int running total in a plain Python addition;
        // compensation starts after it.
        s_ = static_cast<double>(int_total_) + x;
        in_floats_ = true;
        return;
    }
    const double t = s_ + x;
    if (std::fabs(s_) >= std::fabs(x))
        c_ += (s_ - t) + x;
    else
        c_ += (x - t) + s_;
    s_ = t;
}

double NeumaierSum::value() const {
    if (!in_floats_) return static_cast<double>(int_total_);
    // Avoids losing the sign of a negative zero result and keeps an infinite or overflowed
    // sum from turning into NaN.
    if (c_ != 0.0 && std::isfinite(c_)) return s_ + c_;
    return s_;
}

double sum312(std::span<const double> xs) {
    NeumaierSum acc;
    for (double x : xs) acc.add(x);
    return acc.value();
}

}  // namespace pykit
