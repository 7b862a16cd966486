#include <gtest/gtest.h>
#include "testing/roundoff.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "geometry.h"

namespace reframe {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ReframeGeometry, IdentityKeepsItsNegativeZero) {
    const Map6 m = frame_to_source(Framing{}, kFrameAspect, kFrameAspect, 1.0);
    EXPECT_EQ(m, (Map6{1.0, 0.0, 0.0, -0.0, 1.0, 0.0}));
    EXPECT_TRUE(std::signbit(m[3]));
    EXPECT_EQ(frame_to_source(Framing{}, 4.0 / 3.0, kFrameAspect, 1.0), (Map6{1.0, 0.0, 0.0, -0.0, 0.75, 0.125}));
    EXPECT_EQ(frame_to_source(Framing{.x = 50}, kFrameAspect, kFrameAspect, 2.0),
              (Map6{0.5, 0.0, -0.25, -0.0, 0.5, 0.25}));
}

TEST(ReframeGeometry, DivisionsByZeroAndInfiniteTurnsFail) {
    EXPECT_THROW(base_size(0.0, kFrameAspect), ZeroDivision);
    EXPECT_THROW(frame_to_source(Framing{.scale = 0.0}, kFrameAspect, kFrameAspect, 1.0), ZeroDivision);
    EXPECT_THROW(source_to_frame_point(Map6{}, 0.5, 0.5), ZeroDivision);
    EXPECT_THROW(solve(Framing{}, kFrameAspect, 0.0), ZeroDivision);
    EXPECT_THROW(frame_to_source(Framing{.rotation = kInf}, kFrameAspect, kFrameAspect, 1.0), DomainError);
    // A zoom of infinity times a zero scale is NaN, not zero: the failure comes later, at ux / sw.
    EXPECT_THROW(frame_to_source(Framing{.scale = 0.0}, kFrameAspect, kFrameAspect, kInf), ZeroDivision);
}

TEST(ReframeSolve, PullsTheShiftInWhereEvenTheLargestScaleCannotCover) {
    const Solved s = solve(Framing{.x = 100, .rotation = 10}, kFrameAspect, kFrameAspect);
    EXPECT_EQ(s.x, 97.43455812737088);
    EXPECT_EQ(s.y, -0.8041895459266979);
    EXPECT_EQ(s.scale, 300.0);
    EXPECT_EQ(s.need, 300.0);
    EXPECT_EQ(min_scale(10.0, kFrameAspect, kFrameAspect), 129.35156244200843);
}

// Random requests, NaN and infinite fields among them, over source aspects from 1e-3 to 1e3 and
// frame aspects from 0.1 to 11: the granted framing covers the frame, a scale a little under
// `need` does not, and the map applied backwards returns the frame point.
TEST(ReframeSolve, GrantedFramingCoversTightlyAndInverts) {
    std::mt19937_64 rng(20261213);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto field = [&](double lo, double hi) {
        const double r = unit(rng);
        if (r < 0.03) return kNaN;
        if (r < 0.05) return kInf;
        if (r < 0.07) return -kInf;
        if (r < 0.12) return lo * 10 * unit(rng);  // far outside the bounds
        return lo + (hi - lo) * unit(rng);
    };
    int tight_checked = 0;
    for (int i = 0; i < 100000; ++i) {
        const Framing ask{field(-50, 400), field(-130, 130), field(-130, 130), field(-15, 15)};
        const double sa = std::pow(10.0, -3.0 + 6.0 * unit(rng));
        const double fa = 0.1 + 10.9 * unit(rng);
        const Solved s = solve(ask, sa, fa);
        const Framing granted{s.scale, s.x, s.y, s.rotation};
        const Map6 m = frame_to_source(granted, sa, fa, 1.0);
        ASSERT_TRUE(covers(m, 1e-6)) << i;
        if (s.need >= 100.0 * (1 + 1e-3)) {
            Framing under = granted;
            under.scale = s.need * (1 - 1e-4);
            ASSERT_FALSE(covers(frame_to_source(under, sa, fa, 1.0), 1e-6)) << i;
            ++tight_checked;
        }
        const double X = unit(rng), Y = unit(rng);
        const double u = (m[0] * X + m[1] * Y) + m[2], v = (m[3] * X + m[4] * Y) + m[5];
        const auto back = source_to_frame_point(m, u, v);
        // The forward map rounds u and v within 4u of their rows' sizes (|X|, |Y| < 1; rows: the
        // larger), which the inverse's columns carry over the determinant; the inverse's own
        // differences and products round within 8u of their sizes, its determinant within 8u of
        // its terms' (a relative error of |X| over it), and the quotient once more.
        const double rows = std::max(std::fabs(m[0]) + std::fabs(m[1]) + std::fabs(m[2]),
                                     std::fabs(m[3]) + std::fabs(m[4]) + std::fabs(m[5]));
        const double det = std::fabs(m[0] * m[4] - m[1] * m[3]);
        const double sizes = std::fabs(m[0]) + std::fabs(m[1]) + std::fabs(m[3]) + std::fabs(m[4]);
        const double terms = std::fabs(m[0] * m[4]) + std::fabs(m[1] * m[3]);
        const double bound = 8 * roundoff::kU * (rows * sizes + terms) / det + roundoff::kU;
        ASSERT_NEAR(back[0], X, bound) << i;
        ASSERT_NEAR(back[1], Y, bound) << i;
    }
    EXPECT_GT(tight_checked, 10000);
}

}  // namespace
}  // namespace reframe
