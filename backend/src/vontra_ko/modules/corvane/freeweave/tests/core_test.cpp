#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core.h"

namespace {

using freeweave::PairNode;

std::vector<std::pair<int, int>> pairs_of(const std::vector<PairNode>& nodes, double slack, std::int64_t top_k,
                                          std::int64_t anchor_k) {
    std::vector<int> rank;
    int n = 0;
    for (const PairNode& p : nodes) n = std::max(n, p.uid + 1);
    for (int i = 0; i < n; ++i) rank.push_back(i);
    return freeweave::candidate_pairs(nodes, rank, slack, top_k, anchor_k, freeweave::stable_order);
}

TEST(IntervalGap, OverlapTouchAndApart) {
    EXPECT_EQ(freeweave::interval_gap(0, 10, 5, 20), 0.0);
    EXPECT_EQ(freeweave::interval_gap(0, 10, 10, 20), 0.0);
    EXPECT_EQ(freeweave::interval_gap(0, 10, 12.5, 20), 2.5);
    EXPECT_EQ(freeweave::interval_gap(30, 40, 0, 10), 20.0);
}

TEST(HeadCount, PythonSlices) {
    EXPECT_EQ(freeweave::head_count(5, 6), 5u);
    EXPECT_EQ(freeweave::head_count(5, 2), 2u);
    EXPECT_EQ(freeweave::head_count(5, -2), 3u);
    EXPECT_EQ(freeweave::head_count(5, -9), 0u);
    EXPECT_EQ(freeweave::head_count(5, std::numeric_limits<std::int64_t>::min()), 0u);
}

TEST(MeasurePool, SizeByProcessors) {
    EXPECT_EQ(freeweave::measure_pool_size(std::nullopt), 2);
    EXPECT_EQ(freeweave::measure_pool_size(4), 2);
    EXPECT_EQ(freeweave::measure_pool_size(8), 6);
    EXPECT_EQ(freeweave::measure_pool_size(10), 8);
    EXPECT_EQ(freeweave::measure_pool_size(18), 16);
    EXPECT_EQ(freeweave::measure_pool_size(64), 16);
}

TEST(CandidatePairs, AnchorsAndCreationWindows) {
    // 0 is the longest (the only anchor); 1 and 2 are near in time, 3 is far from both.
    std::vector<PairNode> nodes = {{0, 100.0, std::nullopt}, {1, 10.0, 0.0}, {2, 10.0, 15.0}, {3, 10.0, 5000.0}};
    auto pairs = pairs_of(nodes, 1800.0, 6, 1);
    std::vector<std::pair<int, int>> want = {{0, 1}, {0, 2}, {0, 3}, {1, 2}};
    EXPECT_EQ(pairs, want);
}

TEST(CandidatePairs, FillUpStopsAtTopK) {
    // No creation times and no anchors: each clip pairs with the longest clips until it
    // takes part in top_k pairs, the pairs of earlier clips counting.
    std::vector<PairNode> nodes = {{0, 40.0, {}}, {1, 30.0, {}}, {2, 20.0, {}}, {3, 10.0, {}}};
    auto pairs = pairs_of(nodes, 0.0, 2, 0);
    std::vector<std::pair<int, int>> want = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(pairs, want);
}

TEST(CandidatePairs, EqualIdsAndOrderByRank) {
    // Two nodes share uid 0 (one id): never paired with each other; rank decides order.
    std::vector<PairNode> nodes = {{0, 5.0, {}}, {1, 4.0, {}}, {0, 3.0, {}}};
    std::vector<int> rank = {1, 0};
    auto pairs = freeweave::candidate_pairs(nodes, rank, 0.0, 6, 6, freeweave::stable_order);
    std::vector<std::pair<int, int>> want = {{1, 0}};
    EXPECT_EQ(pairs, want);
}

}  // namespace
