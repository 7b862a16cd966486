// Anchor cleaning and interpolation on doubles: the removal order, ties, and the prior's
// ends and exact matches.
#include <cstddef>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core.h"

namespace sq = vontra::sequencesave;

namespace {

sq::Points<double> points(std::vector<std::pair<double, double>> order_offset) {
    sq::Points<double> p;
    for (auto [o, f] : order_offset) {
        p.order.push_back(o);
        p.offset.push_back(f);
    }
    return p;
}

std::vector<std::size_t> all(const sq::Points<double>& p) {
    std::vector<std::size_t> v(p.order.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = i;
    return v;
}

using Idx = std::vector<std::size_t>;

}  // namespace

TEST(Clean, RemovesTheWorstOneAtATime) {
    const auto p = points({{1, 0}, {2, 100}, {3, 20}, {4, 30}});
    EXPECT_EQ(sq::clean_doubles(p, all(p)), (Idx{0, 2, 3}));
    const auto swapped = points({{1, 50}, {2, 10}});  // full tie: the first goes
    EXPECT_EQ(sq::clean_doubles(swapped, all(swapped)), (Idx{1}));
    const auto flat = points({{1, 5}, {2, 5}, {3, 7}});
    EXPECT_EQ(sq::clean_doubles(flat, all(flat)), (Idx{0, 1, 2}));
    // Two equally displacing points: the one farther from its neighbours' estimate goes.
    const auto dev = points({{1, 0}, {2, 10}, {3, 5}, {4, 30}, {5, 25}, {6, 60}});
    EXPECT_EQ(sq::violation_weight(dev, all(dev)), 10.0);
    EXPECT_EQ(sq::clean_doubles(dev, all(dev)), (Idx{0, 1, 3, 5}));
}

TEST(Estimate, EndsNeighboursAndSharedOrders) {
    const auto p = points({{1, 0}, {3, 7}, {5, 10}, {5, 20}, {6, 1}});
    EXPECT_EQ(sq::neighbor_estimate(p, all(p), 0).point, 1u);
    EXPECT_EQ(sq::neighbor_estimate(p, all(p), 4).point, 3u);
    EXPECT_EQ(sq::neighbor_estimate(p, all(p), 1).of(p), 5.0);   // interpolated between orders 1 and 5
    EXPECT_EQ(sq::neighbor_estimate(p, all(p), 3).of(p), 10.0);  // on its lower neighbour's order
    const auto shared = points({{2, 0}, {2, 7}, {2, 10}});
    EXPECT_EQ(sq::neighbor_estimate(shared, Idx{0, 1, 2}, 1).of(shared), 5.0);
}

TEST(Interp, FlatEndsAnchorsAndLines) {
    const auto p = points({{10, 100}, {20, 200}, {20, 250}});
    const Idx a{0, 1, 2};
    EXPECT_EQ(sq::interp(p, a, 15.0)->of(p), 150.0);
    EXPECT_EQ(sq::interp(p, a, 5.0)->point, 0u);
    EXPECT_EQ(sq::interp(p, a, 30.0)->point, 2u);
    EXPECT_EQ(sq::interp(p, a, 20.0)->point, 2u);  // the last of equal orders
    EXPECT_EQ(sq::interp(p, a, 10.0)->point, 0u);
    EXPECT_FALSE(sq::interp(p, Idx{}, 1.0));
}
