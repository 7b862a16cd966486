#include "core.h"

#include <gtest/gtest.h>

namespace {

using namespace vontra::anchorseat;

std::vector<Anchor> anchors(std::initializer_list<double> estimates, double ct_step = 100.0) {
    std::vector<Anchor> out;
    double ct = 0.0;
    for (double e : estimates) {
        out.push_back({ct, e});
        ct += ct_step;
    }
    return out;
}

TEST(AnchorseatCore, MedianOfTheLargestAgreeingGroup) {
    const auto e = fit_epoch(anchors({100, 101, 103, 110}), {4, 10, 60});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->epoch, 102.0);
    EXPECT_EQ(e->anchors, 4u);
    EXPECT_EQ(e->spread, 10.0);
    // An outlier outside every other centre's reach leaves a group of three.
    const auto f = fit_epoch(anchors({100, 101, 103, 500}), {3, 10, 60});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->epoch, 101.0);
    EXPECT_EQ(f->anchors, 3u);
}

TEST(AnchorseatCore, TiesGoToTheSmallerSpreadThenTheEarlierCentre) {
    // Centres 0 and 10 each reach two; the group around 30 reaches 30 and 31 with spread 1.
    const auto e = fit_epoch(anchors({0, 10, 30, 31}), {2, 10, 60});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->epoch, 30.5);
    EXPECT_EQ(e->spread, 1.0);
    // Equal size and spread: the earlier centre's group.
    const auto f = fit_epoch(anchors({0, 1, 30, 31}), {2, 10, 60});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->epoch, 0.5);
}

TEST(AnchorseatCore, RefusesTooFewOrTooCloselyTimedAnchors) {
    EXPECT_FALSE(fit_epoch(anchors({100, 101}), {3, 10, 60}));
    EXPECT_FALSE(fit_epoch(anchors({100, 101, 102}, 29.0), {3, 10, 60}));  // span 58 < 60
    EXPECT_TRUE(fit_epoch(anchors({100, 101, 102}, 30.0), {3, 10, 60}));   // span 60
    EXPECT_FALSE(fit_epoch(anchors({0, 50, 100}), {3, 10, 60}));           // no group of three
}

TEST(AnchorseatCore, ClassificationEdges) {
    Classify c;
    c.lo = 100.0;
    c.hi = 200.0;
    c.duration = 10.0;
    c.clip = 0;
    c.device = 0;
    c.prior = 90.0;  // ends at the coverage start
    EXPECT_EQ(classify(c, {}), Outcome::out_of_set);
    c.prior = 200.0;  // starts at its end
    EXPECT_EQ(classify(c, {}), Outcome::out_of_set);
    c.prior = 150.0;
    std::vector<Obstacle> obs{{1, 0, true, true, 158.0, 10.0}};  // overlap 2.0
    EXPECT_EQ(classify(c, obs), Outcome::clock_positioned);
    obs[0].offset = 157.5;  // 2.5
    EXPECT_EQ(classify(c, obs), Outcome::unhooked);
    for (Obstacle o : {Obstacle{0, 0, true, true, 157.5, 10.0}, Obstacle{1, 1, true, true, 157.5, 10.0},
                       Obstacle{1, 0, false, true, 157.5, 10.0}, Obstacle{1, 0, true, false, 157.5, 10.0}})
        EXPECT_EQ(classify(c, {o}), Outcome::clock_positioned);
}

}  // namespace
