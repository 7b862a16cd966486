#include "dsp/butterworth.h"

#include <gtest/gtest.h>
#include "testing/roundoff.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

// Reference coefficients printed by scipy.signal.butter (repr, full precision).
struct Golden {
    int order;
    double wn;
    dsp::FilterBand band;
    std::vector<double> b, a;
};

const Golden kGolden[] = {
    {4,
     0.0125,
     dsp::FilterBand::highpass,
     {0.9499817826392998, -3.799927130557199, 5.699890695835799, -3.799927130557199, 0.9499817826392998},
     {1.0, -3.897385982468392, 5.6973900039490655, -3.7024671484647778, 0.9024653873465619}},
    {2,
     0.3,
     dsp::FilterBand::lowpass,
     {0.13110643991662593, 0.26221287983325187, 0.13110643991662593},
     {1.0, -0.7477891782585034, 0.27221493792500717}},
    {1, 0.5, dsp::FilterBand::highpass, {0.5, -0.5}, {1.0, 0.0}},
};

TEST(Butterworth, MatchesScipyCoefficients) {
    for (const auto& g : kGolden) {
        const auto tf = dsp::butter(g.order, g.wn, g.band);
        ASSERT_EQ(tf.b.size(), g.b.size());
        ASSERT_EQ(tf.a.size(), g.a.size());
        double binomial = 1;  // C(order, i)
        for (size_t i = 0; i < g.a.size(); ++i) {
            // Each polynomial is the product of `order` first-order factors whose roots (the
            // poles, or +-1 for the zeros) lie in the unit circle, each within a few ulps (the
            // pre-warp's tan, which numpy may take 1 ulp away from libm, included): coefficient
            // i is within (4·order + 8)·u of C(order, i), the size of (1 + z)^order's, which
            // bounds its terms.
            const double bound = (4.0 * g.order + 8) * roundoff::kU * binomial;
            if (i < g.b.size()) {
                EXPECT_NEAR(tf.b[i], g.b[i], bound) << g.order << " " << i;
            }
            EXPECT_NEAR(tf.a[i], g.a[i], bound) << g.order << " " << i;
            binomial = binomial * static_cast<double>(g.order - static_cast<int>(i)) / static_cast<double>(i + 1);
        }
        EXPECT_EQ(tf.a[0], 1.0);
    }
}

TEST(Butterworth, HighpassHasUnitGainAtNyquistAndZeroAtDc) {
    for (int order = 1; order <= 4; ++order) {
        const auto tf = dsp::butter(order, 0.2, dsp::FilterBand::highpass);
        double b_dc = 0, a_dc = 0, b_ny = 0, a_ny = 0;
        for (size_t i = 0; i < tf.b.size(); ++i) {
            const double sign = (i % 2) ? -1.0 : 1.0;
            b_dc += tf.b[i];
            a_dc += tf.a[i];
            b_ny += sign * tf.b[i];
            a_ny += sign * tf.a[i];
        }
        // Each coefficient is within (4·order + 8)·u of C(order, k) (above), so each sum within
        // (4·order + 8)·u·2^order of its exact value, and its own roundings (order + 1)·u of its
        // terms' sizes more: the exact numerator is 0 at DC and the denominator's value at
        // Nyquist; the quotient rounds once more.
        const double slack = (5.0 * order + 9) * roundoff::kU * std::ldexp(1.0, order);
        // The numerator's slack over the denominator's least size:
        EXPECT_NEAR(b_dc / a_dc, 0.0, slack / (std::fabs(a_dc) - slack)) << order;
        // Both sums' slack over the denominator, and the quotient's rounding:
        EXPECT_NEAR(b_ny / a_ny, 1.0, 2 * slack / (std::fabs(a_ny) - slack) + roundoff::kU) << order;
    }
}

TEST(Butterworth, OrderZeroIsIdentity) {
    const auto tf = dsp::butter(0, 0.2, dsp::FilterBand::highpass);
    EXPECT_EQ(tf.b, std::vector<double>{1.0});
    EXPECT_EQ(tf.a, std::vector<double>{1.0});
}

TEST(Butterworth, RefusesWithScipyMessagesInScipyOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        int order;
        double wn;
        const char* message;
    } cases[] = {
        {2, 0.0, "filter critical frequencies must be greater than 0"},
        {-1, -0.5, "filter critical frequencies must be greater than 0"},  // Wn checked first
        {-1, 0.5, "Filter order must be a nonnegative integer"},
        {-1, 1.5, "Filter order must be a nonnegative integer"},  // order before Wn >= 1
        {2, 1.0, "Digital filter critical frequencies must be 0 < Wn < 1"},
        {2, nan, "Digital filter critical frequencies must be 0 < Wn < 1"},
    };
    for (const auto& c : cases) {
        try {
            dsp::butter(c.order, c.wn, dsp::FilterBand::highpass);
            ADD_FAILURE() << "accepted order " << c.order << " wn " << c.wn;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
