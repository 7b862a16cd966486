/*
 * Checks the arithmetic behind the feed choice on plain numbers, without Python objects or audio.
 * The tests cover window placement, the weighted score, the bass ratio and the ranking with its
 * margin. Results are compared exactly with EXPECT_EQ, so even a reordered floating-point
 * expression can fail a test.
 */
#include "core.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace dl = vontra::deckline;

// Each window is centred on 20, 50 or 80 per cent and then kept inside the file. For 100 seconds
// the centres 20, 50 and 80 less 30 give -10, 20 and 50, which are held to 0, 20 and 40.
TEST(DecklineWindows, PlacesThreeWindowsInsideTheFile) {
    struct Case {
        double duration, s0, s1, s2, length;
    };
    for (const Case& c : std::vector<Case>{{300, 30, 120, 210, 60},
                                           {100, 0, 20, 40, 60},
                                           {61, 0, 0.5, 1, 60},
                                           {3600, 690, 1770, 2850, 60},
                                           {60, 0, 0, 0, 60},
                                           {12.5, 0, 0, 0, 12.5},
                                           {0, 0, 0, 0, 0}}) {
        const auto w = dl::window_starts(c.duration);
        EXPECT_EQ(w[0].start, c.s0) << c.duration;
        EXPECT_EQ(w[1].start, c.s1) << c.duration;
        EXPECT_EQ(w[2].start, c.s2) << c.duration;
        for (const auto& x : w) EXPECT_EQ(x.length, c.length) << c.duration;
    }
}

TEST(DecklineScore, FormsEachProductOnItsOwn) {
    // The unrounded sum of the worked example is 0.8270000000000001, not 0.827.
    EXPECT_EQ(dl::raw_score(0.6, 0.1, 0.65, 0.3), 0.8270000000000001);
}

TEST(DecklineBassRatio, FollowsTheGuardedCoefficientOfVariation) {
    EXPECT_EQ(dl::bass_ratio(2.0, 1.0), 1.0 / (3.0 + 1e-9));
    // The small constant in the divisor keeps the result just under 1 when the mean is 0, and
    // avoids 0 / 0 when both are 0.
    EXPECT_EQ(dl::bass_ratio(0.0, 1.0), 0.9999999989999999);
    EXPECT_EQ(dl::bass_ratio(5.0, 0.0), 0.0);
    EXPECT_EQ(dl::bass_ratio(0.0, 0.0), 0.0);
    // A ratio that is not a number comes from a corrupt envelope and earns nothing.
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(dl::bass_ratio(std::nan(""), std::nan("")), 0.0);
    EXPECT_EQ(dl::bass_ratio(inf, inf), 0.0);
}

TEST(DecklineRanking, HighestScoreThenSmallestIdAndNotANumberLast) {
    const double nan = std::nan("");
    // Ids "c" and "a" tie at 0.7, so index 2 wins with the smaller id. The NaN entry has the
    // smallest id of all and still does not place.
    std::vector<dl::Scored> s{{0.5, U"b"}, {0.7, U"c"}, {0.7, U"a"}, {nan, U"0"}};
    auto [first, second] = dl::top_two(s);
    EXPECT_EQ(first, 2u);
    EXPECT_EQ(second, 1u);

    // Any real score, even -3.0, ranks before NaN; between the two NaN entries the smaller id "a"
    // comes second.
    std::vector<dl::Scored> nans{{nan, U"z"}, {-3.0, U"y"}, {nan, U"a"}};
    std::tie(first, second) = dl::top_two(nans);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);

    std::vector<dl::Scored> one{{-0.2, U"x"}};
    std::tie(first, second) = dl::top_two(one);
    EXPECT_EQ(first, 0u);
    EXPECT_FALSE(second.has_value());
    EXPECT_EQ(dl::margin_of(-0.2, std::nullopt), -0.2);
}
