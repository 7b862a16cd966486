/*
 * Pins the exact arithmetic of creepchart: the rounding of rationals, the output segments compiled
 * from a clock mapping, and the limits on a single segment. Grids come from grid25 and compiled
 * results pass through triples, so the compile cases compare plain frame numbers. The expected
 * source frames follow from rounding half to even, so the compile tables rest on the rule that the
 * rounding test checks.
 */
#include "core.h"

#include <gtest/gtest.h>

namespace {

using creepchart::Segment;

creepchart::Grid grid25(long frames) {
    creepchart::Grid g;
    g.output_rate = g.source_rate = 25;
    g.origin_sync = 0;
    g.source_frame_count = frames;
    g.source_pts_origin = 0;
    g.source_cfr = g.rates_authoritative = true;
    return g;
}

std::vector<std::array<std::int64_t, 3>> triples(const creepchart::Compiled& c) {
    std::vector<std::array<std::int64_t, 3>> out;
    for (const Segment& s : c.segments) out.push_back({s.out_start, s.out_end, s.source_in});
    return out;
}

TEST(Rounding, HalfToEvenAndCeilingFloorTowardsInfinity) {
    const std::pair<mpq_class, long> cases[] = {
        {mpq_class(1, 2), 0},  {mpq_class(3, 2), 2},   {mpq_class(5, 2), 2},   {mpq_class(7, 2), 4},
        {mpq_class(-1, 2), 0}, {mpq_class(-3, 2), -2}, {mpq_class(-5, 2), -2}, {mpq_class(-7, 2), -4},
        {mpq_class(2, 3), 1},  {mpq_class(-2, 3), -1}};
    for (const auto& [q, r] : cases) EXPECT_EQ(creepchart::round_half_even(q), r) << q;
    EXPECT_EQ(creepchart::ceil(mpq_class(7, 2)), 4);
    EXPECT_EQ(creepchart::ceil(mpq_class(-7, 2)), -3);
    EXPECT_EQ(creepchart::floor(mpq_class(-7, 2)), -4);
}

TEST(Compile, WorkedExamples) {
    creepchart::Mapping fast{0, 0, mpq_class(1001, 1000), 0};
    const creepchart::Range all{0, 120};
    auto c = creepchart::compile(fast, grid25(3000), all, all, 100);
    using T = std::vector<std::array<std::int64_t, 3>>;
    // Frame 500 maps to 500.5 and ties to 500, while frame 1500 maps to 1501.5 and ties to 1502,
    // so the cuts fall at 501 and 1500. Output stops at 2997 because 2999.997 rounds to 3000, one
    // past the last source frame.
    EXPECT_EQ(triples(c), (T{{0, 501, 0}, {501, 1500, 502}, {1500, 2501, 1502}, {2501, 2997, 2504}}));
    ASSERT_EQ(c.reasons.size(), 1u);
    EXPECT_STREQ(c.reasons[0], "source_clipped");

    creepchart::Mapping slow{0, 0, mpq_class(999, 1000), 0};
    c = creepchart::compile(slow, grid25(3000), all, all, 100);
    EXPECT_EQ(triples(c), (T{{0, 501, 0}, {501, 1500, 500}, {1500, 2501, 1498}, {2501, 3000, 2498}}));
    EXPECT_TRUE(c.reasons.empty());

    creepchart::Mapping shifted{0, 2, mpq_class(1001, 1000), 0};
    c = creepchart::compile(shifted, grid25(3000), {0, 130}, {-5, 125}, 100);
    EXPECT_EQ(triples(c), (T{{0, 501, 50}, {501, 1500, 552}, {1500, 2501, 1552}, {2501, 2947, 2554}}));
    ASSERT_EQ(c.reasons.size(), 2u);
    EXPECT_STREQ(c.reasons[0], "domain_clipped");
    // The same mapping needs four segments, so a limit of 2 throws.
    EXPECT_THROW(creepchart::compile(shifted, grid25(3000), {0, 130}, {-5, 125}, 2), creepchart::Failure);
}

TEST(Segment, ChecksInTheRecordsOrder) {
    EXPECT_THROW(creepchart::make_segment(0, 0, 0), creepchart::Failure);
    EXPECT_NO_THROW(creepchart::make_segment(-5, -2, 0));
    try {
        // The start is 2^53 - 1, and two frames carry the source end to 2^53 + 1.
        creepchart::make_segment(0, 2, mpz_class(9007199254740991L));
        FAIL();
    } catch (const creepchart::Failure& f) {
        EXPECT_STREQ(f.what(), "integer_unsafe");
    }
}

}  // namespace
