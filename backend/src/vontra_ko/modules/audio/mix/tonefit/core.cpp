/*
 * Designs biquad equaliser filters, evaluates their response in decibels, and reduces curves of
 * band levels to means, a centre frequency and a stepped gain. Arithmetic follows Python's float
 * and complex rules: where Python would raise, the small helpers throw ArithmeticFault instead of
 * letting an infinity or NaN carry on. Missing levels are skipped by the averages rather than
 * counted as zero. No state is kept between calls, so each result depends on the arguments and the
 * constants alone.
 */
#include "core.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "pykit/exactsum.h"

namespace vontra::tonefit {
namespace {

[[noreturn]] void fail(Fault f) {
    throw ArithmeticFault(f);
}

// x / y as Python divides floats.
double divide(double x, double y) {
    // Negative zero compares equal to 0.0 and faults too; a NaN divisor passes and yields NaN.
    if (y == 0.0) fail(Fault::float_zero_division);
    return x / y;
}

// math.sqrt: a negative argument is a domain error.
double py_sqrt(double x) {
    if (x < 0.0) fail(Fault::math_domain);
    return std::sqrt(x);
}

// max(a, b) and min(a, b) as Python picks: the first unless the second is strictly beyond it.
double py_max(double a, double b) {
    // On a tie or a NaN in b the comparison is false and a is returned, so argument order matters
    // to callers.
    return b > a ? b : a;
}
double py_min(double a, double b) {
    return b < a ? b : a;
}

// float(math.floor(x)) and float(round(x)): the integer as a float, so a zero is +0.0.
double integral(double r, double x) {
    // r is the already rounded x. Rounding -0.3 gives -0.0, which the last line turns into +0.0.
    if (std::isnan(x)) fail(Fault::int_of_nan);
    if (std::isinf(x)) fail(Fault::int_of_infinity);
    return r == 0.0 ? 0.0 : r;
}

struct Complex {
    double re, im;
};

// Python's complex +, * and / (CPython's _Py_c_sum, _Py_c_prod, _Py_c_quot).
Complex operator+(Complex a, Complex b) {
    return {a.re + b.re, a.im + b.im};
}
Complex operator*(Complex a, Complex b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
Complex quotient(Complex a, Complex b) {
    const double abs_re = b.re < 0 ? -b.re : b.re;
    const double abs_im = b.im < 0 ? -b.im : b.im;
    // Scaling by the larger part of b avoids squaring it, which could overflow. For 1 / (3+4i) the
    // second branch runs: ratio 0.75, denom 6.25, result 0.12-0.16i.
    if (abs_re >= abs_im) {
        if (abs_re == 0.0) fail(Fault::complex_zero_division);
        const double ratio = b.im / b.re;
        const double denom = b.re + b.im * ratio;
        return {(a.re + a.im * ratio) / denom, (a.im - a.re * ratio) / denom};
    }
    // Not a plain else: a NaN in b makes both comparisons false, and the result is then NaN in
    // both parts.
    if (abs_im >= abs_re) {
        const double ratio = b.re / b.im;
        const double denom = b.re * ratio + b.im;
        return {(a.re * ratio + a.im) / denom, (a.im * ratio - a.re) / denom};
    }
    return {NAN, NAN};
}

// abs(z) of a Python complex.
double modulus(Complex z) {
    // An infinite part wins over a NaN in the other, so (inf, NaN) has modulus infinity.
    if (!std::isfinite(z.re) || !std::isfinite(z.im)) {
        if (std::isinf(z.re)) return std::fabs(z.re);
        if (std::isinf(z.im)) return std::fabs(z.im);
        return NAN;
    }
    const double r = std::hypot(z.re, z.im);
    // Two finite parts can still have a length beyond the range of double.
    if (!std::isfinite(r)) fail(Fault::abs_overflow);
    return r;
}

Complex real(double x) {
    return {x, 0.0};
}

std::vector<double> present(std::span<const Level> values) {
    std::vector<double> out;
    out.reserve(values.size());
    for (const Level& v : values)
        if (v) out.push_back(*v);
    return out;
}

}  // namespace

double exact_sum(std::span<const double> xs) {
    const pykit::ExactSum s = pykit::exact_sum(xs);
    if (s.fault == pykit::ExactSumFault::intermediate_overflow) fail(Fault::fsum_overflow);
    if (s.fault == pykit::ExactSumFault::inf_minus_inf) fail(Fault::fsum_inf_minus_inf);
    return s.value;
}

Biquad coefficients(Kind kind, double freq, double gain_db, double q, double shelf_slope, double sr) {
    const double w0 = ((2 * std::numbers::pi) * freq) / sr;
    const double cosine = std::cos(w0);
    const double sine = std::sin(w0);
    // The peak or shelf reaches a squared, hence 40 and not 20: 6 dB gives a = 1.4125, and a
    // squared = 1.995 is 6 dB.
    const double a = std::pow(10.0, gain_db / 40);
    if (std::isinf(a)) fail(Fault::pow_overflow);
    if (kind == Kind::peaking) {
        const double alpha = sine / (2 * q);
        return {1 + (alpha * a), -2 * cosine, 1 - (alpha * a),
                1 + divide(alpha, a), -2 * cosine, 1 - divide(alpha, a)};
    }
    // A slope of 1 leaves sqrt(2) whatever the gain. A steep slope can turn the root's argument
    // negative and fault: a = 2 with slope 10 gives 2.5 * -0.9 + 2 = -0.25.
    const double alpha = (sine / 2) * py_sqrt(((a + divide(1, a)) * (divide(1, shelf_slope) - 1)) + 2);
    const double beta = (2 * py_sqrt(a)) * alpha;
    const double plus = a + 1, minus = a - 1;
    if (kind == Kind::lowshelf)
        return {a * ((plus - minus * cosine) + beta), (2 * a) * (minus - plus * cosine),
                a * ((plus - minus * cosine) - beta), (plus + minus * cosine) + beta,
                -2 * (minus + plus * cosine),        (plus + minus * cosine) - beta};
    // Every kind other than peaking and lowshelf lands here. This is the low shelf with the
    // cosine's sign flipped and the middle terms negated, which moves the full gain from 0 Hz to
    // sr / 2.
    return {a * ((plus + minus * cosine) + beta), (-2 * a) * (minus + plus * cosine),
            a * ((plus + minus * cosine) - beta), (plus - minus * cosine) + beta,
            2 * (minus - plus * cosine),          (plus - minus * cosine) - beta};
}

double response_db(const Biquad& c, double f, double sr) {
    const double omega = ((2 * std::numbers::pi) * f) / sr;
    // z is a delay of one sample at frequency f, so both polynomials are in powers of the delay.
    // a0 need not be 1, since the quotient accounts for it.
    const Complex z{std::cos(omega), -std::sin(omega)};
    const Complex num = (real(c.b0) + real(c.b1) * z) + (real(c.b2) * z) * z;
    const Complex den = (real(c.a0) + real(c.a1) * z) + (real(c.a2) * z) * z;
    const double mag = modulus(quotient(num, den));
    // A complete null has no logarithm, so it faults instead of returning minus infinity.
    if (mag == 0.0) fail(Fault::math_domain);
    const double db = 20 * std::log10(mag);
    // A response must be a number: overflowed or undefined arithmetic fails instead.
    if (!std::isfinite(db)) fail(Fault::math_range);
    return db;
}

std::optional<double> mean(std::span<const Level> values) {
    const std::vector<double> v = present(values);
    if (v.empty()) return std::nullopt;
    return exact_sum(v) / static_cast<double>(v.size());
}

std::vector<Level> smooth(std::span<const Level> curve) {
    const std::size_t radius = kSmoothingBands / 2;
    const std::size_t n = curve.size();
    std::vector<Level> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A gap stays a gap; it is not filled from its neighbours.
        if (!curve[i]) continue;
        // The index is unsigned, so it is compared before subtracting. At the edges the window
        // shrinks: with a radius of 1, levels 3, 5, gap become 4, 4, gap.
        const std::size_t lo = i >= radius ? i - radius : 0;
        const std::size_t hi = std::min(i + radius, n - 1);
        out[i] = mean(curve.subspan(lo, hi - lo + 1));
    }
    return out;
}

std::optional<double> region_mean(std::span<const double> centers, std::span<const Level> curve, double lo,
                                  double hi) {
    std::vector<Level> inside;
    const std::size_t n = std::min(centers.size(), curve.size());
    // Both bounds are inclusive. Missing levels are collected too, but mean drops them, so a
    // region without a present level gives nullopt.
    for (std::size_t i = 0; i < n; ++i)
        if (lo <= centers[i] && centers[i] <= hi) inside.push_back(curve[i]);
    return mean(inside);
}

double centroid(std::span<const double> centers, std::span<const Level> curve, double excess) {
    const double sign = excess > 0 ? 1.0 : -1.0;
    std::vector<double> weighted, weights;
    const std::size_t n = std::min(centers.size(), curve.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double f = centers[i];
        if (!curve[i] || !(kCentroidLowHz <= f && f <= kCentroidHighHz)) continue;
        // Only levels on the same side of zero as the excess get weight; the others count as 0.
        const double w = py_max(sign * *curve[i], 0.0);
        weighted.push_back(std::log(f) * w);
        weights.push_back(w);
    }
    // Averaging logarithms gives a geometric centre: equal weights at 100 and 400 Hz give 200 Hz,
    // not 250. With no weight at all, the division faults.
    const double x = divide(exact_sum(weighted), exact_sum(weights));
    const double center = std::exp(x);
    if (std::isinf(center) && std::isfinite(x)) fail(Fault::math_range);
    return py_max(kCenterLowHz, py_min(kCenterHighHz, center));
}

double correction_gain(double excess, double strength, double max_cut_db, double max_boost_db) {
    // The sign is reversed so that the gain counters the excess: 3 dB at strength 0.5 asks for
    // -1.5 dB, here counted in steps.
    const double q = ((-strength) * excess) / kGainStepDb;
    const double steps = integral(std::nearbyint(q), q);  // the default rounding: ties to even
    const double gain = steps * kGainStepDb;
    const double cut_steps = max_cut_db / kGainStepDb, boost_steps = max_boost_db / kGainStepDb;
    // Limits are floored to whole steps, so a clamped gain still lies on the step grid and does
    // not pass the requested limit.
    const double cut_limit = integral(std::floor(cut_steps), cut_steps) * kGainStepDb;
    const double boost_limit = integral(std::floor(boost_steps), boost_steps) * kGainStepDb;
    return py_max(-cut_limit, py_min(boost_limit, gain));
}

double median(std::span<const double> xs) {
    // Sorting a copy leaves the caller's order alone. An even count averages the middle two: 4, 1,
    // 3, 2 gives 2.5.
    std::vector<double> v(xs.begin(), xs.end());
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    if (n % 2 == 1) return v[n / 2];
    return (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace vontra::tonefit
