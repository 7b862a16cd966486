// The core's arithmetic at the edges of its integer widths, where a wrap would turn a
// hostile size or count into an accepted one.
#include <gtest/gtest.h>

#include <string>

#include "core.h"

namespace {

// Big-endian, the byte order of the integer fields in MOV/MP4 boxes.
std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

std::string be64(uint64_t v) {
    return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}

// Gives an empty text when nothing was refused; any other exception passes through and fails the
// test.
std::string reason_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const clipclock::Unsupported& e) {
        return e.reason;
    }
    return "";
}

TEST(Boxes, HugeLargeSizesNeverWrapPastTheRange) {
    // The second box has size 1, which announces a 64-bit size, here 2^64-1. Added to its start at
    // 8 this would wrap to 7 in unsigned arithmetic and look like a small end. The refused box is
    // counted as well, hence two atoms.
    const std::string file = be32(8) + "free" + be32(1) + "wide" + be64(~0ull) + std::string(8, '\0');
    clipclock::MemorySource source(file);
    clipclock::Boxes boxes(source, {}, {});
    EXPECT_EQ(reason_of([&] { boxes.children(0, static_cast<int64_t>(file.size())); }), "invalid-atom-range");
    EXPECT_EQ(boxes.atoms, 2);
}

TEST(Boxes, BodiesOfReversedRangesAreCountedAndRefused) {
    const std::string file(32, '\0');
    clipclock::MemorySource source(file);
    clipclock::Limits limits;
    clipclock::Boxes boxes(source, limits, {});
    // The length 10 - 20 = -10 is charged to the counter before the range is refused.
    EXPECT_EQ(reason_of([&] { boxes.body({"x", 20, 10}); }), "truncated-atom-body");
    EXPECT_EQ(boxes.metadata_bytes, -10);
    limits.max_metadata_bytes = INT64_MAX - 2;
    clipclock::Boxes saturating(source, limits, {});
    // Adding 8 would overflow, so the counter has to stop at INT64_MAX, which is above the limit.
    saturating.metadata_bytes = INT64_MAX - 1;
    EXPECT_EQ(reason_of([&] { saturating.body({"x", 0, 8}); }), "metadata-byte-budget");
    EXPECT_EQ(saturating.metadata_bytes, INT64_MAX);
}

TEST(RunValues, RunsNearTheCountLimitsDoNotOverflow) {
    // Two runs of 2^32-1 entries each, so their sum no longer fits in 32 bits.
    const std::string table =
        std::string(4, '\0') + be32(2) + be32(0xFFFFFFFF) + be32(7) + be32(0xFFFFFFFF) + be32(9);
    clipclock::RunValues values(table, false, INT64_MAX, INT64_MAX);
    EXPECT_EQ(values.next(), 7);
    clipclock::RunValues capped(table, false, INT64_MAX, 0xFFFFFFFFll);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(capped.next(), 7);
    clipclock::RunValues tight(table, false, 0xFFFFFFFFll + 5, INT64_MAX);
    EXPECT_EQ(tight.next(), 7);
}

TEST(MemorySource, ReadsStopAtTheEnd) {
    clipclock::MemorySource source("abcdef");
    EXPECT_EQ(source.seek_end(), 6);
    source.seek(4);
    EXPECT_EQ(source.read(8), "ef");
    EXPECT_EQ(source.read(8), "");
    // A position before the start gives an empty read.
    source.seek(-3);
    EXPECT_EQ(source.read(2), "");
}

}  // namespace
