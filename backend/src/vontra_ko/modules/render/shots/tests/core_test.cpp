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
    EXPECT_EQ(shots::check_segment(std::nullopt, min, max, max, max), SegmentFault::exceeds_source);
    EXPECT_EQ(shots::check_segment(std::nullopt, max - 1, max, max - 1, max), SegmentFault::none);
}

TEST(SpanRange, EmptyAndNegativeSourceRefused) {
    EXPECT_TRUE(shots::valid_span_range(-5, -4, 0));
    EXPECT_FALSE(shots::valid_span_range(3, 3, 0));
    EXPECT_FALSE(shots::valid_span_range(3, 4, -1));
}
