// The clustering of offsets behind the consensus: cluster sizes, ties, tolerance edges.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core.h"

namespace fm = vontra::faintmend;

namespace {

using V = std::vector<double>;

}  // namespace

TEST(Cluster, LargestFirstLowestOnTies) {
    EXPECT_EQ(fm::largest_cluster(V{0, 1, 2}, 1.0), (V{0, 1, 2}));          // around the anchor 1
    EXPECT_EQ(fm::largest_cluster(V{0, 0.5, 10, 10.5}, 1.0), (V{0, 0.5}));  // tie: lowest cluster
    EXPECT_EQ(fm::largest_cluster(V{0, 10, 10.5}, 1.0), (V{10, 10.5}));
    EXPECT_EQ(fm::largest_cluster(V{0, 5}, 1.0), (V{0}));     // singletons only
    EXPECT_EQ(fm::largest_cluster(V{3, 4}, 1.0), (V{3, 4}));  // equality joins
    EXPECT_EQ(fm::largest_cluster(V{}, 1.0), V{});
}

TEST(Cluster, UndefinedNumbersJoinNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(fm::largest_cluster(V{0, 1}, nan), V{});
    EXPECT_EQ(fm::largest_cluster(V{nan, 2, 2.5}, 1.0), (V{2, 2.5}));
    EXPECT_EQ(fm::largest_cluster(V{-INFINITY, INFINITY}, 1e300), V{});
}
