/*
 * Pins shot arithmetic with literal cases: segment checks, decimal times to frames, frames to
 * seconds, and laying a cut out as shots and gaps. Most cases sit on a boundary or a rounding tie,
 * where a small change of formula shows first. The cut test runs in two steps, since lay_cut takes
 * the extent that cut_extent computed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core.h"

using shots::SegmentFault;

TEST(CheckSegment, OrderAndSourceLength) {
    struct Case {
        std::optional<std::int64_t> previous;
        std::int64_t start, end, source;
        SegmentFault want;
    };
    // The source has 100 frames: ten frames from source frame 90 end exactly at 100 and pass,
    // eleven would need 101.
    const Case cases[] = {
        {std::nullopt, 0, 10, 0, SegmentFault::none},
        {10, 10, 20, 10, SegmentFault::none},              // touching
        {10, 9, 20, 10, SegmentFault::overlaps_previous},  // one frame back
        {10, 30, 40, 0, SegmentFault::none},               // a gap
        {std::nullopt, 0, 10, 90, SegmentFault::none},     // ends at the last frame
        {std::nullopt, 0, 11, 90, SegmentFault::exceeds_source},
        {5, 0, 11, 90, SegmentFault::overlaps_previous},  // order is checked first
    };
    for (const Case& c : cases)
        EXPECT_EQ(shots::check_segment(c.previous, c.start, c.end, c.source, 100), c.want);
}

TEST(CheckSegment, NoOverflowAtTheEdgesOfInt64) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // The length of this segment, max minus min, does not fit in int64, so a plain subtraction
    // would overflow.
    EXPECT_EQ(shots::check_segment(std::nullopt, min, max, max, max), SegmentFault::exceeds_source);
    EXPECT_EQ(shots::check_segment(std::nullopt, max - 1, max, max - 1, max), SegmentFault::none);
}

TEST(SpanRange, EmptyAndNegativeSourceRefused) {
    EXPECT_TRUE(shots::valid_span_range(-5, -4, 0));
    EXPECT_FALSE(shots::valid_span_range(3, 3, 0));
    EXPECT_FALSE(shots::valid_span_range(3, 4, -1));
}

TEST(DecimalFrame, HalfToEvenOnTheExactValue) {
    EXPECT_EQ(shots::decimal_frame(false, 2, -2, 25, 1), 0);        // 0.02 s: frame 0.5
    EXPECT_EQ(shots::decimal_frame(false, 6, -2, 25, 1), 2);        // 0.06 s: frame 1.5
    EXPECT_EQ(shots::decimal_frame(true, 6, -2, 25, 1), -2);        // floor first, also below zero
    EXPECT_EQ(shots::decimal_frame(false, 1, -1, 30000, 1001), 3);  // 0.1 s is 3000/1001 frames
    EXPECT_EQ(shots::decimal_frame(false, 12, 3, 25, 1), 300000);   // 12e3 s
    // Values whose frame number cannot fit in int64 give nullopt, not a wrapped number.
    EXPECT_EQ(shots::decimal_frame(false, 1, 40, 25, 1), std::nullopt);
    EXPECT_EQ(shots::decimal_frame(false, 99999999999999999, 20, 25, 1), std::nullopt);
}

TEST(FrameSeconds, NearestDouble) {
    EXPECT_EQ(shots::frame_seconds(1001, 30000, 1001), 33.40003333333333);
    // Doubles here are 1/64 apart. The exact fraction .66547 lies just above the midpoint .66406,
    // so it rounds up; rounding the numerator to a double first can push it below.
    EXPECT_EQ(shots::frame_seconds(2184223319036539964, 30000, 1), 72807443967884.67);  // naive: ...66
}

TEST(LayCut, ShotsAndGapsTileTheCut) {
    const std::vector<shots::Span<std::int64_t>> lane = {{0, 40, 0}, {60, 200, 7}, {300, 400, 0}};
    const std::vector<std::int64_t> boundaries = {0, 100};
    // The cut spans 0 to 100 but its pieces begin at frame 10, so the first shot's source also
    // moves from 0 to 10.
    const auto c = shots::cut_extent<std::int64_t>(boundaries, 0, 0, 400, 10, 400);
    EXPECT_EQ(c.cut_start, 0);
    EXPECT_EQ(c.cut_end, 100);
    EXPECT_EQ(c.first, 10);
    std::vector<shots::Piece<std::int64_t>> out;
    shots::lay_cut(lane, c, shots::Scales{100.0, 120.0}, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[0].shot && out[0].f0 == 10 && out[0].f1 == 40 && out[0].source == 10);
    EXPECT_TRUE(!out[1].shot && out[1].f0 == 40 && out[1].f1 == 60);
    EXPECT_TRUE(out[2].shot && out[2].f0 == 60 && out[2].f1 == 100 && out[2].source == 7 && out[2].span == 1);
    // The scale runs over the whole cut: 100 + 20 * 10 / 100 = 102 at frame 10.
    EXPECT_EQ(out[0].percent_a, 102.0);
    EXPECT_EQ(out[2].percent_b, 120.0);
    out.clear();
    shots::lay_cut({}, c, shots::Scales{}, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(!out[0].shot && out[0].f0 == 10 && out[0].f1 == 100);
}
