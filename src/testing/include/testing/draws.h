#pragma once
// Random draws for the C++ tests whose bits are the same on any x86-64 processor.
//
// std::normal_distribution and std::lognormal_distribution take the C library's log and exp,
// whose AVX2/FMA variants and plain ones may round a value differently, so a test's inputs
// would depend on the processor it runs on. These draw the same way as libstdc++'s (the same
// engine outputs, the same polar method, the same pairs in the same order), with a log and an
// exp of their own made of correctly rounded operations only (+, -, *, /, sqrt, and the exact
// frexp, ldexp and nearbyint): a test keeps its inputs, to the last bit or two of a few values,
// and has them on every processor.
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace draws {

// Natural logarithm of a positive finite x, within a few ulps: x = f·2^e with f in [√½, √2),
// log f = 2·atanh(t) with t = (f - 1) / (f + 1), |t| < 0.172, summed to t^23 (the rest is
// under 1e-19 of it), and e·ln 2 in two parts (e·kLn2Hi is exact).
inline double log(double x) {
    if (!(x > 0) || !std::isfinite(x)) return x == 0 ? -std::numeric_limits<double>::infinity() : std::nan("");
    int e = 0;
    double f = std::frexp(x, &e);
    if (f < 0.70710678118654752440) {
        f *= 2;
        --e;
    }
    const double t = (f - 1) / (f + 1), t2 = t * t;
    double s = 0;
    for (int k = 23; k >= 3; k -= 2) s = (s + 1.0 / k) * t2;
    constexpr double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;
    return e * kLn2Hi + ((2 * t + 2 * t * s) + e * kLn2Lo);
}

// e^x within a few ulps: x = k·ln 2 + r with |r| <= ln 2 / 2 (Cody and Waite's two parts of
// ln 2), e^r by its Taylor series to r^14 (the rest is under 1e-18 of it), times 2^k.
inline double exp(double x) {
    if (std::isnan(x)) return x;
    if (x > 709.8) return std::numeric_limits<double>::infinity();
    if (x < -745.2) return 0.0;
    constexpr double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;
    const double k = std::nearbyint(x * 1.44269504088896338700);
    const double r = (x - k * kLn2Hi) - k * kLn2Lo;
    double p = 1;
    for (int n = 14; n >= 1; --n) p = 1 + p * r / n;
    return std::ldexp(p, static_cast<int>(k));
}

// A number in [0, 1) made of an engine's outputs as std::generate_canonical makes it with
// libstdc++: enough outputs for T's digits, summed in T.
template <class T, class Engine>
T canonical(Engine& g) {
    constexpr long double range = static_cast<long double>(Engine::max()) - static_cast<long double>(Engine::min()) + 1.0L;
    constexpr int bits = std::numeric_limits<T>::digits;
    constexpr int per_output = range >= 18446744073709551616.0L ? 64 : range >= 4294967296.0L ? 32 : 0;
    static_assert(per_output > 0, "an engine of 32 or 64 bits");
    constexpr int outputs = (bits + per_output - 1) / per_output;
    T sum = 0, scale = 1;
    for (int k = 0; k < outputs; ++k) {
        sum += static_cast<T>(g() - Engine::min()) * scale;
        scale = static_cast<T>(scale * range);
    }
    const T u = sum / scale;
    return u >= T(1) ? std::nextafter(T(1), T(0)) : u;
}

// A normal draw, as std::normal_distribution<T>(mean, stddev) draws it.
template <class T = double>
class Normal {
    static_assert(std::is_floating_point_v<T>);

public:
    explicit Normal(T mean = 0, T stddev = 1) : mean_(mean), stddev_(stddev) {}

    template <class Engine>
    T operator()(Engine& g) {
        T z;
        if (saved_available_) {
            saved_available_ = false;
            z = saved_;
        } else {
            T x, y, r2;
            do {
                x = static_cast<T>(T(2) * canonical<T>(g) - 1.0);
                y = static_cast<T>(T(2) * canonical<T>(g) - 1.0);
                r2 = x * x + y * y;
            } while (r2 > 1.0 || r2 == 0.0);
            const T mult = std::sqrt(-2 * static_cast<T>(draws::log(r2)) / r2);
            saved_ = x * mult;
            saved_available_ = true;
            z = y * mult;
        }
        return z * stddev_ + mean_;
    }

private:
    T mean_, stddev_;
    T saved_ = 0;
    bool saved_available_ = false;
};

// A lognormal draw, as std::lognormal_distribution<T>(m, s) draws it: e^(s·z + m).
template <class T = double>
class Lognormal {
public:
    explicit Lognormal(T m = 0, T s = 1) : m_(m), s_(s) {}

    template <class Engine>
    T operator()(Engine& g) {
        return static_cast<T>(draws::exp(s_ * normal_(g) + m_));
    }

private:
    T m_, s_;
    Normal<T> normal_;
};

}  // namespace draws
