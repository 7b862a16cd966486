/*
 * Checks a rolling median against a brute-force one that rebuilds and sorts each window, then
 * checks how NaN samples spread and how times become frame indices at ties, limits and non-finite
 * values.
 */
#include "core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

// The median of one window by sorting it.
double sorted_median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // The window must not be empty. For an even size this is the upper middle: 1, 2, 3, 4 gives h
    // = 2 and (2 + 3) / 2 = 2.5.
    const std::size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2.0;
}

TEST(DropsRollingMedian, EqualsTheSortedWindowWithEndsExtended) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> level(0.0, 1.0);
    for (std::size_t n : {1u, 2u, 7u, 50u, 333u}) {
        std::vector<double> x(n);
        // Multiples of 0.25 are exact in binary, so averaging two middles does not round and exact
        // equality can be asserted below.
        for (double& v : x) v = std::floor(level(rng) * 20.0) / 4.0;  // many ties
        for (std::int64_t window : {1, 2, 3, 4, 9, 10, 400}) {
            const auto out = drops::rolling_median(x, window);
            const std::int64_t w = drops::effective_window(window, n);
            // An even window takes its extra sample from the left: w = 4 covers t - 2 to t + 1.
            const std::int64_t left = w / 2, right = w - 1 - left;
            ASSERT_EQ(out.size(), n);
            for (std::int64_t t = 0; t < static_cast<std::int64_t>(n); ++t) {
                std::vector<double> win;
                for (std::int64_t k = t - left; k <= t + right; ++k)
                    win.push_back(x[static_cast<std::size_t>(std::clamp<std::int64_t>(k, 0, n - 1))]);
                ASSERT_EQ(out[t], sorted_median(win)) << "n " << n << " window " << window << " t " << t;
            }
        }
    }
}

TEST(DropsRollingMedian, NaNInAWindowGivesNaNThere) {
    std::vector<double> x{1, 2, 3, std::nan(""), 5, 6, 7, 8};
    const auto out = drops::rolling_median(x, 3);
    EXPECT_EQ(out[1], 2.0);
    EXPECT_TRUE(std::isnan(out[2]) && std::isnan(out[3]) && std::isnan(out[4]));
    // This window holds 5, 6, 7, so the NaN must leave no trace once it has passed.
    EXPECT_EQ(out[5], 6.0);
}

TEST(DropsFrames, NearestTiesToEvenAndInfinitiesAtTheEnds) {
    EXPECT_EQ(drops::frame_of(0.25, 10.0, 100), 2);
    EXPECT_EQ(drops::frame_of(0.35, 10.0, 100), 4);
    EXPECT_EQ(drops::frame_of(-3.0, 10.0, 100), 0);
    // 50 s at 10 frames per second is 500, capped at 100 inclusive.
    EXPECT_EQ(drops::frame_of(50.0, 10.0, 100), 100);
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(drops::frame_of(inf, 10.0, 100), 100);
    EXPECT_EQ(drops::frame_of(-inf, 10.0, 100), 0);
    EXPECT_THROW(drops::frame_of(std::nan(""), 10.0, 100), std::domain_error);
}

}  // namespace
