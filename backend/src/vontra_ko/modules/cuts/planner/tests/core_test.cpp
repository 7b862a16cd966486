/*
 * Checks the planner's core functions against worked values, from snapping and rhythm bands to
 * percentiles and the map of moments. The cases are independent of each other and share no state.
 * Doubles are compared with EXPECT_EQ, so a result that is off in its last bit fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core.h"

namespace planner {
namespace {

TEST(SnapPow2, NearestMemberSmallerOnTies) {
    struct Case {
        double bars, lo, hi, want;
    };
    // Members start at lo and double: 3 lies midway between 2 and 4 and takes 2. Values outside
    // the range go to its ends, and lo above hi gives lo.
    for (const Case& c : std::vector<Case>{{3.0, 1, 16, 2},
                                            {6.0, 1, 16, 4},
                                            {12.0, 1, 16, 8},
                                            {5.0, 2, 8, 4},
                                            {8.5, 1, 16, 8},
                                            {0.2, 1, 16, 1},
                                            {99.0, 1, 16, 16},
                                            {5.0, 4, 2, 4},
                                            {0.3, 0.25, 1, 0.25}}) {
        EXPECT_EQ(snap_pow2(c.bars, c.lo, c.hi).value, c.want) << c.bars << " in " << c.lo << ".." << c.hi;
    }
    EXPECT_EQ(snap_pow2(3.0, 1, 16).doublings, 1);
}

TEST(SnapPow2, EndlessSeriesRefused) {
    // Doubling from zero or a negative lo never climbs to hi, and an infinite hi is never reached.
    EXPECT_THROW(snap_pow2(3.0, 0, 16), ArgumentError);
    EXPECT_THROW(snap_pow2(3.0, -1, 16), ArgumentError);
    EXPECT_THROW(snap_pow2(3.0, 1, std::numeric_limits<double>::infinity()), ArgumentError);
}

TEST(RhythmBars, BandsAndHalfWayPoints) {
    struct Case {
        double value;
        int lo, hi;
    };
    // A value on an edge belongs to the next band, so 12.5 gives 4..8.
    for (const Case& c : std::vector<Case>{{0, 8, 16}, {12, 8, 16}, {12.5, 4, 8}, {13, 4, 8}, {25, 4, 8},
                                            {37.5, 2, 8}, {50, 2, 8}, {62.5, 1, 4}, {75, 1, 4}, {87.5, 1, 2},
                                            {100, 1, 2}, {-5, 8, 16}, {150, 1, 2}}) {
        EXPECT_EQ(rhythm_bars(c.value), std::make_pair(c.lo, c.hi)) << c.value;
    }
    EXPECT_THROW(rhythm_bars(std::nan("")), ArgumentError);
}

TEST(NearTie, HashTable) {
    // (h >> 4) for the worked values, through an index among a large n.
    const std::size_t big = 1u << 31;
    // These indexes lie below big, so reducing by it leaves them whole; the last case wraps, 2531
    // mod 3 = 2.
    EXPECT_EQ(near_tie_index(0, 1, big), 2531u);
    EXPECT_EQ(near_tie_index(1, 0, big), 165902241u);
    EXPECT_EQ(near_tie_index(1, 1, big), 165904772u);
    EXPECT_EQ(near_tie_index(2, 0, big), 63369038u);
    EXPECT_EQ(near_tie_index(0xFFFFFFFFu, 0, big), 102533227u);  // attempt -1
    EXPECT_EQ(near_tie_index(0, 1, 3), 2u);
}

TEST(CombineBands, CompensatedSum) {
    const std::vector<double> low{1.0}, mid{0.7}, high{-0.7};
    EXPECT_EQ(combine_bands(low, mid, high), std::vector<double>{0.5700000000000001});
    EXPECT_EQ(combine_bands({}, {}, {}), std::vector<double>{0.5});
}

TEST(Percentiles, WindowAndRanks) {
    EXPECT_EQ(percentile_ranks(10), std::make_pair(std::size_t{0}, std::size_t{8}));
    EXPECT_EQ(percentile_ranks(21), std::make_pair(std::size_t{2}, std::size_t{18}));
    // At 10 samples a second, 1.0 to 2.0 covers samples 10 to 20; end is one past.
    const Window w = percentile_window(30, 10, 1.0, 2.0);
    EXPECT_EQ(w.begin, 10u);
    EXPECT_EQ(w.end, 21u);
    EXPECT_TRUE(percentile_window(30, 10, -5.0, -0.25).empty());
    EXPECT_THROW(percentile_window(30, 10, std::nan(""), 1.0), TruncError);
}

TEST(MomentMap, WorkedExampleZones) {
    MomentInput in;
    in.energy = std::vector<double>(1000, 0.3);
    in.rate = 10;
    in.drops = {40.0};
    in.track_starts = {0.0, 60.0};
    // With 2 s bars the buildup takes the 8 bars before the drop at 40, so it starts at 24 and is
    // half done at 32.
    const MomentMap map(in, 2.0, 0.3, 0.3);
    ASSERT_EQ(map.buildups().size(), 1u);
    EXPECT_EQ(map.buildups()[0].second, 24.0);
    EXPECT_EQ(map.at(10.0), Moment::groove);
    EXPECT_EQ(map.at(24.0), Moment::buildup);
    EXPECT_EQ(map.at(40.0 - 5e-7), Moment::drop);
    EXPECT_EQ(map.at(71.9), Moment::drop);
    EXPECT_EQ(map.at(72.0), Moment::mix);
    EXPECT_EQ(map.at(76.0), Moment::groove);
    EXPECT_EQ(map.buildup_progress(32.0), 0.5);
    EXPECT_EQ(map.buildup_progress(40.0), 0.0);
}

}  // namespace
}  // namespace planner
