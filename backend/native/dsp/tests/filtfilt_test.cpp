#include "dsp/filtfilt.h"

#include <gtest/gtest.h>
#include "testing/roundoff.h"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace {

TEST(Filtfilt, LfilterZiIsTheSteadyState) {
    // First order: zi = (b1 - a1 b0) / (1 + a1), the only solution.
    const auto first = dsp::butter(1, 0.1, dsp::FilterBand::highpass);
    const auto zi1 = dsp::lfilter_zi(first);
    ASSERT_EQ(zi1.size(), 1u);
    const double product = first.a[1] * first.b[0], formula = (first.b[1] - product) / (1 + first.a[1]);
    // The formula's own error in double: a1·b0 and the difference rounded (u of each one's size,
    // over the difference), 1 + a1 and the quotient u each, and lfilter_zi's one rounding (its
    // solve is in quad precision); one u more for the products of those errors.
    EXPECT_NEAR(zi1[0], formula,
                (std::fabs(product / (first.b[1] - product)) + 5) * roundoff::kU * std::fabs(formula));

    // Higher orders, also ill-conditioned ones: zi solves (I - companion(a)^T) zi = b[1:] - a[1:] b[0]
    // to within rounding of the result (checked in long double).
    for (int order : {2, 4, 6, 8}) {
        for (double wn : {0.1, 0.005}) {
            const auto tf = dsp::butter(order, wn, dsp::FilterBand::highpass);
            const auto zi = dsp::lfilter_zi(tf);
            const std::size_t m = zi.size();
            for (std::size_t i = 0; i < m; ++i) {
                long double row = static_cast<long double>(tf.a[i + 1]) * zi[0] + zi[i];
                long double sizes = std::fabs(static_cast<long double>(tf.a[i + 1]) * zi[0]) + std::fabs(zi[i]);
                if (i + 1 < m) {
                    row -= zi[i + 1];
                    sizes += std::fabs(zi[i + 1]);
                }
                const long double rhs =
                    static_cast<long double>(tf.b[i + 1]) - static_cast<long double>(tf.a[i + 1]) * tf.b[0];
                // Each entry is the exact steady state rounded to a double (the quad-precision
                // solve's own error, condition 1e15 times 2^-113, is far below): the row is then
                // within u of its terms' sizes, and u more covers the solve and these sums.
                EXPECT_LE(std::fabs(static_cast<double>(row - rhs)), 2 * roundoff::kU * static_cast<double>(sizes))
                    << order << " " << wn << " " << i;
            }
        }
    }
}

TEST(Filtfilt, MatchesScipyOnAShortSignal) {
    // scipy.signal.filtfilt(*butter(2, 0.1, "highpass"), x) for x[i] = ((7i) % 11 - 5) / 5.
    const double expected[] = {
        -0.020843925473984726, 1.1324682394874175,   0.1063638216892222,   1.3138070362625527,
        0.3609887922265113,    -0.5524020147817573,  0.7694927718138558,   -0.07900561345173907,
        -0.9045499273354198,   0.4868865655376302,   -0.30857081304861045, -1.0928440495907237,
        0.3351935293762284,    -0.41931465080999525, 1.050848465369969,    0.3514608146859951,
        -0.3155089782229671,   1.2482081117035355,   0.6369836378361622,   0.03942107330290823};
    std::vector<double> x(20);
    for (int i = 0; i < 20; ++i) x[i] = ((i * 7) % 11 - 5) / 5.0;
    std::vector<double> y(20);
    const auto tf = dsp::butter(2, 0.1, dsp::FilterBand::highpass);
    dsp::filtfilt(tf, x.data(), x.size(), y.data());
    // Each pass is a recursion whose output moves by at most l1 = sum |h| (the impulse response
    // of 1/a) times what each step adds: its own roundings, (2·len + 2)·u of the sizes summed,
    // and the coefficients' difference from scipy's (within 16u·C(2, k), butterworth_test) times
    // the input's and output's largest sizes; the initial state x0·zi is a step's input more. The
    // backward pass takes the forward one's error with the gain l1·sum |b|. Both sides: twice.
    double l1 = 0, state[3] = {0, 0, 0};
    for (int i = 0; i < 2000; ++i) {
        const double h = (i == 0 ? 1.0 : 0.0) - tf.a[1] * state[1] - tf.a[2] * state[2];
        state[2] = state[1];
        state[1] = h;
        l1 += std::fabs(h);
    }
    double sum_b = 0, sum_a = 0;
    for (double v : tf.b) sum_b += std::fabs(v);
    for (double v : tf.a) sum_a += std::fabs(v);
    const double coefficients = 16 * roundoff::kU * 4;  // sum of 16u·C(2, k) over k
    const double in = 3;                                // the odd extension 2·x0 - x: within 3
    const double out = l1 * sum_b * in;                 // either pass's largest output
    const double step = 8 * roundoff::kU * (2 * sum_b * in + sum_a * out) + coefficients * (in + out);
    const double forward = l1 * step;
    const double backward = l1 * sum_b * forward + l1 * step;
    for (int i = 0; i < 20; ++i) EXPECT_NEAR(y[i], expected[i], 2 * backward) << i;
}

