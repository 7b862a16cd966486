#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core.h"

namespace tf = vontra::tonefit;
using tf::Level;

namespace {

constexpr double kSr = 48000.0;

double db_at(tf::Kind kind, double freq, double gain, double q, double slope, double f) {
    return tf::response_db(tf::coefficients(kind, freq, gain, q, slope, kSr), f, kSr);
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
    for (double gain : {-12.0, -3.0, 6.0, 12.0}) {
        for (double freq : {60.0, 1000.0, 23000.0}) {
            for (double slope : {0.3, 1.0, 1.5}) {
                EXPECT_NEAR(db_at(tf::Kind::peaking, freq, gain, slope * 2, 1.0, freq), gain, 1e-9);
                EXPECT_NEAR(db_at(tf::Kind::peaking, freq, gain, slope * 2, 1.0, 0.0), 0.0, 1e-9);
                EXPECT_NEAR(db_at(tf::Kind::peaking, freq, gain, slope * 2, 1.0, kSr / 2), 0.0, 1e-9);
                EXPECT_NEAR(db_at(tf::Kind::lowshelf, freq, gain, 0.0, slope, 0.0), gain, 1e-9);
                EXPECT_NEAR(db_at(tf::Kind::lowshelf, freq, gain, 0.0, slope, freq), gain / 2, 1e-9);
                EXPECT_NEAR(db_at(tf::Kind::lowshelf, freq, gain, 0.0, slope, kSr / 2), 0.0, 1e-9);
                EXPECT_NEAR(db_at(tf::Kind::highshelf, freq, gain, 0.0, slope, 0.0), 0.0, 1e-9);
                EXPECT_NEAR(db_at(tf::Kind::highshelf, freq, gain, 0.0, slope, freq), gain / 2, 1e-9);
                EXPECT_NEAR(db_at(tf::Kind::highshelf, freq, gain, 0.0, slope, kSr / 2), gain, 1e-9);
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
    EXPECT_DOUBLE_EQ(tf::centroid(std::vector<double>{160.0, 250.0}, std::vector<Level>{1.0, 1.0}, 1.0),
                     std::sqrt(160.0 * 250.0));
    const std::vector<double> c5{125.0, 160.0, 200.0, 250.0, 315.0};
    const double mixed = tf::centroid(c5, std::vector<Level>{4.0, -2.0, 2.0, std::nullopt, 0.0}, 1.0);
    EXPECT_NEAR(mixed, std::exp((4 * std::log(125.0) + 2 * std::log(200.0)) / 6), 1e-9);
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
