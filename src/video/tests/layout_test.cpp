// The wall layout: page rectangles to pixels and the layout digest.
#include "video/layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>

namespace video::layout {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Edges are taken relative to the view's origin, scaled by k, rounded and held within the view's
// pixel size. Width and height are differences between finished edges, not sizes rounded on their
// own, so rectangles that share an edge meet without a gap or overlap.
TEST(WallLayout, RectPx) {
    struct Case {
        ViewRect view;
        ViewRect r;
        // Pixels per page unit. NaN, zero and negative values all act as 1, as the three {10, 20,
        // 30, 40} cases show.
        double k;
        // Sizes too large for 32 bits stop at 4294967295. A rectangle wholly outside keeps the
        // edge it passed as its position and has no size there.
        PxRect want;
    };
    const ViewRect v640{0, 0, 640, 360};
    const Case cases[] = {
        {v640, v640, 2, {0, 0, 1280, 720}},
        {{0, 0, 1000, 1000}, {10.25, 0, 10, 10}, 2, {21, 0, 20, 20}},  // round(20.5), round(40.5) - 21
        {v640, {10, 20, 30, 40}, kNaN, {10, 20, 30, 40}},
        {v640, {10, 20, 30, 40}, 0, {10, 20, 30, 40}},
        {v640, {10, 20, 30, 40}, -1, {10, 20, 30, 40}},
        {v640, {-100, 10, 50, 10}, 1, {0, 10, 0, 10}},        // left of the view
        {v640, {600, 350, 100, 100}, 1, {600, 350, 40, 10}},  // cut at the edges
        {{100, 50, 640, 360}, {100, 50, 10, 10}, 1.5, {0, 0, 15, 15}},
        {v640, {1e300, 1e300, 1e300, 1e300}, 1, {640, 360, 0, 0}},
        {v640, {-1e300, -1e300, 1e300, 1e300}, 1, {0, 0, 0, 0}},
        {v640, {0, 0, 1e300, 1e300}, 1e300, {0, 0, 4294967295u, 4294967295u}},
        {v640, {kNaN, 0, 10, 10}, 1, {0, 0, 0, 10}},  // NaN edges fall onto t
        {{0, 0, -5, 10}, {0, 0, 10, 10}, 1, {0, 0, 0, 10}},  // negative view size: P = 0
    };
    for (const Case& c : cases) {
        Layout l;
        l.view_rect = c.view;
        const PxRect got = l.rect_px(c.r, c.k);
        EXPECT_EQ(got, c.want) << c.r.x << "," << c.r.y << " k=" << c.k << " -> " << got.x << "," << got.y << ","
                               << got.width << "," << got.height;
    }
}

// Two cells side by side and one hole. The digest of exactly these values is fixed in a test
// below, so editing them means working that number out again.
Layout sample() {
    Layout l;
    l.view_rect = {0, 0, 640, 360};
    l.scale = 2;
    l.cells = {{"c1", "cam1", {0, 0, 320, 180}, CellRole::Idle}, {"c2", "cam2", {320, 0, 320, 180}, CellRole::Program}};
    l.holes = {{10, 10, 20, 20}};
    return l;
}

TEST(WallLayout, CellsAndHolesInPixels) {
    const Layout l = sample();
    // The index counts from zero, so this is "c2": x 320 and size 320 by 180, doubled. One past
    // the last cell gives an empty rectangle instead of failing.
    EXPECT_EQ(l.cell_px(1, 2), (PxRect{640, 0, 640, 360}));
    EXPECT_EQ(l.cell_px(2, 2), PxRect{});
    ASSERT_EQ(l.holes_px(2).size(), 1u);
    EXPECT_EQ(l.holes_px(2)[0], (PxRect{20, 20, 40, 40}));
}

TEST(WallLayout, SipHashMatchesCPython) {
    // CPython's hash of bytes under PYTHONHASHSEED=0 is SipHash-1-3 with zero keys.
    auto h = [](std::string_view s) { return siphash13(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
    // SipHash works on eight-byte words, and these lengths cover its cases: 3 bytes are only a
    // tail, 8 are one full word with an empty tail, 15 are a word and the longest tail.
    EXPECT_EQ(h("abc"), 13851880170939887858ull);
    EXPECT_EQ(h("abcdefgh"), 4574395652268504554ull);
    EXPECT_EQ(h("abcdefghijklmno"), 2293029479765367930ull);
    // Fixes the order and encoding of the hashed fields, which could change while siphash13 itself
    // still passes.
    EXPECT_EQ(sample().digest(), 10045760070592214469ull);
}

TEST(WallLayout, DigestPairs) {
    const Layout base = sample();
    EXPECT_EQ(base.digest(), sample().digest());
    // Each edit starts from a fresh sample, so a difference comes from that edit alone.
    auto differs = [&](auto edit) {
        Layout l = sample();
        edit(l);
        return l.digest() != base.digest();
    };
    // Same cells, other order: the digest depends on position in the list, not just on the set of
    // cells.
    EXPECT_TRUE(differs([](Layout& l) { std::swap(l.cells[0], l.cells[1]); }));
    EXPECT_TRUE(differs([](Layout& l) { l.cells[0].role = CellRole::Hover; }));
    EXPECT_TRUE(differs([](Layout& l) { l.cells[0].rect.x = -0.0; }));  // bit patterns: -0.0 is not 0.0
    EXPECT_TRUE(differs([](Layout& l) { l.holes.clear(); }));
    EXPECT_TRUE(differs([](Layout& l) { l.scale = 1; }));
    // The 0xFF after each text keeps ("c1x","cam1") apart from ("c1","xcam1").
    EXPECT_TRUE(differs([](Layout& l) {
        l.cells[0].id = "c1x";
        l.cells[0].device_id = "am1";
    }));
}

}  // namespace
}  // namespace video::layout
