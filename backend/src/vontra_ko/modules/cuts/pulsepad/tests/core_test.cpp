/*
 * Checks the grid builder and the whole-bar test directly in C++, using the default tuning values.
 * Tables of cases compare exactly where the arithmetic leaves no rounding, while the
 * tempo-following case allows a bound derived from its rounding steps. Refusals are checked by
 * exception type.
 */
#include <gtest/gtest.h>
#include "testing/roundoff.h"

#include <cmath>
#include <limits>
#include <vector>

#include "core.h"

namespace pulsepad {
namespace {

using Times = std::vector<double>;
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(PulsepadGrid, FillsGapsAndExtendsToTheBounds) {
    const Constants k;
    struct Case {
        Times in;
        double start, end;
        Times want;
    };
    // In the first case the median bar is 2, and the gap from 14 to 20 exceeds 2 * 1.75, so
    // round(6 / 2) = 3 steps add 16 and 18. In the second, 15.1 is 0.9 off a whole bar and is
    // dropped, and 16 is then measured from 14. {3, 3, 3.5} has no interval of at least 0.8 and
    // comes back unchanged.
    for (const Case& c : std::vector<Case>{
             {{22, 10, 14, 12, 20}, 5, 27, {6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26}},
             {{10, 12, 14, 15.1, 16, 18}, 9, 19.5, {10, 12, 14, 16, 18}},
             {{10, 12, 18, 20}, 9, 23, {10, 12, 14, 16, 18, 20, 22}},
             {{3, 3, 5, 7}, 0, 10, {1, 3, 5, 7, 9}},
             {{3, 3, 3.5}, 0, 10, {3, 3, 3.5}},
             {{0, 0.5, 1.5, 2.5}, 0, 10, {0}},
             {{4}, 0, 10, {4}},
         }) {
        EXPECT_EQ(fill_downbeat_gaps(c.in, c.start, c.end, k), c.want) << c.in.size() << " downbeats from " << c.start;
    }
}

TEST(PulsepadGrid, TheForwardExtensionUsesTheClosingBar) {
    // The median bar is 2, which gives the backward step to 0. The running bar then goes 2, 2.02,
    // 2.008, 2.0072 and 1.99648, and the last of these is added to 12.
    const Times got = fill_downbeat_gaps({2, 4, 6.2, 8.1, 10.1, 12}, 0, 14, Constants{});
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got.front(), 0.0);
    // The decimal times are within 12u as doubles, so each bar within 26u with its own
    // rounding; five tempo averages of them (3 roundings of 2 s each) and the closing bar
    // added to 12 s: within 5·34u + 28u of the decimal answer.
    EXPECT_NEAR(got.back(), 13.99648, 200 * roundoff::kU);
}

TEST(PulsepadGrid, UnboundedOrOversizedGridsAreRefused) {
    const Constants k;
    EXPECT_THROW(fill_downbeat_gaps({0, 2, 4}, -kInf, 10, k), GridRefused);
    EXPECT_THROW(fill_downbeat_gaps({0, 2, 4}, 0, kInf, k), GridRefused);
    // Finite bounds, but about 5e8 bars of 2 s, far above the cap of 1e7.
    EXPECT_THROW(fill_downbeat_gaps({0, 2, 4}, 0, 1e9, k), GridRefused);
    // The early returns need no bounds.
    EXPECT_EQ(fill_downbeat_gaps({5}, 0, kInf, k), Times{5});
}

TEST(PulsepadClean, WholeBarsWithinTheTolerance) {
    const Constants k;
    struct Case {
        double delta, bar;
        bool clean;
        double n;
    };
    // 1.5 and 2.5 both round to 2, as halves go to even. For 10.3 the span tolerance of 0.309
    // outweighs the bar tolerance of 0.12; at 10.31 it is 0.3093, just short of the 0.31 needed.
    for (const Case& c : std::vector<Case>{{1.1, 1, true, 1},
                                            {1.15, 1, false, 1},
                                            {0.5, 1, false, 0},
                                            {1.5, 1, false, 2},
                                            {2.5, 1, false, 2},
                                            {10.3, 1, true, 10},
                                            {10.31, 1, false, 10},
                                            {1, 0, false, 0},
                                            {-1, 1, false, 0}}) {
        const Clean got = is_clean(c.delta, c.bar, k);
        EXPECT_EQ(got.clean, c.clean) << c.delta;
        EXPECT_EQ(got.k, c.n) << c.delta;
    }
    EXPECT_THROW(is_clean(std::nan(""), 1, k), RoundError);
    EXPECT_THROW(is_clean(kInf, 1, k), RoundError);
}

}  // namespace
}  // namespace pulsepad
