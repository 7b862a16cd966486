/*
 * Checks the day, date and scene stamp functions against known day numbers and against input they
 * must refuse, and the union-find against the leader it must keep. The tests share no state.
 */
#include <gtest/gtest.h>

#include "core.h"

using takebounds::day_number;
using takebounds::iso_date_day;
using takebounds::scene_seconds;

TEST(DayNumber, MatchesTheProlepticOrdinal) {
    EXPECT_EQ(day_number(1, 1, 1), 1);
    EXPECT_EQ(day_number(2024, 3, 15), 738960);  // date(2024, 3, 15).toordinal()
    EXPECT_EQ(day_number(9999, 12, 31), 3652059);
    EXPECT_EQ(day_number(2000, 2, 29), 730179);
    // An impossible date gives an empty result; 1900 is divisible by 100 but not by 400, so it has
    // no 29 February.
    EXPECT_FALSE(day_number(2023, 2, 29));
    EXPECT_FALSE(day_number(1900, 2, 29));
    EXPECT_FALSE(day_number(0, 1, 1));
    EXPECT_FALSE(day_number(2024, 13, 1));
    EXPECT_FALSE(day_number(2024, 4, 31));
}

TEST(IsoDate, OnlyTheFullCalendarForm) {
    EXPECT_EQ(iso_date_day("2024-03-15"), 738960);
    for (const char* bad : {"2024-3-15", "2024:03:15", "20240315", "2024-03-15 ", " 2024-03-15", "2024-W11-5",
                            "0000-01-01", "2023-02-29", "2024-03-1a", ""})
        EXPECT_FALSE(iso_date_day(bad)) << bad;
}

TEST(SceneStamp, TwoDigitYearsPivotAt69) {
    // The stamp reads day, month, year, then time: 150324_100001 is 15 March 2024 at 10:00:01.
    EXPECT_EQ(scene_seconds("150324_100001"), 738960LL * 86400 + 10 * 3600 + 1);
    EXPECT_EQ(scene_seconds("010169_000000"), *day_number(1969, 1, 1) * 86400);
    EXPECT_EQ(scene_seconds("311268_235959"), *day_number(2068, 12, 31) * 86400 + 86399);
    for (const char* bad : {"15-03-24", "10324_100000", "150324_240000", "150324_106000", "150324_100060",
                            "290223_000000", "150324-100001", "150324_1000011", "1503２4_100001"})
        EXPECT_FALSE(scene_seconds(bad)) << bad;
}

TEST(UnionFind, RootIsTheFirstLeader) {
    takebounds::UnionFind uf(4);
    EXPECT_TRUE(uf.join(2, 3));
    // 3 already has root 2, so the group of 2 goes under 0: the root of the first argument wins.
    EXPECT_TRUE(uf.join(0, 3));
    EXPECT_EQ(uf.root(3), 0u);
    EXPECT_EQ(uf.root(2), 0u);
    EXPECT_FALSE(uf.join(2, 0));
    EXPECT_EQ(uf.root(1), 1u);
    EXPECT_EQ(uf.groups(), (std::vector<std::vector<std::size_t>>{{0, 2, 3}, {1}}));
}