TEST(Filtfilt, SteadyStateStartRemovesConstantWithoutTransient) {
    // lfilter_zi makes a highpass see a constant as already settled: output ~ 0 throughout.
    std::vector<float> x(500, 0.75f);
    std::vector<float> y(500);
    dsp::filtfilt(dsp::butter(4, 0.01, dsp::FilterBand::highpass), x.data(), x.size(), y.data());
    for (float v : y) EXPECT_NEAR(v, 0.0f, 1e-6f);
}

TEST(Filtfilt, ZeroPhaseKeepsSinePeaksInPlace) {
    const int n = 4000;
    std::vector<double> x(n), y(n);
    for (int i = 0; i < n; ++i) x[i] = std::sin(2 * M_PI * 0.05 * i);
    dsp::filtfilt(dsp::butter(3, 0.01, dsp::FilterBand::highpass), x.data(), n, y.data());
    for (int i = 1000; i < 3000; ++i) EXPECT_NEAR(y[i], x[i], 1e-3) << i;
}

TEST(Filtfilt, LengthMustExceedPadlen) {
    const auto tf = dsp::butter(2, 0.1, dsp::FilterBand::highpass);
    ASSERT_EQ(dsp::filtfilt_padlen(tf), 9u);
    std::vector<float> x(10, 1.0f), y(10);
    EXPECT_NO_THROW(dsp::filtfilt(tf, x.data(), 10, y.data()));
    try {
        dsp::filtfilt(tf, x.data(), 9, y.data());
        ADD_FAILURE() << "accepted 9 samples";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "The length of the input vector x must be greater than padlen, which is 9.");
    }
}

TEST(Filtfilt, HighOrdersUseTheGeneralLoopConsistently) {
    // Orders above the unrolled ones run the generic loop: it must stay stable and pass
    // tones above the cutoff.
    const int n = 300;
    std::vector<double> x(n);
    for (int i = 0; i < n; ++i) x[i] = std::sin(0.3 * i) + 0.1 * std::cos(1.7 * i);
    for (int order : {8, 9, 10}) {
        const auto tf = dsp::butter(order, 0.02, dsp::FilterBand::highpass);
        std::vector<double> y(n);
        dsp::filtfilt(tf, x.data(), n, y.data());
        for (double v : y) EXPECT_TRUE(std::isfinite(v));
        double energy_in = 0, energy_out = 0;
        for (int i = 50; i < n - 50; ++i) {
            energy_in += x[i] * x[i];
            energy_out += y[i] * y[i];
        }
        EXPECT_GT(energy_out, 0.5 * energy_in) << order;  // both tones lie above the cutoff
    }
}

}  // namespace
