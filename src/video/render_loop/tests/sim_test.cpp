// The wall simulated end to end without a window: a manual clock, a scripted engine, real
// feeder threads over a fake source whose 16x16 NV12 frames have luma 16 + frame number, the
// CPU compositor and a headless layer, so one pixel of a cell tells which frame it shows.
#include "video/render_loop/render_loop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <array>
#include <cmath>
#include <mutex>

#include "engine/threads.h"
#include "engine/video_clock.h"
#include "platform/wall_view/headless_layer.h"
#include "video/render_loop/tests/sim.h"

namespace video::render_loop {
namespace {

using namespace std::chrono_literals;
using layout::CellLayout;
using layout::CellRole;
using layout::Layout;
using sim::Sim;

TEST(WallSim, LocateShowsTheExactFrameInEveryCell) {
    // A: frame-exact clip (clipclock); B: a 25 fps clip without one (the ring's choose_frame).
    Sim s({{"a", "A", CellRole::OnAir}, {"b", "B", CellRole::Idle}});
    for (int64_t pos : {int64_t{37 * 1920 + 100}, int64_t{120 * 1920 + 1919}, int64_t{5 * 1920}}) {
        s.locate(pos);
        const int64_t expect_a = pos / 1920;  // the clipclock's frame at pos
        const std::vector<int64_t> pts = [] {
            std::vector<int64_t> v;
            for (int64_t k = 0; k < sim::kFrames; ++k) v.push_back(k * 1920);
            return v;
        }();
        const auto expect_b = engine::video_clock::choose_frame(pts, pos, 1920);
        ASSERT_TRUE(s.settle([&] { return s.shown(0) == expect_a && s.shown(1) == static_cast<int64_t>(*expect_b); }))
            << pos << ": " << s.shown(0) << " " << s.shown(1);
    }
}

TEST(WallSim, PlaybackFollowsTheLatencyCorrectedPosition) {
    Sim s({{"a", "A", CellRole::OnAir}, {"b", "B", CellRole::Hover}});
    s.latency_ns = 100'000'000;  // 100 ms: 4 frames behind the anchor
    s.play_from(48'000);
    int exact = 0, within = 0, steps = 0;
    for (int i = 0; i < 60; ++i) {
        s.advance(20ms);
        const int64_t pos = s.position();
        // Both clips show frame floor(pos / 1920) or choose_frame's (same grid here).
        const int64_t want = pos / 1920;
        s.settle([&] { return s.shown(0) == want && s.shown(1) >= want - 1; }, 200);
        ++steps;
        EXPECT_EQ(s.shown(0), want) << "step " << i << " at " << pos;
        if (s.shown(0) == want) ++exact;
        if (std::llabs(s.shown(0) - want) <= 1 && std::llabs(s.shown(1) - want) <= 1) ++within;
    }
    EXPECT_EQ(exact, steps);
    EXPECT_EQ(within, steps);
    EXPECT_GT(s.stats->frames_presented(), 0u);
}

TEST(WallSim, PreRollsTheNextCutSevenSecondsAheadNotNine) {
    struct Case {
        int64_t start_ahead;
        std::optional<std::chrono::nanoseconds> cost;
        bool upcoming;
    };
    const Case cases[] = {
        {7 * 48'000, std::nullopt, true}, {9 * 48'000, std::nullopt, false}, {7 * 48'000, 3250ms, true},
        {7 * 48'000, 500ms, false},       {-23'999, std::nullopt, true},     {-24'000, std::nullopt, false},
    };
    for (const auto& c : cases) {
        Sim s({{"p", "A", CellRole::Program}});
        if (c.cost) s.costs["B"] = *c.cost;
        const int64_t pos = 48'000;
        s.program({{"A", 0, pos + c.start_ahead}, {"B", pos + c.start_ahead, 9'000'000}});
        s.locate(pos);
        s.round();
        const bool listed = s.loop->upcoming() == std::vector<Upcoming>{{"B", pos + c.start_ahead}};
        EXPECT_EQ(listed, c.upcoming) << c.start_ahead;
        if (!c.upcoming) continue;
        // The standby cell's program-only feeder pre-rolls to the cut (paused: lead 0), and the
        // standby cell is never drawn.
        ASSERT_EQ(s.loop->cells().size(), 2u);
        EXPECT_EQ(s.loop->cells()[1].id, "p:ahead:B");
        // Paused: the pre-roll target is the position held to the span: its start, or the position
        // when the span has begun.
        const int64_t cut_frame = std::max<int64_t>(pos + c.start_ahead, pos) / 1920;
        EXPECT_TRUE(s.settle([&] {
            const auto& reg = *s.registry;
            std::shared_lock l(s.registry->mu);
            return reg.feeders.size() == 2 && reg.feeders[1].feeder->ring->oldest_pts() == cut_frame * 1920;
        })) << c.start_ahead;
    }
}

TEST(WallSim, StandbyBudgetCountsExplicitStandbyCells) {
    for (const auto& [standbys, expected] : std::vector<std::pair<int, size_t>>{{1, 2}, {3, 0}}) {
        std::vector<sim::Cell> cells = {{"p", "A", CellRole::Program}};
        for (int i = 0; i < standbys; ++i) cells.push_back({"s" + std::to_string(i), "S" + std::to_string(i), CellRole::Standby});
        Sim s(cells);
        s.program({{"A", 0, 96'000}, {"B", 96'000, 144'000}, {"C", 144'000, 192'000}, {"D", 192'000, 240'000}});
        s.locate(48'000);
        s.round();
        EXPECT_EQ(s.loop->upcoming().size(), expected) << standbys;
    }
}

TEST(WallSim, FaultedEngineFreezesAndAResizeRepaints) {
    Sim s({{"a", "A", CellRole::OnAir}});
    s.locate(37 * 1920);
    ASSERT_TRUE(s.settle([&] { return s.shown(0) == 37; }));
    s.faulted = true;
    s.play_from(100 * 1920);
    const uint64_t count = s.presented_count();
    for (int i = 0; i < 20; ++i) s.round();
    EXPECT_EQ(s.shown(0), 37);
    EXPECT_EQ(s.presented_count(), count);
    // Moving the wall repaints the same picture at its new place.
    s.set_cells({{"a", "A", CellRole::OnAir, {32, 0, 32, 32}}});
    s.round();
    EXPECT_EQ(s.presented_count(), count + 1);
    EXPECT_EQ(s.shown(0), 37);
    // A repaint without a drawable counts a dropped frame and is tried again next round.
    s.layer->set_size(0, 0);
    s.set_cells({{"a", "A", CellRole::OnAir, {0, 0, 32, 32}}});
    s.round();
    EXPECT_EQ(s.stats->frames_dropped.load(), 1u);
    s.layer->set_size(Sim::kWidth, Sim::kHeight);
    s.round();
    EXPECT_EQ(s.presented_count(), count + 2);
    s.round();
    EXPECT_EQ(s.presented_count(), count + 2);  // nothing changed since
}

TEST(WallSim, AFailedPaintRollsBackAndCounts) {
    Sim s({{"a", "A", CellRole::OnAir}});
    s.locate(37 * 1920);
    ASSERT_TRUE(s.settle([&] { return s.shown(0) == 37; }));
    s.layer->set_size(0, 0);  // no drawable
    s.locate(50 * 1920);
    const uint64_t dropped = s.stats->frames_dropped.load();
    for (int i = 0; i < 1000 && s.stats->frames_dropped.load() == dropped; ++i) s.round(), std::this_thread::sleep_for(2ms);
    EXPECT_GT(s.stats->frames_dropped.load(), dropped);
    EXPECT_EQ(s.loop->cells()[0].shown_pts, 37 * 1920);
    s.layer->set_size(Sim::kWidth, Sim::kHeight);
    EXPECT_TRUE(s.settle([&] { return s.shown(0) == 50; }));
}

TEST(WallSim, PublishesOncePer250MsAndGestureLatency) {
    Sim s({{"a", "A", CellRole::OnAir}});
    stats::GESTURE_ROLE = 0;
    s.locate(10 * 1920);
    s.round();
    EXPECT_TRUE(s.stats->cells().empty());  // not 250 ms yet
    s.clock.advance(250ms);
    s.round();
    ASSERT_EQ(s.stats->cells().size(), 1u);
    s.stats->publish_cells({}, 0, 0);
    s.round();
    EXPECT_TRUE(s.stats->cells().empty());
    s.clock.advance(250ms);
    s.round();
    EXPECT_EQ(s.stats->cells().size(), 1u);

    // A gesture 40 ms before the next new frame is recorded on air; one older than 2 s is not.
    ASSERT_TRUE(s.settle([&] { return s.shown(0) == 10; }));
    stats::GESTURE_TICKS = s.host - 40'000'000;
    s.locate(20 * 1920);
    ASSERT_TRUE(s.settle([&] { return s.shown(0) == 20; }));
    EXPECT_EQ(stats::GESTURE_TICKS.load(), 0u);
    const auto w = s.stats->snapshot(*s.layout_store->load(), 1, false, 1);
    EXPECT_EQ(w.late_ns_p95_on_air, 40'000'000u);
    const uint64_t presented = s.stats->frames_presented();
    stats::GESTURE_TICKS = s.host - 2'000'000'001;
    s.locate(30 * 1920);
    ASSERT_TRUE(s.settle([&] { return s.shown(0) == 30; }));
    EXPECT_EQ(stats::GESTURE_TICKS.load(), 0u);
    EXPECT_GT(s.stats->frames_presented(), presented);
    EXPECT_EQ(s.stats->snapshot(*s.layout_store->load(), 1, false, 1).late_ns_p95_on_air, 40'000'000u);
}

TEST(WallSync, ReuseRetargetShareAndThreadFailure) {
    Sim s({{"a", "A", CellRole::OnAir}, {"p", "A", CellRole::Program}, {"x", "X", CellRole::Idle}});
    s.locate(10 * 1920);
    s.round();
    // A on air and in the program: one wall feeder serves both; X has no lane: no feeder.
    ASSERT_EQ(s.registry->feeders.size(), 1u);
    EXPECT_EQ(s.loop->cells()[0].device, s.loop->cells()[1].device);
    EXPECT_FALSE(s.loop->cells()[2].device.has_value());
    ASSERT_TRUE(s.settle([&] { return s.shown(0) == 10; }));

    // Only a rectangle changes: same feeder, the picture stays.
    CellFeeder* before = s.registry->feeders[0].feeder.get();
    s.set_cells({{"a", "A", CellRole::OnAir, {0, 0, 16, 16}}, {"p", "A", CellRole::Program}, {"x", "X", CellRole::Idle}});
    s.round();
    EXPECT_EQ(s.registry->feeders[0].feeder.get(), before);
    EXPECT_EQ(s.loop->cells()[0].shown_pts, 10 * 1920);

    // A program-only feeder cut from A to B keeps its thread: new key and epoch, opening.
    s.set_cells({{"p", "A", CellRole::Program}});
    s.round();
    ASSERT_EQ(s.registry->feeders.size(), 1u);
    CellFeeder* program = s.registry->feeders[0].feeder.get();
    EXPECT_TRUE(s.registry->feeders[0].key.program);
    ASSERT_TRUE(s.settle([&] { return s.shown(0) == 10; }));
    uint64_t serial;
    {
        std::lock_guard l(program->ctl->mu);
        serial = program->ctl->value.serial;
    }
    s.set_cells({{"p", "B", CellRole::Program}});
    s.round();
    ASSERT_EQ(s.registry->feeders.size(), 1u);
    EXPECT_EQ(s.registry->feeders[0].feeder.get(), program);
    EXPECT_EQ(s.registry->feeders[0].key.device_id, "B");
    {
        std::lock_guard l(program->ctl->mu);
        EXPECT_EQ(program->ctl->value.serial, serial + 1);
        EXPECT_EQ(program->ctl->value.lane->device_id, "B");
    }
    EXPECT_TRUE(s.settle([&] { return s.shown(0) == 10 && s.loop->cells()[0].origin == "B"; }));

    // No cells: every feeder retired. A feeder whose thread cannot start is failed, "system".
    s.set_cells({});
    s.round();
    EXPECT_TRUE(s.registry->feeders.empty());
    engine::threads::fail_next_starts(1, EAGAIN);
    s.set_cells({{"a", "A", CellRole::OnAir}});
    s.round();
    ASSERT_EQ(s.registry->feeders.size(), 1u);
    const auto [state, text] = s.registry->feeders[0].feeder->state();
    EXPECT_EQ(state, FeederState::Failed);
    EXPECT_EQ(text.rfind("thread non avviato: ", 0), 0u);
    EXPECT_STREQ(s.registry->feeders[0].feeder->reason(), "system");
    s.clock.advance(250ms);
    s.round();
    ASSERT_EQ(s.stats->cells().size(), 1u);
    EXPECT_STREQ(s.stats->cells()[0].state, "failed");
    // After the eighth failed round the thread marks every cell failed by the system.
    s.loop->publish_failed();
    EXPECT_STREQ(s.stats->cells()[0].reason, "system");
}

TEST(WallSim, ALateEngineIsLookedUpEveryRound) {
    Sim s({{"a", "A", CellRole::OnAir}});
    s.missing_engine = 3;
    s.lookups = 0;
    s.restart_loop();  // lookup 1, at creation
    s.locate(37 * 1920);
    for (int i = 2; i <= 3; ++i) {
        EXPECT_EQ(s.round().kind, 0);
        EXPECT_EQ(s.lookups, i);
    }
    EXPECT_EQ(s.round().kind, 0);  // found now; its anchor is read from the next round on
    EXPECT_EQ(s.lookups, 4);
    EXPECT_EQ(s.round().kind, 1);
    EXPECT_EQ(s.lookups, 4);
    EXPECT_TRUE(s.settle([&] { return s.shown(0) == 37; }));
}

TEST(WallSim, StallsTurnOverBudgetOnForTwoSecondsAndSetPriorities) {
    Sim s({{"a", "A", CellRole::OnAir}, {"b", "B", CellRole::Idle}});
    auto demand = [&](size_t i) {
        std::lock_guard l(s.registry->feeders[i].feeder->ctl->mu);
        return s.registry->feeders[i].feeder->ctl->value.demand;
    };
    s.play_from(0);
    ASSERT_TRUE(s.settle([&] { return s.shown(0) == 0 && s.shown(1) == 0; }));
    EXPECT_EQ(demand(0), 0);  // on air
    EXPECT_EQ(demand(1), 1);  // idle, within budget
    // A jump to frame 60, where the decoders hold: A's full ring is behind, so it seeks; with
    // its ring empty 250 ms after the request, 8 stalled rounds turn the flag on.
    s.stall->store(50);
    s.clock.advance(300ms);
    s.play_from(60 * 1920);
    int rounds = 0;
    while (!s.stats->over_budget.load() && rounds < 400) {
        s.advance(10ms);
        s.round();
        ++rounds;
        std::this_thread::sleep_for(1ms);  // the feeders run in real time
    }
    ASSERT_TRUE(s.stats->over_budget.load());
    s.round();  // priorities follow the flag from the next round
    EXPECT_EQ(demand(1), 2);  // idle cells drop to the lowest priority
    const auto held = s.loop->cells()[1].shown_pts;
    // Decoding resumes: idle cells hold their picture while the flag stays on, 2 s from the
    // last stalled round, then follow the clock again.
    s.stall->store(sim::kFrames);
    s.settle([&] { return s.shown(0) == s.position() / 1920; });
    EXPECT_TRUE(s.stats->over_budget.load());
    EXPECT_EQ(s.loop->cells()[1].shown_pts, held);
    for (int i = 0; i < 210 && s.stats->over_budget.load(); ++i) {
        s.advance(10ms);
        s.round();
        std::this_thread::sleep_for(500us);
    }
    EXPECT_FALSE(s.stats->over_budget.load());
    EXPECT_TRUE(s.settle([&] { return s.shown(1) >= s.position() / 1920 - 1; }));
    EXPECT_EQ(demand(1), 1);
}

TEST(WallSim, PlaybackSettingsReachTheFeeders) {
    Sim s({{"a", "A", CellRole::OnAir}});
    s.locate(0);
    s.round();
    playback::set(4, false);
    s.round();
    std::lock_guard l(s.registry->feeders[0].feeder->ctl->mu);
    const FeederCtl& c = s.registry->feeders[0].feeder->ctl->value;
    EXPECT_EQ(c.spec.resolution_denom, 4u);
    EXPECT_EQ(c.spec.width, 0u);
    EXPECT_TRUE(c.spec.metal_compatible);
    EXPECT_FALSE(c.prefer_proxy);
}

TEST(WallSim, ProgramCellsGetTheDefaultAskUnlessBypassed) {
    Sim s({{"p", "A", CellRole::Program}, {"a", "B", CellRole::OnAir}});
    s.locate(37 * 1920);
    ASSERT_TRUE(s.settle([&] { return s.shown(0) == 37 && s.shown(1) == 37; }));
    const auto* ask = std::get_if<compositor::AskMapping>(&s.loop->cells()[0].mapping);
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->ask, reframe::ReframeAsk{});
    EXPECT_TRUE(std::holds_alternative<compositor::NoMapping>(s.loop->cells()[1].mapping));  // no wall ask for B
    // Bypassing the table repaints the program cell without a mapping.
    const uint64_t count = s.presented_count();
    reframe::ReframeTable t;
    t.bypass = true;
    reframe::set_table(t);
    s.round();
    EXPECT_EQ(s.presented_count(), count + 1);
    EXPECT_TRUE(std::holds_alternative<compositor::NoMapping>(s.loop->cells()[0].mapping));
}

TEST(WallSim, APausedProgramCellPreviewsTheNearestFrameWhileSeeking) {
    // The program cell settles at frame 37 with three frames in its ring.
    Sim s({{"p", "A", CellRole::Program}});
    s.locate(37 * 1920);
    auto ring_full = [&] {
        std::shared_lock l(s.registry->mu);
        return s.registry->feeders[0].feeder->ring->len() == 3;
    };
    ASSERT_TRUE(s.settle([&] { return s.shown(0) == 37 && ring_full(); }));
    // A locate to 50: before the feeder has served the new request, the paused program cell
    // shows the nearest frame it holds (39), then the exact one.
    s.locate(50 * 1920);
    s.round();
    EXPECT_EQ(s.shown(0), 39);
    EXPECT_TRUE(s.settle([&] { return s.shown(0) == 50; }));
}

TEST(WallSim, UpcomingCamerasChooseTheirSourceLikeTheFeeders) {
    Sim s({{"p", "A", CellRole::Program}});
    // Lanes whose clips have only a proxy, neither file, or an original and a proxy.
    timeline::VideoTimeline t;
    t.generation = "sources";
    auto lane = [&](const std::string& cam, std::optional<std::string> source, std::optional<std::string> proxy) {
        timeline::VideoClip c;
        c.clip_name = cam;
        c.source = std::move(source);
        c.proxy_path = std::move(proxy);
        c.fps = 25;
        c.length_samples = 4'800'000;
        std::vector<timeline::VideoClip> clips{c};
        t.lanes.emplace_back(cam, timeline::video_lane_key(clips), std::move(clips));
    };
    lane("A", "/a.mov", std::nullopt);
    lane("P", std::nullopt, "/p.proxy.mov");
    lane("N", std::nullopt, std::nullopt);
    lane("O", "/o.mov", "/o.proxy.mov");
    timeline::set_timeline(std::move(t));
    s.locate(0);
    s.round();  // the loop takes the new timeline
    const std::vector<timeline::ProgramZoom> spans = {
        {"A", 0, 48'000, 1, 1, 25}, {"P", 48'000, 96'000, 1, 1, 25}, {"N", 96'000, 144'000, 1, 1, 25},
        {"O", 144'000, 192'000, 1, 1, 25}, {"A", 192'000, 240'000, 1, 1, 25}};
    std::vector<Upcoming> out;
    s.record_cost_asks = true;
    for (const bool prefer_proxy : {false, true}) {
        s.cost_asks.clear();
        s.loop->upcoming_standbys(spans, 0, "A", {"A"}, 3, prefer_proxy, out);
        EXPECT_EQ(out, (std::vector<Upcoming>{{"P", 48'000}, {"O", 144'000}}));
        EXPECT_EQ(s.cost_asks, (std::vector<std::pair<std::string, bool>>{{"P", true}, {"O", prefer_proxy}}));
    }
    s.loop->upcoming_standbys(spans, 0, "A", {"A"}, 1, false, out);
    EXPECT_EQ(out, (std::vector<Upcoming>{{"P", 48'000}}));
    s.loop->upcoming_standbys(spans, 0, "A", {"A", "P"}, 3, false, out);
    EXPECT_EQ(out, (std::vector<Upcoming>{{"O", 144'000}}));
}

TEST(WallSim, LutForACell) {
    lut::CameraLuts luts;
    luts.cameras["A"] = {{"main-a", 0}, lut::LutKey{"look-a", 1}};
    luts.cameras["B"] = {{"main-b", 0}, std::nullopt};
    struct Case {
        const char* camera;
        bool look_only, bypass;
        const char* key;
    };
    const Case cases[] = {{"A", false, false, "main-a"}, {"A", true, false, "look-a"}, {"B", true, false, "main-b"},
                          {"C", false, false, nullptr},  {"A", true, true, nullptr}};
    for (const auto& c : cases) {
        const lut::LutKey* k = lut_for(c.camera, c.look_only, luts, c.bypass);
        EXPECT_EQ(k ? k->hash : std::string("none"), c.key ? c.key : "none") << c.camera;
    }
    EXPECT_EQ(lut_for("A", false, lut::CameraLuts{}, false), nullptr);
}

// The navigator of the installation: drawn over the program cell once its frame matches the
// binding, announced once through the paint's completion, and dropped when the wall picks up
// another timeline (which the loop hands to the attachment).
TEST(WallSim, AnAttachedNavigatorIsDrawnAnnouncedAndFollowsTheTimeline) {
    Sim s({{"p", "A", CellRole::Program}});
    auto rt = std::make_shared<navigator::Runtime>();
    rt->wake = [] {};
    const auto attached = timeline::timeline();
    auto att = std::get<navigator::Attachment>(navigator::prepare_attach(rt, "main", attached));
    ASSERT_TRUE(navigator::finish_attach(att));
    s.loop->set_navigator(att);

    std::mutex m;
    std::vector<navigator::NavigatorEvent> events;
    auto sink = std::make_shared<const std::function<std::optional<std::string>(const navigator::NavigatorEvent&)>>(
        [&](const navigator::NavigatorEvent& e) -> std::optional<std::string> {
            std::lock_guard lock(m);
            events.push_back(e);
            return std::nullopt;
        });
    const auto count = [&] {
        std::lock_guard lock(m);
        return events.size();
    };
    auto acquired = rt->dispatch("main", navigator::Acquire{1}, sink);
    const std::string lease = std::get<navigator::AcquireReply>(std::get<navigator::Reply>(acquired)).lease;
    navigator::Bind b;
    b.head = {1, lease, 1, 4};
    b.expected_generation = "sim-1";
    b.device_id = "A";
    b.segment = {"A", 0, sim::kFrames * 1920, 0};
    b.at_sample = 37 * 1920;
    b.visual.polygon = {{{0.25, 0.25}, {0.75, 0.25}, {0.75, 0.75}, {0.25, 0.75}}};
    b.visual.rect_css = {4, 8, 8, 8};  // inside the program picture's 16:9 box
    b.visual.alpha = 1;
    auto bound = rt->dispatch("main", b, nullptr);
    ASSERT_TRUE(std::get<navigator::MutationReply>(std::get<navigator::Reply>(bound)).bound);

    const auto corner = [&] {
        const auto p = s.layer->last_presented();
        const uint8_t* px = p->image->pixels.data() + (size_t{8} * p->image->width + 4) * 4;
        return std::array<uint8_t, 4>{px[0], px[1], px[2], px[3]};
    };
    s.locate(37 * 1920 + 100);
    ASSERT_TRUE(s.settle([&] { return s.shown(0) == 37 && count() == 1; }))
        << s.shown(0) << ", events " << count() << ", overlay chosen " << bool(s.loop->navigator_paint());
    {
        std::lock_guard lock(m);
        EXPECT_EQ(navigator::to_json(events[0]),
                  R"({"schema_version":1,"type":"navigator.available","lease":"1","context_id":1,"receipt":"1","bind_revision":4,"event_seq":1,"generation":"sim-1","rendered_revision":4,"available":true,"precision":"canonical_frame","reason":null})");
    }
    ASSERT_TRUE(s.loop->navigator_paint());
    EXPECT_EQ(s.loop->navigator_paint()->cell, 0u);
    const auto with_overlay = corner();
    for (int i = 0; i < 20; ++i) s.round();
    EXPECT_EQ(count(), 1u);  // later paints of the same binding announce nothing

    // Another timeline: adopted by the attachment (leases kept), the binding dropped with one
    // "timeline_changed" event, and the wall repainted without the overlay.
    timeline::VideoTimeline next = *attached;
    next.generation = "sim-2";
    timeline::set_timeline(std::move(next));
    ASSERT_TRUE(s.settle([&] { return !s.loop->navigator_paint() && count() == 2; }));
    {
        std::lock_guard lock(m);
        EXPECT_STREQ(events[1].type, "navigator.invalidated");
        EXPECT_EQ(events[1].reason, "timeline_changed");
        EXPECT_EQ(events[1].event_seq, 2u);
    }
    EXPECT_EQ(rt->inspect([](navigator::Runtime::State& st) { return st.timeline; }), timeline::timeline());
    EXPECT_FALSE(att.snapshot());
    EXPECT_NE(corner(), with_overlay);
    EXPECT_EQ(s.shown(0), 37);
    // The lease still serves a bind on the new generation.
    b.head.revision = 5;
    b.expected_generation = "sim-2";
    auto rebound = rt->dispatch("main", b, nullptr);
    EXPECT_TRUE(std::get<navigator::MutationReply>(std::get<navigator::Reply>(rebound)).bound);
}

TEST(WallSim, QuarterTurnsOfTheDisplayTransform) {
    const std::pair<Transform, uint16_t> cases[] = {
        {{1, 0, 0, 1, 0, 0}, 0},    {{-1, 0, 0, -1, 0, 0}, 180}, {{0, -1, 1, 0, 0, 0}, 90},
        {{0, 1, -1, 0, 0, 0}, 270}, {{0, 1, 1, 0, 0, 0}, 0},     {{0.7, 0.7, -0.7, 0.7, 0, 0}, 0},
    };
    for (const auto& [t, deg] : cases) EXPECT_EQ(quarter_turns(t), deg);
}

}  // namespace
}  // namespace video::render_loop
