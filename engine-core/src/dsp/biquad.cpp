/*
 * Computes second-order filter coefficients from a frequency, a gain and a q or slope. Each design
 * first clamps the frequency and takes its cosine and sine, then builds six terms in double
 * precision, and finally divides them by a0 and rounds to float. The functions keep no state.
 */
#include "engine/dsp/biquad.h"

#include <algorithm>
#include <cmath>

namespace engine::dsp::biquad {
namespace {

struct Angle {
    double cs, sn;
};

// cos and sin of the clamped centre frequency. NaN passes the clamp unchanged.
Angle angle(float freq, float sample_rate) {
    const double fs = sample_rate;
    // Staying just inside 0 and half the rate keeps the sine above zero, and so alpha too. At
    // 48000, a freq of 30000 becomes 23999.9999.
    const double hi = fs * 0.5 - 0.0001;
    double f0 = freq;
    if (f0 < 0.0001) {
        f0 = 0.0001;
    } else if (f0 > hi) {
        f0 = hi;
    }
    const double w0 = f0 * 6.283185307179586 / fs;
    return {std::cos(w0), std::sin(w0)};
}

// max(x, floor) that keeps a NaN x.
double at_least(double x, double floor) {
    return x < floor ? floor : x;
}

// a0 comes fourth and is divided out, so the result holds five values and implies a0 = 1.
Coeffs normalise(double b0, double b1, double b2, double a0, double a1, double a2) {
    return {static_cast<float>(b0 / a0), static_cast<float>(b1 / a0), static_cast<float>(b2 / a0),
            static_cast<float>(a1 / a0), static_cast<float>(a2 / a0)};
}

// The floor on q prevents a division by zero and a negative alpha.
double alpha_of(const Angle& w, float q) {
    return w.sn / (2 * at_least(q, 0.0001));
}

// sqrt(2A) x alpha_s of a shelf.
double shelf_r(const Angle& w, double a, float slope) {
    // A slope of 1 makes the bracket exactly 2; a steeper one can take it below zero, hence the
    // floor before the square root.
    const double alpha_s =
        (w.sn / 2) * std::sqrt(at_least((a + 1 / a) * (1 / at_least(slope, 0.0001) - 1) + 2, 0));
    return std::sqrt(2 * a) * alpha_s;
}

}  // namespace

Coeffs lowpass(float freq, float q, float sample_rate) {
    const Angle w = angle(freq, sample_rate);
    const double alpha = alpha_of(w, q);
    return normalise((1 - w.cs) / 2, 1 - w.cs, (1 - w.cs) / 2, 1 + alpha, -2 * w.cs, 1 - alpha);
}

Coeffs highpass(float freq, float q, float sample_rate) {
    const Angle w = angle(freq, sample_rate);
    const double alpha = alpha_of(w, q);
    return normalise((1 + w.cs) / 2, -(1 + w.cs), (1 + w.cs) / 2, 1 + alpha, -2 * w.cs, 1 - alpha);
}

Coeffs peaking(float freq, float q, float gain_db, float sample_rate) {
    const Angle w = angle(freq, sample_rate);
    const double alpha = alpha_of(w, q);
    // The gain at the centre is a squared, hence 40 and not 20: 6 dB gives a = 1.41 and a peak of
    // about 2. At 0 dB numerator and denominator are equal.
    const double a = std::pow(10.0, static_cast<double>(gain_db) / 40);
    return normalise(1 + alpha * a, -2 * w.cs, 1 - alpha * a, 1 + alpha / a, -2 * w.cs, 1 - alpha / a);
}

// The gain is a squared at zero frequency and 1 at half the rate.
Coeffs lowshelf(float freq, float gain_db, float slope, float sample_rate) {
    const Angle w = angle(freq, sample_rate);
    const double a = std::pow(10.0, static_cast<double>(gain_db) / 40);
    const double r = shelf_r(w, a, slope);
    const double cs = w.cs;
    return normalise(a * ((a + 1) - (a - 1) * cs + r), 2 * a * ((a - 1) - (a + 1) * cs),
                     a * ((a + 1) - (a - 1) * cs - r), (a + 1) + (a - 1) * cs + r,
                     -2 * ((a - 1) + (a + 1) * cs), (a + 1) + (a - 1) * cs - r);
}

// The mirror of lowshelf: 1 at zero frequency, a squared at half the rate.
Coeffs highshelf(float freq, float gain_db, float slope, float sample_rate) {
    const Angle w = angle(freq, sample_rate);
    const double a = std::pow(10.0, static_cast<double>(gain_db) / 40);
    const double r = shelf_r(w, a, slope);
    const double cs = w.cs;
    return normalise(a * ((a + 1) + (a - 1) * cs + r), -2 * a * ((a - 1) + (a + 1) * cs),
                     a * ((a + 1) + (a - 1) * cs - r), (a + 1) - (a - 1) * cs + r,
                     2 * ((a - 1) - (a + 1) * cs), (a + 1) - (a - 1) * cs - r);
}

}  // namespace engine::dsp::biquad
