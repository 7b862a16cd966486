/*
 * Checks pipeline::narrow_peak against a slow double-precision reference. Noise signals of three
 * lengths each have 200 samples cut out as the clip, so the right index is known beforehand, and
 * the expected score is the peak's height above the mean of all lags, in standard deviations. The
 * edge cases pin what a silent, an empty or a full-length clip gives.
 */
#include "core.h"

#include <gtest/gtest.h>
#include "testing/draws.h"

#include <cmath>
#include <random>
#include <vector>

namespace {

// The valid-mode correlation of the unit-energy signals, summed directly.
std::vector<double> direct(const std::vector<float>& x, const std::vector<float>& c) {
    double ex = 0.0, ec = 0.0;
    for (float v : x) ex += double(v) * v;
    for (float v : c) ec += double(v) * v;
    const double sx = 1.0 / (std::sqrt(ex) + 1e-9), sc = 1.0 / (std::sqrt(ec) + 1e-9);
    // Needs c no longer than x, or the unsigned size wraps; 1000 samples and a clip of 200 give
    // 801 lags.
    std::vector<double> out(x.size() - c.size() + 1);
    for (std::size_t k = 0; k < out.size(); ++k)
        for (std::size_t j = 0; j < c.size(); ++j) out[k] += x[k + j] * sx * c[j] * sc;
    return out;
}

TEST(NarrowPeak, FindsTheCutAndScoresItAsTheDirectSum) {
    std::mt19937 gen(7);
    draws::Normal<float> noise;
    for (std::size_t m : {1000u, 1013u, 4096u}) {
        std::vector<float> x(m);
        for (float& v : x) v = noise(gen);
        const std::size_t at = m / 3, n = 200;
        std::vector<float> clip(x.begin() + at, x.begin() + at + n);
        auto peak = pipeline::narrow_peak(x.data(), m, clip.data(), n);
        ASSERT_TRUE(peak) << m;
        EXPECT_EQ(peak->index, at) << m;
        std::vector<double> c = direct(x, clip);
        double mean = 0.0, var = 0.0;
        for (double v : c) mean += v;
        mean /= c.size();
        for (double v : c) var += (v - mean) * (v - mean);
        EXPECT_NEAR(peak->score, (c[at] - mean) / std::sqrt(var / c.size()), 1e-9 * std::fabs(peak->score)) << m;
    }
}

TEST(NarrowPeak, EdgeCases) {
    std::vector<float> x(100, 1.0f), zero(10, 0.0f);
    auto flat = pipeline::narrow_peak(x.data(), x.size(), zero.data(), zero.size());
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->index, 0u);
    // A silent clip correlates to 0 at every lag, so there is no spread to divide by; the score
    // must be 0, not NaN.
    EXPECT_EQ(flat->score, 0.0);
    EXPECT_FALSE(pipeline::narrow_peak(x.data(), 10, zero.data(), 10));  // not longer than the clip
    EXPECT_FALSE(pipeline::narrow_peak(x.data(), 100, zero.data(), 0));  // empty clip
}

}  // namespace
