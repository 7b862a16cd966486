/*
 * Checks the integer frame arithmetic of the reelmap core: joining ranges, finding the stretches
 * of a span that no range claims, and placing frames on the sample clock. Ranges are half-open.
 * Small helpers build them from number pairs and print them as text such as [0,3)[4,6), so one
 * string comparison covers the values, their order and their count.
 */
#include "core.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using reelmap::Interval;

std::vector<Interval> ivs(std::initializer_list<std::pair<long, long>> pairs) {
    std::vector<Interval> out;
    for (auto [s, e] : pairs) out.push_back({s, e});
    return out;
}

std::string text(const std::vector<Interval>& v) {
    std::string out;
    for (const auto& iv : v) out += "[" + iv.start.get_str() + "," + iv.end.get_str() + ")";
    return out;
}

TEST(ReelmapUnion, SortsAndJoinsOverlappingAndTouchingRanges) {
    EXPECT_EQ(text(reelmap::merged(ivs({{5, 10}, {0, 5}}))), "[0,10)");
    EXPECT_EQ(text(reelmap::merged(ivs({{4, 6}, {0, 3}}))), "[0,3)[4,6)");
    // The range 9 to 12 stretches 0 to 10 up to 12, 2 to 4 disappears inside it, and the empty
    // range at 12 adds nothing.
    EXPECT_EQ(text(reelmap::merged(ivs({{0, 10}, {2, 4}, {9, 12}, {-5, -1}, {12, 12}}))), "[-5,-1)[0,12)");
    EXPECT_EQ(text(reelmap::merged({})), "");
}

TEST(ReelmapUnowned, GivesTheUnclaimedStretchesInOrder) {
    const struct {
        long f0, f1;
        std::vector<Interval> owned;
        const char* pieces;
    } cases[] = {
        {0, 100, ivs({{20, 30}, {90, 120}}), "[0,20)[30,90)"},
        {0, 100, ivs({{0, 100}}), ""},
        {0, 100, {}, "[0,100)"},
        {50, 150, ivs({{0, 100}}), "[100,150)"},
        {10, 20, ivs({{0, 5}, {25, 30}}), "[10,20)"},
        {10, 20, ivs({{0, 10}, {20, 30}}), "[10,20)"},
        {10, 20, ivs({{12, 14}, {16, 18}, {19, 40}, {50, 60}}), "[10,12)[14,16)[18,19)"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(reelmap::unowned(c.f0, c.f1, c.owned)), c.pieces) << c.f0;
}

TEST(ReelmapWire, RoundsEachFrameHalfToEven) {
    const mpq_class ntsc(30000, 1001);
    const long expected[] = {0, 1602, 3203, 4805};
    for (long f = 0; f < 4; ++f) EXPECT_EQ(reelmap::wire_sample(f, ntsc), expected[f]);
    const auto check = [](const reelmap::Wire& w, long s, long l, long src) {
        EXPECT_EQ(w.start, s);
        EXPECT_EQ(w.length, l);
        EXPECT_EQ(w.source, src);
    };
    check(reelmap::span_wire(1, 2, 1, ntsc), 1602, 1601, 1602);
    // At 19200 frames per second a frame lasts 2.5 samples: frame 1 falls on 2.5 and goes to 2,
    // frame 2 on 5, and source frame 3 on 7.5 goes to 8.
    check(reelmap::span_wire(1, 2, 3, mpq_class(19200)), 2, 3, 8);
    check(reelmap::span_wire(100, 250, 40, mpq_class(25)), 192000, 288000, 76800);
    check(reelmap::span_wire(-3, 1, 0, mpq_class(19200)), -8, 10, 0);  // -7.5 goes to -8
    // A frame number beyond 64 bits must stay exact; at 25 frames per second each frame is 1920
    // samples.
    const mpz_class big = mpz_class("123456789012345678901234567890");
    EXPECT_EQ(reelmap::wire_sample(big, mpq_class(25)), big * 1920);
}

}  // namespace
