#include "dsp/butterworth.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "complex_ops.h"

namespace dsp {

using detail::cdiv;
using detail::cmul;
using detail::Cplx;

TransferFunction butter(int order, double wn, FilterBand band) {
    if (wn <= 0) throw std::invalid_argument("filter critical frequencies must be greater than 0");
    if (order < 0) throw std::invalid_argument("Filter order must be a nonnegative integer");
    if (!(wn < 1)) throw std::invalid_argument("Digital filter critical frequencies must be 0 < Wn < 1");

    const int n = order;
    const double pi = std::numbers::pi;

    // Analog prototype: poles -exp(i*pi*m/(2n)) for m = -n+1, -n+3, ..., n-1; gain 1.
    // numpy evaluates (i*pi*m) / (2n) as a complex division by a real, which multiplies
    // by the reciprocal of 2n.
    std::vector<Cplx> p;
    p.reserve(n);
    const double inv_2n = 1.0 / (2.0 * n);
    for (int m = -n + 1; m < n; m += 2) {
        const double theta = (pi * m) * inv_2n;
        p.push_back({-std::cos(theta), -std::sin(theta)});
    }
    double k = 1.0;

    // Pre-warp the cutoff for the bilinear transform with fs = 2.
    const double warped = 4.0 * std::tan(pi * wn / 2.0);

    // Frequency transform; the prototype has no zeros.
    int zeros_at_origin = 0;
    Cplx prod_neg_p{1.0, 0.0};
    if (band == FilterBand::highpass) {
        // The gain correction uses the prototype's poles, before the inversion.
        for (const auto& pole : p) prod_neg_p = cmul(prod_neg_p, {-pole.re, -pole.im});
        k = k * cdiv({1.0, 0.0}, prod_neg_p).re;
        for (auto& pole : p) pole = cdiv({warped, 0.0}, pole);
        zeros_at_origin = n;
    } else {
        for (auto& pole : p) pole = cmul({warped, 0.0}, pole);
        k = k * std::pow(warped, n);
    }

    // Bilinear transform with fs2 = 4: zeros at the origin go to z = 1, zeros at
    // infinity (the lowpass case) to z = -1.
    Cplx prod_den{1.0, 0.0};
    for (auto& pole : p) {
        const Cplx den{4.0 - pole.re, 0.0 - pole.im};
        prod_den = cmul(prod_den, den);
        pole = cdiv({4.0 + pole.re, 0.0 + pole.im}, den);
    }
    double prod_num = 1.0;
    for (int i = 0; i < zeros_at_origin; ++i) prod_num *= 4.0;
    k = k * cdiv({prod_num, 0.0}, prod_den).re;

    // b = k * poly(zeros): the zeros all sit at +1 (highpass) or -1 (lowpass), so the
    // polynomial is (x -+ 1)^n with exact binomial coefficients.
    const double zero = band == FilterBand::highpass ? 1.0 : -1.0;
    std::vector<double> poly_z{1.0};
    for (int i = 0; i < n; ++i) {
        std::vector<double> next(poly_z.size() + 1);
        next[0] = poly_z[0];
        for (size_t j = 1; j < poly_z.size(); ++j) next[j] = poly_z[j - 1] * -zero + poly_z[j];
        next[poly_z.size()] = poly_z.back() * -zero;
        poly_z = std::move(next);
    }

    // a = poly(poles), expanded by repeated convolution with [1, -pole] in pole order.
    // numpy's convolve forms each output as a BLAS complex dot product over
    // (a[j-1], -pole) and (a[j], 1), which sums the four real product streams apart and
    // combines them at the end; that order is kept here. The poles come in conjugate
    // pairs, so the imaginary parts are dropped.
    std::vector<Cplx> poly_p{{1.0, 0.0}};
    for (const auto& pole : p) {
        const Cplx neg{-pole.re, -pole.im};
        std::vector<Cplx> next(poly_p.size() + 1);
        next[0] = detail::cdot2(poly_p[0], {1.0, 0.0}, nullptr, {});
        for (size_t j = 1; j < poly_p.size(); ++j)
            next[j] = detail::cdot2(poly_p[j - 1], neg, &poly_p[j], {1.0, 0.0});
        next[poly_p.size()] = detail::cdot2(poly_p.back(), neg, nullptr, {});
        poly_p = std::move(next);
    }

    TransferFunction tf;
    tf.b.reserve(poly_z.size());
    for (double c : poly_z) tf.b.push_back(k * c);
    tf.a.reserve(poly_p.size());
    for (const auto& c : poly_p) tf.a.push_back(c.re);
    return tf;
}

}  // namespace dsp
