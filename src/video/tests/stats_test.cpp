// The wall's statistics: the latency rings and their 95th percentile, the latency budget, the
// reset, and the reply's JSON form.
#include "video/stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>

namespace video::stats {
namespace {

using layout::CellLayout;
using layout::CellRole;
using layout::Layout;

// Only the first cell's role varies. Runtimes are matched to these cells by the ids c1 and c2, so
// published entries must use them.
Layout two_cells(CellRole first) {
    Layout l;
    l.cells = {CellLayout{"c1", "CAM1", {0, 0, 10, 10}, first}, CellLayout{"c2", "CAM2", {10, 0, 10, 10}, CellRole::Idle}};
    l.view_rect = {1, 2, 3, 4};
    return l;
}

// The index is zero-based in the sorted samples. For n = 20, 0.95 * 20 is 19, giving 18; for n =
// 21, 19.95 rounds up to 20, giving 19.
TEST(WallStats, P95IndexMatchesPython) {
    // math.ceil(0.95 * n) - 1 for n = 1..128, computed in Python.
    const size_t expected_at[][2] = {{1, 0}, {2, 1}, {19, 18}, {20, 18}, {21, 19}, {40, 37}, {60, 56},
                                     {80, 75}, {100, 94}, {120, 113}, {127, 120}, {128, 121}};
    for (const auto& [n, k] : expected_at) EXPECT_EQ(p95_index(n), k) << n;
}

TEST(WallStats, FreshAndResetSnapshots) {
    Stats s;
    const Layout l = two_cells(CellRole::OnAir);
    const auto fresh = s.snapshot(l, 1, false, 2.0);
    EXPECT_EQ(fresh.frames_presented, 0u);
    EXPECT_FALSE(fresh.over_a7);
    ASSERT_EQ(fresh.cells.size(), 2u);
    // A cell without a published runtime still appears in the snapshot, as "opening" from the
    // original with zero figures.
    EXPECT_EQ(fresh.cells[0], (CellStatsWire{"c1", "CAM1", "opening", std::nullopt, "original", 0, 0, 0, 0}));

    s.mark_presented(0, 1'000'000'000);
    s.frames_dropped = 4;
    s.over_budget = true;
    // The runtime's field order differs from the wire's: size, fps, source, queue length here, but
    // source, fps, queue length, size in the expected value below. Source 1 becomes "proxy".
    s.publish_cells({CellRuntime{"c1", "decoding", nullptr, 640, 360, 25, 1, 2}}, 1, 25);
    // A global counter, not a member of Stats, yet reset() has to clear it as well.
    GESTURE_TICKS = 99;
    auto busy = s.snapshot(l, 1, false, 2.0);
    EXPECT_EQ(busy.frames_presented, 1u);
    EXPECT_EQ(busy.cells[0], (CellStatsWire{"c1", "CAM1", "decoding", std::nullopt, "proxy", 25, 2, 640, 360}));
    EXPECT_EQ(busy.cells[1].state, "opening");

    s.reset();
    const auto again = s.snapshot(l, 1, false, 2.0);
    // Comparing the JSON texts covers every wire field at once, so a counter that reset() forgets
    // shows up here if it is on the wire.
    EXPECT_EQ(again.to_json(), fresh.to_json());
    EXPECT_EQ(GESTURE_TICKS.load(), 0u);
}

TEST(WallStats, RingsKeepTheLatest128AndSortByClass) {
    // The p95 index for 128 samples is 121, and 73 + 121 = 194. Class 3 lands in the on-air ring,
    // as class 0 does below. The count of presented frames is not bounded by the ring: 200 + 4 =
    // 204.
    Stats s;
    // 200 samples: 1..200 ms; only 73..200 stay, whose p95 is the 122nd = 194 ms.
    for (uint64_t i = 1; i <= 200; ++i) s.mark_presented(3, i * 1'000'000);
    // Class 1 to hover, 4 to idle, 5 and 9 nowhere (but counted).
    s.mark_presented(1, 7);
    s.mark_presented(4, 8);
    s.mark_presented(5, 1'000);
    s.mark_presented(9, 1'000);
    const auto w = s.snapshot(two_cells(CellRole::Idle), 1, false, 1);
    EXPECT_EQ(w.late_ns_p95_on_air, 194'000'000u);
    EXPECT_EQ(w.late_ns_p95_hover, 7u);
    EXPECT_EQ(w.late_ns_p95_idle, 8u);
    EXPECT_EQ(w.frames_presented, 204u);

    Stats t;
    // Fed in falling order to prove that the samples are sorted: index 18 of the sorted 1..20 is
    // 19, while in arrival order it would be 2.
    for (uint64_t i = 20; i >= 1; --i) t.mark_presented(0, i);
    EXPECT_EQ(t.snapshot(two_cells(CellRole::Idle), 1, false, 1).late_ns_p95_on_air, 19u);
}

TEST(WallStats, LatencyBudget) {
    struct Case {
        CellRole role;
        const char* state;
        uint8_t source;
        uint64_t p95_ms;
        bool over;
    };
    const Case cases[] = {
        {CellRole::OnAir, "decoding", 1, 60, true},    // proxy: 50 ms
        {CellRole::OnAir, "decoding", 0, 60, false},   // original: 150 ms
        {CellRole::Program, "decoding", 0, 151, true},
        {CellRole::OnAir, "opening", 0, 60, true},     // opening: 50 ms
        {CellRole::Hover, "decoding", 0, 60, true},    // no on-air or program cell: 50 ms
        {CellRole::Hover, "decoding", 0, 40, false},
    };
    for (const auto& c : cases) {
        Stats s;
        // A single sample is its own p95. It goes in under class 0 for each case, so the on-air
        // ring is what the budget is held against, whatever the cell's role.
        s.mark_presented(0, c.p95_ms * 1'000'000);
        s.publish_cells({CellRuntime{"c1", c.state, nullptr, 0, 0, 0, c.source, 0}}, 0, 0);
        EXPECT_EQ(s.snapshot(two_cells(c.role), 1, false, 1).over_a7, c.over) << c.p95_ms << " " << c.state;
    }
}

TEST(WallStats, WireGolden) {
    Stats s;
    s.mark_presented(0, 40'000'000);
    s.frames_dropped = 2;
    s.publish_cells({CellRuntime{"c2", "failed", "system", 0, 0, 0.5f, 2, 0}}, 3, 0.1f);
    auto w = s.snapshot(two_cells(CellRole::OnAir), 4, true, NAN);
    EXPECT_EQ(w.to_json(),
              R"({"frames_presented":1,"frames_dropped":2,"late_ns_p95_on_air":40000000,"late_ns_p95_hover":0,)"
              R"("late_ns_p95_idle":0,"over_a7":false,"decode_fps_aggregate":0.1,"readers_open":3,"over_budget":false,)"
              R"("scale":null,"proxy":true,"resolution_denom":4,"cells":[)"
              R"({"id":"c1","device_id":"CAM1","state":"opening","reason":null,"source":"original","fps":0,"queue_len":0,"decoded_w":0,"decoded_h":0},)"
              R"({"id":"c2","device_id":"CAM2","state":"failed","reason":"system","source":"original","fps":0.5,"queue_len":0,"decoded_w":0,"decoded_h":0}],)"
              R"("wall_asked":null,"wall_real":null,"wall_base":{"x":1,"y":2,"width":3,"height":4},"wall_fixups":0,)"
              R"("wall_last_fixup":null,"host_height":null,"host_viewport_top":null,"host_safe_area_top":null})");
    // These fields are filled in after the snapshot; until then they print as null. Whole doubles
    // print without a fraction, so -2 and 900.
    w.wall_last_fixup = std::array<double, 2>{1.5, -2};
    w.host_height = 900;
    EXPECT_NE(w.to_json().find(R"("wall_last_fixup":[1.5,-2],"host_height":900,)"), std::string::npos);
}

}  // namespace
}  // namespace video::stats
