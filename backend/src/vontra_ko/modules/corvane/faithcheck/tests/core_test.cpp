// The gates' arithmetic on plain numbers: overlap with the master, fit thresholds,
// creation-time overlap evidence and the same-device overlap scan.
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core.h"

namespace fc = vontra::faithcheck;

TEST(CoverageOverlap, SpansAgainstTheMaster) {
    struct Case {
        double offset, duration, master, expected;
    };
    const Case cases[] = {
        {-10, 5, 100, 0.0}, {-10, 30, 100, 20.0}, {90, 30, 100, 10.0}, {0, 200, 100, 100.0},
        {-5, 5, 100, 0.0},  {100, 5, 100, 0.0},   {20, 5, 100, 5.0},   {150, 5, 100, 0.0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fc::coverage_overlap(c.offset, c.duration, c.master), c.expected)
            << c.offset << " " << c.duration << " " << c.master;
}

TEST(CoverageOverlap, FollowsPythonMaxMin) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // max(0.0, nan) keeps 0.0; min(nan, master) keeps nan: a NaN span never covers.
    EXPECT_EQ(fc::coverage_overlap(nan, 5, 100), 0.0);
    EXPECT_EQ(fc::coverage_overlap(0, nan, 100), 0.0);
    // max(-0.0, 0.0) is the first argument, -0.0; the overlap is 5 - (-0.0) = 5.
    EXPECT_EQ(fc::coverage_overlap(-0.0, 5, 100), 5.0);
    EXPECT_EQ(fc::py_max(-0.0, 0.0), 0.0);
    EXPECT_TRUE(std::signbit(fc::py_max(-0.0, 0.0)));
}

TEST(FitThresholds, RequiredConsistentIsTwoThirdsOrTheMinimum) {
    const double two_thirds[] = {2, 2, 3, 4, 4, 5, 6, 6};  // n = 2 .. 9
    for (std::size_t n = 2; n <= 9; ++n) EXPECT_EQ(fc::required_consistent(n, 1), two_thirds[n - 2]) << n;
    EXPECT_EQ(fc::required_consistent(3, 5), 5);
    EXPECT_EQ(fc::required_consistent(0, 0), 0);
}

TEST(FitThresholds, DeviationLimitCountsAsConsistent) {
    const std::vector<double> offsets = {10.0, 12.0, 8.0, 12.5, 7.0};
    EXPECT_EQ(fc::consistent_offsets(offsets, 10.0, 2.0), (std::vector<double>{10.0, 12.0, 8.0}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(fc::consistent_offsets(offsets, nan, 2.0).empty());
}

TEST(CtOverlaps, GapShorterThanTheShorterClipLessTheMargin) {
    using S = fc::CtSpan;
    // One second apart, 60 s long: both pairs overlap.
    EXPECT_EQ(fc::count_ct_overlaps(std::vector<S>{{0, 60}, {1, 60}, {2, 60}}, 2.0), 2u);
    // A gap of exactly min(len) - 2.0 does not overlap; a hair less does.
    EXPECT_EQ(fc::count_ct_overlaps(std::vector<S>{{0, 10}, {8, 30}}, 2.0), 0u);
    EXPECT_EQ(fc::count_ct_overlaps(std::vector<S>{{0, 10}, {7.999, 30}}, 2.0), 1u);
    // Clips of 2.0 s or less never overlap, even at the same creation time.
    EXPECT_EQ(fc::count_ct_overlaps(std::vector<S>{{0, 2.0}, {0, 60}}, 2.0), 0u);
    EXPECT_EQ(fc::count_ct_overlaps(std::vector<S>{{5, 3.0}, {5, 60}}, 2.0), 1u);
    // A short clip starting late in a long one is not counted.
    EXPECT_EQ(fc::count_ct_overlaps(std::vector<S>{{0, 100}, {50, 5}}, 2.0), 0u);
    EXPECT_EQ(fc::count_ct_overlaps(std::vector<S>{{0, 100}}, 2.0), 0u);
}

TEST(OverlappingPairs, ScanStopsAtTheFirstLateStart) {
    using P = std::pair<std::size_t, std::size_t>;
    // a: [0, 10), b starts exactly at 10 - tol: no overlap; c a hair earlier: overlap.
    {
        const std::vector<double> starts = {0.0, 9.4}, durs = {10.0, 5.0};
        EXPECT_TRUE(fc::overlapping_pairs(starts, durs, 0.6).empty());
    }
    {
        const std::vector<double> starts = {0.0, 9.39}, durs = {10.0, 5.0};
        EXPECT_EQ(fc::overlapping_pairs(starts, durs, 0.6), (std::vector<P>{{0, 1}}));
    }
    // A long clip holding two short ones wholly inside it, one of them shorter than tol;
    // the scan from the first short clip stops at the second.
    {
        const std::vector<double> starts = {0.0, 10.0, 20.0, 200.0};
        const std::vector<double> durs = {100.0, 0.1, 5.0, 5.0};
        EXPECT_EQ(fc::overlapping_pairs(starts, durs, 0.6), (std::vector<P>{{0, 1}, {0, 2}}));
    }
    // Pairs come by first clip, then by partner; a late start ends only its own scan.
    {
        const std::vector<double> starts = {0.0, 1.0, 2.0, 50.0}, durs = {3.0, 100.0, 1.0, 1.0};
        EXPECT_EQ(fc::overlapping_pairs(starts, durs, 0.0), (std::vector<P>{{0, 1}, {0, 2}, {1, 2}, {1, 3}}));
    }
}
