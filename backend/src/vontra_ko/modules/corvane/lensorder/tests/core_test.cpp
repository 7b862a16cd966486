#include "core.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace vontra::lensorder;

TEST(LensorderCore, ConflictsAtTheToleranceEdges) {
    const double tol = 3.0 / 24.0;  // exact
    Clip a{0.0, 10.0, 1000.0}, b{10.0 - tol, 20.0, 1010.0};
    EXPECT_FALSE(conflicts(a, b, tol, true));  // overlap equal to the tolerance
    b.pos = 10.0 - 2 * tol;
    EXPECT_TRUE(conflicts(a, b, tol, true));
    // Reversed clocks: a conflict only beyond the tolerance and with a usable clock.
    Clip c{100.0, 110.0, 1000.0 - tol}, d{100.0, 110.0, 1000.0 - 2 * tol};
    EXPECT_FALSE(conflicts(a, c, tol, true));
    EXPECT_TRUE(conflicts(a, d, tol, true));
    EXPECT_TRUE(conflicts(d, a, tol, true));
    EXPECT_FALSE(conflicts(a, d, tol, false));
    d.clock.reset();
    EXPECT_FALSE(conflicts(a, d, tol, true));
}

TEST(LensorderCore, TrustOrderIsStableMostTrustedFirst) {
    std::vector<Trust> keys{
        {false, false, -1.0, true, 5.0},   // 0
        {false, true, -1.0, true, 1.0},    // 1 confident
        {true, false, -1.0, false, 0.0},   // 2 manual, no score
        {false, false, -1.0, true, 5.0},   // 3 equal to 0
        {false, false, 0.0, false, 0.0},   // 4 a correlation of 0 beats none
        {false, false, -1.0, false, 0.0},  // 5 no score: below every score
        {false, false, -1.0, true, -1e300},
    };
    EXPECT_EQ(trust_order(keys), (std::vector<std::size_t>{2, 1, 4, 0, 3, 6, 5}));
}

TEST(LensorderCore, NearestAnchorThenCorrelationThenFirst) {
    std::vector<Anchor> a{{100.0, 0.2}, {120.0, 0.9}, {80.0, 0.5}, {80.0, 0.5}};
    EXPECT_EQ(nearest_anchor(a, 101.0), 0u);
    EXPECT_EQ(nearest_anchor(a, 110.0), 1u);  // 10 from 100 and 120: larger correlation
    EXPECT_EQ(nearest_anchor(a, 90.0), 2u);   // 10 from 100 and 80: 0.5 > 0.2, first of equals
    a[1].ncc = 0.2;
    EXPECT_EQ(nearest_anchor(a, 110.0), 0u);
}

}  // namespace
