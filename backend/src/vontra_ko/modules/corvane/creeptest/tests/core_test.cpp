/*
 * Checks the delay measurement on seeded noise whose shift is known, so the expected lag is a
 * whole number and only the sub-sample correction needs a tolerance. noise makes the reference,
 * shifted builds the second signal from it, and the tests feed the pair to delay and measure with
 * plain_mean as the mean function.
 */
#include "core.h"

#include <gtest/gtest.h>
#include "testing/draws.h"

#include <numeric>
#include <random>
#include <vector>

namespace {

double plain_mean(std::span<const double> x) {
    return std::accumulate(x.begin(), x.end(), 0.0) / static_cast<double>(x.size());
}

std::vector<double> noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    draws::Normal<double> dist;
    std::vector<double> v(n);
    for (auto& x : v) x = dist(gen);
    return v;
}

// `other` holds what `ref` holds, `shift` samples later (shift may be negative).
std::vector<double> shifted(const std::vector<double>& ref, long shift) {
    std::vector<double> out(ref.size(), 0.0);
    for (long i = 0; i < static_cast<long>(ref.size()); ++i) {
        // A shift of 7 puts ref[0] at out[7]; positions with no source sample stay 0.
        const long j = i - shift;
        if (j >= 0 && j < static_cast<long>(ref.size())) out[i] = ref[j];
    }
    return out;
}

TEST(Delay, FindsWholeShiftsEitherWayAndIgnoresPolarity) {
    const auto ref = noise(4000, 1);
    for (long shift : {100L, -100L, 0L}) {
        auto other = shifted(ref, shift);
        auto lag = creeptest::delay(ref, other, 400, {}, plain_mean);
        ASSERT_TRUE(lag) << shift;
        EXPECT_NEAR(*lag, static_cast<double>(shift), 0.01) << shift;
        for (auto& x : other) x = -x;
        auto inverted = creeptest::delay(ref, other, 400, {}, plain_mean);
        ASSERT_TRUE(inverted) << shift;
        // Negated input: its mean, transforms and cross-spectrum are negated exactly (rounding
        // is odd), so the magnitudes and the lag are the same bits.
        EXPECT_EQ(*inverted, *lag) << shift;
    }
}

TEST(Delay, SilentOrConstantStretchesGiveNothing) {
    const auto ref = noise(256, 2);
    EXPECT_FALSE(creeptest::delay(ref, std::vector<double>(256, 0.0), 16, {}, plain_mean));
    // 0.1 has no exact double, so the summed mean may miss it by a rounding error; the stretch
    // must still be taken as constant.
    EXPECT_FALSE(creeptest::delay(std::vector<double>(256, 0.1), ref, 16, {}, plain_mean));
    EXPECT_FALSE(creeptest::delay({}, ref, 16, {}, plain_mean));
}

TEST(Measure, LaysWindowsOnTheHopGridOfTheShorterSignal) {
    EXPECT_EQ(creeptest::window_count(10000000, 960000, 2880000), 4u);
    EXPECT_EQ(creeptest::window_count(960000, 960000, 2880000), 1u);
    EXPECT_EQ(creeptest::window_count(959999, 960000, 1), 0u);
    // A hop beyond the signal leaves one window at the start, and the oversized window on the next
    // line leaves none.
    EXPECT_EQ(creeptest::window_count(100, 32, 1e300), 1u);
    EXPECT_EQ(creeptest::window_count(100, 1e300, 1), 0u);

    const auto ref = noise(5000, 3);
    const auto other = shifted(ref, 7);
    creeptest::Layout layout{.window = 1000, .hop = 1500, .max_lag = 50, .core = 400};
    for (bool refine : {false, true}) {
        // The shorter signal has 4600 samples, so (4600 - 1000) / 1500 + 1 = 3 windows fit, with
        // centres at 500, 2000 and 3500.
        const auto m = creeptest::measure(ref, std::span(other).first(4600), layout, refine, {}, plain_mean);
        EXPECT_EQ(m.attempted, 3u);
        ASSERT_EQ(m.entries.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(m.entries[i].center, static_cast<std::int64_t>(1500 * i + 500));
            EXPECT_NEAR(m.entries[i].lag, 7.0, 0.01);
        }
    }
}

}  // namespace
