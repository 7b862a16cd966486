#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core.h"
#include "testing/roundoff.h"

namespace tf = vontra::tonefit;
using tf::Level;

namespace {

constexpr double kSr = 48000.0;

// A band's response at f, and how far it may lie from the exact response of the band the
// cookbook describes, in dB. Each coefficient is within 16u of the sizes of its terms (sin, cos,
// pow and sqrt within an ulp, and the roundings after them), which for gains within ±12 dB are
// within twice the sum of the coefficients' sizes Σ|c|; the polynomial's value at z = e^(-jω)
// (cos and sin within an ulp) is within 16u of the sizes of its terms. That is 48u·Σ|c| of
// |P(z)| for each of the numerator and the denominator (|P(z)| taken in long double), the
// quotient and modulus' roundings within it; 20/ln 10 of that in dB, and the level's own
// roundings (log10 within 2 ulps, the product one more: 3u of it).
struct Response {
    double db, bound;
};

Response response_at(tf::Kind kind, double freq, double gain, double q, double slope, double f) {
    const tf::Biquad c = tf::coefficients(kind, freq, gain, q, slope, kSr);
    const double db = tf::response_db(c, f, kSr);
    const std::complex<long double> z = std::polar(1.0L, -2 * std::numbers::pi_v<long double> * f / kSr);
    const auto relative = [&](long double c0, long double c1, long double c2) {
        return static_cast<double>((std::fabs(c0) + std::fabs(c1) + std::fabs(c2)) / std::abs(c0 + c1 * z + c2 * z * z));
    };
    const double error = 48 * roundoff::kU * (relative(c.b0, c.b1, c.b2) + relative(c.a0, c.a1, c.a2));
    return {db, 20 / std::numbers::ln10 * error + 3 * roundoff::kU * std::fabs(db)};
}

double db_at(tf::Kind kind, double freq, double gain, double q, double slope, double f) {
    return response_at(kind, freq, gain, q, slope, f).db;
}

tf::Fault fault_of(auto&& fn) {
    try {
        fn();
    } catch (const tf::ArithmeticFault& e) {
        return e.fault;
    }
    ADD_FAILURE() << "no fault";
    return tf::Fault::math_range;
}

}  // namespace

TEST(Response, CookbookIdentities) {
    struct Identity {
        tf::Kind kind;
        double q, slope, at, want;  // at: 0 for DC, 1 for the band's frequency, 2 for Nyquist
    };
    for (double gain : {-12.0, -3.0, 6.0, 12.0}) {
        for (double freq : {60.0, 1000.0, 23000.0}) {
            for (double slope : {0.3, 1.0, 1.5}) {
                const Identity identities[] = {
                    {tf::Kind::peaking, slope * 2, 1.0, 1, gain},     {tf::Kind::peaking, slope * 2, 1.0, 0, 0.0},
                    {tf::Kind::peaking, slope * 2, 1.0, 2, 0.0},      {tf::Kind::lowshelf, 0.0, slope, 0, gain},
                    {tf::Kind::lowshelf, 0.0, slope, 1, gain / 2},    {tf::Kind::lowshelf, 0.0, slope, 2, 0.0},
                    {tf::Kind::highshelf, 0.0, slope, 0, 0.0},        {tf::Kind::highshelf, 0.0, slope, 1, gain / 2},
                    {tf::Kind::highshelf, 0.0, slope, 2, gain}};
                for (const Identity& i : identities) {
                    const double f = i.at == 0 ? 0.0 : i.at == 1 ? freq : kSr / 2;
                    const Response r = response_at(i.kind, freq, gain, i.q, i.slope, f);
                    EXPECT_NEAR(r.db, i.want, r.bound) << static_cast<int>(i.kind) << " " << gain << " dB at " << freq
                                                       << " Hz, slope " << slope << ", at " << f << " Hz";
                }
            }
        }
    }
}

TEST(Response, ExtremeInputsFailInsteadOfGivingNonFiniteValues) {
    EXPECT_EQ(fault_of([] { tf::coefficients(tf::Kind::peaking, 1000, 1e5, 1, 1, kSr); }), tf::Fault::pow_overflow);
    // 10^(gain/40) underflows to zero: 1/A and alpha/A divide by zero.
    EXPECT_EQ(fault_of([] { tf::coefficients(tf::Kind::peaking, 1000, -2e4, 1, 1, kSr); }),
              tf::Fault::float_zero_division);
    EXPECT_EQ(fault_of([] { tf::coefficients(tf::Kind::lowshelf, 1000, -2e4, 1, 1, kSr); }),
              tf::Fault::float_zero_division);
    EXPECT_EQ(fault_of([] { tf::coefficients(tf::Kind::highshelf, 1000, 6, 1, 0.0, kSr); }),
              tf::Fault::float_zero_division);
    // A slope above 1 with a large gain puts a negative value under the square root.
    EXPECT_EQ(fault_of([] { tf::coefficients(tf::Kind::lowshelf, 1000, 60, 1, 3.0, kSr); }), tf::Fault::math_domain);
    // A tiny q makes alpha infinite: the response is not a number.
    EXPECT_EQ(fault_of([] { db_at(tf::Kind::peaking, 1000, 6, 1e-320, 1, 500); }), tf::Fault::math_range);
    const tf::Biquad zero{0, 0, 0, 1, 0, 0};
    EXPECT_EQ(fault_of([&] { tf::response_db(zero, 100, kSr); }), tf::Fault::math_domain);
    const tf::Biquad pole{1, 0, 0, 0, 0, 0};
    EXPECT_EQ(fault_of([&] { tf::response_db(pole, 100, kSr); }), tf::Fault::complex_zero_division);
}

