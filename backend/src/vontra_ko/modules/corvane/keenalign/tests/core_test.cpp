// Rate inference, the same-base test and the nearest-witness choice, on hand-made rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "core.h"

namespace ka = keenalign;

namespace {

mpq_class q(long n, long d = 1) {
    mpq_class r(n, d);
    r.canonicalize();
    return r;
}

ka::RateRow row(mpq_class frames, mpq_class seconds) {
    return {true, frames, seconds};
}

TEST(Rates, MedianHalfwayBetweenKnownRatesTakesTheEarlierEntry) {
    // 240 frames at 10.01 s and at 10 s: ratios 24000/1001 and 24, median 24012/1001.
    const std::vector<ka::RateRow> rows{row(q(240), q(1001, 100)), row(q(240), q(10))};
    auto rate = ka::infer_rate(rows);
    ASSERT_TRUE(rate);
    EXPECT_EQ(rate->known, 0);
    EXPECT_EQ(rate->rate, q(24000, 1001));
}

TEST(Rates, InferenceCases) {
    struct Case {
        std::vector<ka::RateRow> rows;
        std::optional<mpq_class> want;
    };
    const ka::RateRow untrusted{};
    const std::vector<Case> cases{
        {{row(q(240), q(10)), row(q(250), q(10))}, q(49, 2)},  // 24 and 25: no known rate near 49/2
        {{row(q(601), q(25))}, q(24)},                         // 24.04 is near 24
        {{row(q(481), q(20))}, q(481, 20)},                    // 24.05 is not
        {{row(q(600), q(1001, 40))}, q(24000, 1001)},          // 25.025 s at 600 frames
        {{row(q(12), q(1, 2))}, q(24)},                        // under a second: exact fit
        {{row(q(12), q(1001, 2000))}, q(24000, 1001)},
        {{row(q(12), q(53, 100))}, std::nullopt},            // fits no known rate
        {{row(q(0), q(3)), row(q(0), q(0))}, std::nullopt},  // no frames at all
        {{row(q(-240), q(10))}, std::nullopt},               // opposite signs
        {{untrusted}, std::nullopt},
        {{}, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto got = ka::infer_rate(cases[i].rows);
        ASSERT_EQ(got.has_value(), cases[i].want.has_value()) << "case " << i;
        if (got) {
            EXPECT_EQ(got->rate, *cases[i].want) << "case " << i;
        }
    }
}

TEST(Rates, NearRateIsRelativeToTheSecondRateAndInclusive) {
    EXPECT_TRUE(ka::near_rate(q(601, 25), q(24)));
    EXPECT_FALSE(ka::near_rate(q(481, 20), q(24)));
    const mpq_class edge = q(24) + q(24) * (q(1, 500) + ka::rate_epsilon());
    EXPECT_TRUE(ka::near_rate(edge, q(24)));
    EXPECT_FALSE(ka::near_rate(edge + q(1, 1000000000000L), q(24)));
}

TEST(Rates, SameBase) {
    const std::vector<ka::RateRow> at24{row(q(240), q(10))};
    EXPECT_TRUE(ka::assess_rows(at24, q(24)).same_base);
    EXPECT_FALSE(ka::assess_rows(at24, q(25)).same_base);
    EXPECT_FALSE(ka::assess_rows(at24, std::nullopt).same_base);
    // 25.025 s at 600 frames against 24: 3/5 of a frame off, but 24000/1001 is a known rate near 24.
    EXPECT_TRUE(ka::assess_rows(std::vector<ka::RateRow>{row(q(600), q(1001, 40))}, q(24)).same_base);
    // 0.53 s at 12 frames: no rate inferred, within one frame of 24.
    EXPECT_TRUE(ka::assess_rows(std::vector<ka::RateRow>{row(q(12), q(53, 100))}, q(24)).same_base);
    EXPECT_TRUE(ka::assess_rows({}, q(25)).same_base);
    EXPECT_FALSE(ka::assess_rows(std::vector<ka::RateRow>{ka::RateRow{}}, q(25)).same_base);
    EXPECT_FALSE(
        ka::assess_rows(std::vector<ka::RateRow>{row(q(240), q(10)), row(q(250), q(10))}, q(24)).same_base);
}

// The head of a stable sort by |p - x|: what the witness choice must equal.
std::vector<std::size_t> by_sorting(const std::vector<double>& pos, double x) {
    std::vector<std::size_t> order(pos.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::abs(pos[a] - x) < std::abs(pos[b] - x);
    });
    if (order.size() > ka::kMaxWitnesses) order.resize(ka::kMaxWitnesses);
    return order;
}

TEST(Witnesses, NearestEqualsTheHeadOfAStableSort) {
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 2000; ++trial) {
        const std::size_t n = rng() % 14;
        std::vector<double> pos;
        for (std::size_t i = 0; i < n; ++i) {
            // Few distinct values, so that equal distances and equal positions are common.
            pos.push_back(static_cast<double>(static_cast<int>(rng() % 9) - 4) * 0.5);
            if (rng() % 5 == 0) pos.back() += 1e-17;
        }
        const double x = static_cast<double>(static_cast<int>(rng() % 13) - 6) * 0.25;
        EXPECT_EQ(ka::NearestWitnesses(pos).nearest(x), by_sorting(pos, x)) << "trial " << trial;
    }
}

}  // namespace
