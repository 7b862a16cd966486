#include "core.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace vontra::stiffband;

Member member(int device, double ct, double offset, Status status = Status::other, double score = 10.0) {
    Member m;
    m.has_ct = true;
    m.ct = ct;
    m.device = device;
    m.has_duration = true;
    m.duration = 600.0;
    m.status = status;
    m.has_offset = true;
    m.offset = offset;
    m.has_score = true;
    m.score = score;
    return m;
}

std::vector<std::size_t> moved(const std::vector<Member>& ms, const Limits& lim = {}) {
    std::vector<std::size_t> out;
    for (const Move& mv : plan_moves(ms, lim)) out.push_back(mv.member);
    return out;
}

TEST(StiffbandCore, OnlyFoundersAreCompared) {
    // 0.0 and 1.5 join; 3.0 is 3.0 from the founder although 1.5 from the second member.
    std::vector<Member> ms{member(0, 0.0, 12.0, Status::auto_accepted), member(1, 1.5, 40.0),
                           member(2, 3.0, 40.0)};
    EXPECT_EQ(moved(ms), (std::vector<std::size_t>{1}));
    ms[2].ct = 2.0;  // inclusive
    EXPECT_EQ(moved(ms), (std::vector<std::size_t>{1, 2}));
}

TEST(StiffbandCore, AnchorIsTheFirstOfTheBestScores) {
    std::vector<Member> ms{member(0, 0.0, 12.0, Status::auto_accepted, 18.0),
                           member(1, 0.5, 30.0, Status::auto_accepted, 18.0)};
    const std::vector<Move> mv = plan_moves(ms, {});
    ASSERT_EQ(mv.size(), 1u);
    EXPECT_EQ(mv[0].member, 1u);
    EXPECT_EQ(mv[0].anchor, 0u);
    ms[1].score = 18.5;
    EXPECT_EQ(moved(ms), (std::vector<std::size_t>{0}));
}

TEST(StiffbandCore, DurationSpreadFollowsPythonsMaxAndMin) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Member> ms{member(0, 0.0, 12.0, Status::auto_accepted), member(1, 0.5, 30.0)};
    ms[1].duration = 600.6;
    EXPECT_TRUE(moved(ms).empty());
    ms[1].duration = 600.5;
    EXPECT_EQ(moved(ms), (std::vector<std::size_t>{1}));
    // A NaN first: max and min are both NaN and the spread test passes, as in Python.
    ms[0].duration = nan;
    ms[1].duration = 900.0;
    EXPECT_EQ(moved(ms), (std::vector<std::size_t>{1}));
    // A NaN later is never larger nor smaller: the spread of the numbers decides.
    ms[0].duration = 600.0;
    ms.push_back(member(2, 1.0, 12.0));
    ms[2].duration = nan;
    EXPECT_TRUE(moved(ms).empty());  // 600.0 vs 900.0
}

TEST(StiffbandCore, MembersWithoutNumbersNeitherAnchorNorCompare) {
    std::vector<Member> ms{member(0, 0.0, 12.0, Status::auto_accepted), member(1, 0.5, 30.0),
                           member(2, 1.0, 30.0, Status::parked)};
    ms[0].has_score = false;  // no anchor at all
    EXPECT_TRUE(moved(ms).empty());
    ms[0].has_score = true;
    ms[1].has_offset = false;  // stays: nothing to compare
    ms[2].has_offset = false;  // parked: moves whatever its offset
    EXPECT_EQ(moved(ms), (std::vector<std::size_t>{2}));
}

}  // namespace
