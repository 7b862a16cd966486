/*
 * Pins down how the beat search treats NaN, ties and times off the grid, and which beats
 * viterbi_downbeats picks when every probability is equal.
 */
#include "core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

TEST(DownbeatSearch, NaNSortsAfterEveryNumberAndTiesGoToTheEarlierBeat) {
    const std::vector<double> beats{1.0, 1.125, 2.0};
    EXPECT_EQ(downbeat::left_insertion(beats, 1.125), 1u);
    EXPECT_EQ(downbeat::left_insertion(beats, std::nan("")), 3u);
    // 1.0625 lies exactly halfway between 1.0 and 1.125, so only the tie rule decides.
    EXPECT_EQ(downbeat::nearest_beat(beats, 1.0625), 0u);
    EXPECT_EQ(downbeat::nearest_beat(beats, -5.0), 0u);
    EXPECT_EQ(downbeat::nearest_beat(beats, std::numeric_limits<double>::infinity()), 2u);
}

TEST(DownbeatViterbi, AllHalfProbabilitiesPutTheLastBeatOnTheBarStart) {
    const std::vector<double> half(8, 0.5), one(8, 1.0);
    EXPECT_EQ(downbeat::viterbi_downbeats(half, one, 0.02), (std::vector<std::size_t>{3, 7}));
}

}  // namespace