TEST(Statistics, MeanIsExact) {
    EXPECT_EQ(tf::mean(std::vector<Level>{}), std::nullopt);
    EXPECT_EQ(tf::mean(std::vector<Level>{std::nullopt, std::nullopt}), std::nullopt);
    EXPECT_EQ(tf::mean(std::vector<Level>{1.0, std::nullopt, 2.0}), 1.5);
    EXPECT_EQ(tf::mean(std::vector<Level>{1e16, 1.0, -1e16}), 1.0 / 3);
    EXPECT_EQ(fault_of([] { tf::mean(std::vector<Level>{1e308, 1e308}); }), tf::Fault::fsum_overflow);
}

TEST(Statistics, SmoothAndRegionMean) {
    const std::vector<Level> s = tf::smooth(std::vector<Level>{1.0, std::nullopt, 3.0, 5.0});
    EXPECT_EQ(s, (std::vector<Level>{1.0, std::nullopt, 4.0, 4.0}));
    EXPECT_EQ(tf::smooth(std::vector<Level>{2.0}), std::vector<Level>{2.0});
    EXPECT_TRUE(tf::smooth(std::vector<Level>{}).empty());

    const std::vector<double> centers{100.0, 125.0, 160.0, 315.0, 400.0};
    const std::vector<Level> curve{9.0, 1.0, std::nullopt, 3.0, 9.0};
    EXPECT_EQ(tf::region_mean(centers, curve, 125.0, 315.0), 2.0);
    EXPECT_EQ(tf::region_mean(centers, curve, 20.0, 50.0), std::nullopt);
}

TEST(Statistics, Centroid) {
    // exp of a weighted mean of logs: each log within an ulp (2u of its size), the products,
    // the exactly rounded sums and the quotient u each, so the mean within 5u of the largest
    // log on each side; exp turns that into a relative error, and adds 2u of its own each.
    const auto centroid_bound = [](double value, double largest) {
        return (10 * std::log(largest) + 4) * roundoff::kU * value;
    };
    EXPECT_NEAR(tf::centroid(std::vector<double>{160.0, 250.0}, std::vector<Level>{1.0, 1.0}, 1.0), 200.0,
                centroid_bound(200.0, 250.0));
    const std::vector<double> c5{125.0, 160.0, 200.0, 250.0, 315.0};
    const double mixed = tf::centroid(c5, std::vector<Level>{4.0, -2.0, 2.0, std::nullopt, 0.0}, 1.0);
    const double want = std::exp((4 * std::log(125.0) + 2 * std::log(200.0)) / 6);
    EXPECT_NEAR(mixed, want, centroid_bound(want, 200.0));
    EXPECT_NEAR(mixed, 146.2, 0.05);
    EXPECT_EQ(tf::centroid(std::vector<double>{100.0}, std::vector<Level>{1.0}, 1.0), 140.0);
    EXPECT_EQ(tf::centroid(std::vector<double>{400.0}, std::vector<Level>{1.0}, 1.0), 320.0);
    EXPECT_EQ(tf::centroid(std::vector<double>{125.0, 160.0, 200.0}, std::vector<Level>{-4.0, 2.0, -1.0}, -1.5),
              140.0);
    // No band on the side of the excess: the weights add up to zero.
    EXPECT_EQ(fault_of([] { tf::centroid(std::vector<double>{200.0}, std::vector<Level>{-1.0}, 1.0); }),
              tf::Fault::float_zero_division);
}

TEST(Statistics, CorrectionGain) {
    struct Case {
        double excess, strength, cut, boost, gain;
    };
    for (const Case& c : {Case{2.0, 0.7, 6.0, 4.0, -1.5}, Case{1.25, 1.0, 6.0, 4.0, -1.0},
                          Case{1.75, 1.0, 6.0, 4.0, -2.0}, Case{20.0, 1.0, 6.0, 4.0, -6.0},
                          Case{-5.0, 1.0, 6.0, 4.0, 4.0}, Case{-10.0, 0.7, 6.2, 4.9, 4.5},
                          Case{-3.0, 1.0, 6.2, 0.3, 0.0}, Case{0.25, 1.0, 6.0, 4.0, 0.0}}) {
        const double g = tf::correction_gain(c.excess, c.strength, c.cut, c.boost);
        EXPECT_EQ(g, c.gain) << c.excess;
        if (c.gain == 0.0) {
            EXPECT_FALSE(std::signbit(g)) << c.excess;
        }
    }
    EXPECT_EQ(fault_of([] { tf::correction_gain(1e308, 1e308, 6, 4); }), tf::Fault::int_of_infinity);
}
