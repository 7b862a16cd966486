/*
 * The tests pin exact rational results: the inputs are mpq_class values, so a median, slope or
 * fitted anchor is compared with plain equality instead of a tolerance. Small point sets that can
 * be worked out by hand go through points() into slope and fit, and the reason a fit reports is
 * checked along with its numbers.
 */
#include "core.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using creepgauge::Point;

std::vector<Point> points(std::initializer_list<std::pair<mpq_class, mpq_class>> xy) {
    std::vector<Point> out;
    for (const auto& [x, y] : xy) out.push_back({x, y});
    return out;
}

TEST(Median, MiddleOrMeanOfTheTwoMiddles) {
    EXPECT_EQ(creepgauge::median({3}), 3);
    EXPECT_EQ(creepgauge::median({1, 2}), mpq_class(3, 2));
    EXPECT_EQ(creepgauge::median({5, 1, 3}), 3);
    EXPECT_EQ(creepgauge::median({mpq_class(1, 3), mpq_class(1, 3), mpq_class(2, 3), 1}), mpq_class(1, 2));
    EXPECT_EQ(creepgauge::median({-1, 1}), 0);
}

TEST(Slope, TheilSenPollsOncePerLeftPoint) {
    int polls = 0;
    const creepgauge::Poll count = [&] { ++polls; };
    EXPECT_FALSE(creepgauge::slope(points({{0, 0}}), count));
    EXPECT_EQ(polls, 0);
    EXPECT_EQ(*creepgauge::slope(points({{0, 0}, {10, mpq_class(1, 1000)}}), count), mpq_class(1, 10000));
    EXPECT_EQ(polls, 2);
    // The six pairwise slopes are 1, 2, 3, 3, 4 and 5, whose median is 3; the reversed order on
    // the next line gives the same six.
    EXPECT_EQ(*creepgauge::slope(points({{0, 0}, {1, 1}, {2, 4}, {3, 9}}), count), 3);
    EXPECT_EQ(*creepgauge::slope(points({{3, 9}, {2, 4}, {1, 1}, {0, 0}}), count), 3);
    EXPECT_THROW(creepgauge::slope(points({{0, 0}, {1, 1}, {1, 2}}), count), creepgauge::ZeroSpan);
}

TEST(Fit, ClockRelationOfALine) {
    const auto p = points({{1, mpq_class(1, 10)}, {2, mpq_class(1, 5)}, {3, mpq_class(3, 10)}});
    const auto f = creepgauge::fit(p, 0, [] {});
    EXPECT_EQ(f.reason, creepgauge::Reason::diagnostic_fit);
    EXPECT_EQ(f.slope, mpq_class(1, 10));
    EXPECT_EQ(f.rate_ratio, mpq_class(11, 10));
    // The middle point (2, 1/5) gives 2 + 1/5 = 11/5.
    EXPECT_EQ(f.anchor_source, mpq_class(11, 5));
    EXPECT_EQ(f.first_half_slope, mpq_class(1, 10));
    EXPECT_EQ(f.second_half_slope, mpq_class(1, 10));
    // A slope of -2 makes the ratio 1 - 2 = -1, which is refused as a ratio though the statistics
    // are still reported.
    const auto steep = creepgauge::fit(points({{0, 0}, {1, -2}, {2, -4}}), 0, [] {});
    EXPECT_EQ(steep.reason, creepgauge::Reason::invalid_ratio);
    EXPECT_TRUE(steep.has_statistics());
    EXPECT_FALSE(steep.has_fit());
}

}  // namespace
