// Floating-point comparisons in the C++ tests with tolerances under 1e-9, with and without the
// comment that says where they come from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "testing/roundoff.h"

namespace {

constexpr double kTol = 1e-12;
const double kScaled = 3 * kTol;
#define TIGHT 1.0E-13
constexpr double kUnit = std::numeric_limits<double>::epsilon() / 2;  // float64's unit roundoff
constexpr double kTight{1e-14};

bool near(double a, double b, double tol) { return std::abs(a - b) <= tol; }
void expect_close(double a, double b, double tol = 1e-12) { EXPECT_NEAR(a, b, tol); }
auto within = [](double a, double b, double tol) -> bool { return std::fabs(a - b) < tol * std::fabs(b); };
void expect_same(double a, double b, double bound) { expect_close(a, b, bound); }

}  // namespace

TEST(Ways, Around) {
    const double a = 1.0, b = 1.0, scale = 2.0;
    const int n = 4;
    EXPECT_NEAR(a, b, 1e-12);  // finds: tolerance
    EXPECT_NEAR(a, b, 1.0e-12);  // finds: tolerance
    EXPECT_NEAR(a, b, 1E-12);  // finds: tolerance
    ASSERT_NEAR(a, b, 0.000000000001);  // finds: tolerance
    EXPECT_NEAR(a, b, 0x1p-40);  // finds: tolerance
    EXPECT_NEAR(a, b, 1e-12f);  // finds: tolerance
    EXPECT_NEAR(a, b, kTol);  // finds: tolerance
    EXPECT_NEAR(a, b, kScaled * scale);  // finds: tolerance
    EXPECT_NEAR(a, b, TIGHT);  // finds: tolerance
    EXPECT_NEAR(a, b, kTight);  // finds: tolerance
    EXPECT_NEAR(a, b, scale / 1e12);  // finds: tolerance
    EXPECT_NEAR(a, b, static_cast<double>(1e-12));  // finds: tolerance
    EXPECT_NEAR(a, b, n < 10 ? 1e-6 : 1e-11);  // finds: tolerance
    EXPECT_NEAR(a, b, std::max(1e-13, 0.0));  // finds: tolerance
    EXPECT_NEAR(a, b, 4 * std::numeric_limits<double>::epsilon());  // finds: tolerance
    EXPECT_NEAR(a, b, 8 * DBL_EPSILON * scale);  // finds: tolerance
    EXPECT_NEAR(a, b, std::ldexp(1.0, -40));  // finds: tolerance
    EXPECT_NEAR(a, b, n * roundoff::kU);  // finds: tolerance
    EXPECT_NEAR(a, b, kUnit * 4);  // finds: tolerance
    EXPECT_NEAR(a, b,  // finds: tolerance
                1e-12);
    const double tol = 1e-13;
    EXPECT_NEAR(a, b, tol);  // finds: tolerance
    EXPECT_DOUBLE_EQ(a, b);  // finds: tolerance
    EXPECT_THAT(std::vector<double>{a}, testing::Pointwise(testing::DoubleNear(1e-12), std::vector<double>{b}));  // finds: tolerance
    EXPECT_THAT(a, testing::DoubleNear(b, 1e-12));  // finds: tolerance
    EXPECT_TRUE(std::abs(a - b) < 1e-12);  // finds: tolerance
    EXPECT_TRUE(std::fabs(a - b) <= kTol * std::fabs(b));  // finds: tolerance
    EXPECT_TRUE(1e-12 > std::abs(a - b));  // finds: tolerance
    EXPECT_TRUE(std::abs(a) < 1e-12);  // finds: tolerance
    EXPECT_TRUE(std::hypot(a - b, 0.0) < 1e-12);  // finds: tolerance
    EXPECT_LE(std::abs(a - b), 1e-12);  // finds: tolerance
    ASSERT_GT(1e-12, std::abs(a - b));  // finds: tolerance
    if (std::abs(a - b) / scale > 1e-12) ADD_FAILURE();
    EXPECT_TRUE(near(a, b, 1e-12));  // finds: tolerance
    expect_close(a, b, 1e-13);  // finds: tolerance
    expect_close(a, b);  // finds: tolerance
    EXPECT_TRUE(within(a, b, 1e-12));  // finds: tolerance
    expect_same(a, b, 1e-12);  // finds: tolerance
    // Said of the statement below only.
    const double c = a;
    EXPECT_NEAR(c, b, 1e-12);  // finds: tolerance
    // Said of the statement below only.

    EXPECT_NEAR(a, b, 1e-12);  // finds: tolerance
}

#define EXPECT_CLOSE(a, b) EXPECT_NEAR(a, b, 1e-12)  // finds: tolerance

TEST(Legitimate, Bounds) {
    const double a = 1.0, b = 1.0, scale = 2.0;
    const double n = 4;
    EXPECT_NEAR(a, b, 1e-12);  // the sum of two correctly rounded terms: 2u of 1
    // A running total of n terms is off by at most n·u of the total.
    EXPECT_NEAR(a, b, n * roundoff::kU * scale);
    EXPECT_NEAR(a, b,
                2 * roundoff::kU);  // one rounding each side
    const double bound = 1e-12;  // two roundings of a sum of two terms of 1
    EXPECT_NEAR(a, b, bound);
    EXPECT_NEAR(a, b, roundoff::fft_error(1024) * scale);
    EXPECT_NEAR(a, b, roundoff::pearson_bound_of(n, 1, 1, 1, 1));
    EXPECT_NEAR(a, b, 1e-9);
    EXPECT_NEAR(a, b, 1e-6 * scale);
    EXPECT_NEAR(a, b, 0.0);
    EXPECT_NEAR(a, b, 0.5 / 48000);
    EXPECT_NEAR(a, b, std::numeric_limits<float>::epsilon());
    EXPECT_DOUBLE_EQ(a, b);  // both sides are the same two roundings, in the same order
    // A run of checks under one comment: each side one rounding of the same sum.
    EXPECT_DOUBLE_EQ(a, b);
    EXPECT_NEAR(b, a, 1e-15);
    EXPECT_FLOAT_EQ(static_cast<float>(a), static_cast<float>(b));
    EXPECT_EQ(a, b);
    EXPECT_TRUE(std::abs(a - b) < 1e-12);  // a difference of exact halves: zero, or one rounding
    EXPECT_TRUE(std::abs(a - b) < 1e-3);
    EXPECT_TRUE(std::abs(a - b) > 1e-12);
    EXPECT_TRUE(a - b < 1e-12);
    EXPECT_GT(std::abs(a - b), 1e-12);
    EXPECT_TRUE(std::numeric_limits<double>::epsilon() < std::abs(a) || a == b);
    EXPECT_TRUE(near(a, b, 1e-6));
    EXPECT_TRUE(near(a, b, 3 * roundoff::kU));  // three roundings of a
    expect_close(a, b, 2e-9);
    if (a < b && b > 1e-12) ADD_FAILURE();
    const double floor = 1e-12;
    EXPECT_GT(a + floor, 0.0);
    const char* text = "EXPECT_NEAR(a, b, 1e-12)";
    (void)text;
    // EXPECT_NEAR(a, b, 1e-12) was how it was compared before
}
