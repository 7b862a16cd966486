#include "core.h"

#include <gtest/gtest.h>
#include "testing/roundoff.h"

#include <cmath>

namespace {

using stopwatch_reading::Interval;

Interval sample(double t, double v, double r) {
    // Ends exact enough here that rounding to 12 digits changes nothing that matters.
    return Interval{t, v, r, v - t, v - t + r};
}

TEST(CounterFit, TwelveSamplesOfATenthCounter) {
    std::vector<Interval> s;
    for (int i = 0; i < 12; ++i) s.push_back(sample(i * 0.5, 100 + i * 0.5, 0.1));
    auto fit = stopwatch_reading::fit_counter(s, {});
    ASSERT_TRUE(fit);
    // A fit over 12 intervals of values near 100 s: its sums within (12 + 4)·u of their sizes,
    // the decimal steps' own roundings as much again.
    EXPECT_NEAR(fit->c_sec, 100.05, 2 * (12 + 4) * roundoff::kU * 100);
    // The window runs from the intervals' low end v - t to their high end v - t + r: three
    // roundings of sizes near 100 s, so its width is within 4u·100 s of 0.1 s; in ms a thousand
    // times that, and the product's rounding.
    EXPECT_NEAR(fit->width_ms, 100.0, (4 * 100.0 * 1000 + 100) * roundoff::kU);
    EXPECT_EQ(fit->kept.size(), 12u);
    EXPECT_EQ(s[fit->proof].t, 2.5);  // 2.5 and 3.0 are equally near 2.75: the earlier
}

TEST(CounterFit, RefusesTooFewWeakOrStandingCounters) {
    std::vector<Interval> nine;
    for (int i = 0; i < 9; ++i) nine.push_back(sample(i, 50 + i, 1.0));
    EXPECT_FALSE(stopwatch_reading::fit_counter(nine, {}));

    // 10 agree out of 17: below 60 %.
    std::vector<Interval> weak;
    for (int i = 0; i < 10; ++i) weak.push_back(sample(i, 50 + i, 1.0));
    for (int i = 0; i < 7; ++i) weak.push_back(sample(i, 500 + 37 * i, 1.0));
    EXPECT_FALSE(stopwatch_reading::fit_counter(weak, {}));

    // A counter that stands still within one display step.
    std::vector<Interval> still;
    for (int i = 0; i < 12; ++i) still.push_back(sample(i * 0.05, 20.0, 1.0));
    EXPECT_FALSE(stopwatch_reading::fit_counter(still, {}));
}

TEST(CounterFit, EqualRegionsGoToTheOneNearestTheMedianThenTheLower) {
    // Two groups of ten with disjoint offsets [10, 11) and [20, 21): the median midpoint is
    // halfway, both regions are equally near, the lower wins.
    std::vector<Interval> s;
    for (int i = 0; i < 10; ++i) s.push_back(sample(i, 10 + i, 1.0));
    for (int i = 0; i < 10; ++i) s.push_back(sample(i, 20 + i, 1.0));
    auto fit = stopwatch_reading::fit_counter(s, {.min_keep = 10, .min_keep_fraction = 0.5});
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->c_sec, 10.5);
    // One more sample near the upper group moves the median towards it.
    s.push_back(sample(0, 20.5, 1.0));
    fit = stopwatch_reading::fit_counter(s, {.min_keep = 10, .min_keep_fraction = 0.4});
    ASSERT_TRUE(fit);
    EXPECT_GT(fit->c_sec, 20.0);
}

TEST(CounterFit, WindowWhoseMidpointRoundsOntoItsUpperEndGivesNothing) {
    // Adjacent floats a < b with a odd in its last place: (a + b) / 2 rounds to b, which the
    // half-open intervals [a, b) exclude. No sample is kept, so there is no reading.
    const double a = 9007199254740994.0, b = 9007199254740996.0;
    EXPECT_EQ((a + b) / 2, b);
    std::vector<Interval> s(10, Interval{0, a, 1.0, a, b});
    EXPECT_FALSE(stopwatch_reading::fit_counter(s, {}));
}

}  // namespace
