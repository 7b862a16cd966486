#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/host/publisher.h"

#include <cmath>

using namespace engine;
using namespace engine::host;
using namespace std::chrono_literals;

TEST(AnchorCadence, Decisions) {
    const uint64_t ms = 1'000'000;
    AnchorView rolling{{PositionKind::Audible, 1, std::nullopt}, 1000 * ms, 1, 1, 1};
    AnchorCadence c;
    EXPECT_FALSE(c.decide(10 * ms, std::nullopt, 0));  // no anchor: nothing
    EXPECT_TRUE(c.decide(10 * ms, rolling, 0));         // the first one
    EXPECT_FALSE(c.decide(20 * ms, rolling, 0));        // same seq
    rolling.seq = 2;
    rolling.host_ns += 50 * ms;
    EXPECT_FALSE(c.decide(10 * ms + 250 * ms - 1, rolling, 0));  // new seq, heartbeat not due
    rolling.seq = 3;
    rolling.host_ns += 50 * ms;
    EXPECT_TRUE(c.decide(10 * ms + 250 * ms, rolling, 0));  // heartbeat at 250 ms
    rolling.seq = 4;
    rolling.host_ns += 100 * ms;  // exactly 100 ms: no jump
    EXPECT_FALSE(c.decide(270 * ms, rolling, 0));
    rolling.seq = 5;
    rolling.host_ns += 100 * ms + 1;  // a jump past 100 ms publishes at any time
    EXPECT_TRUE(c.decide(271 * ms, rolling, 0));
    EXPECT_TRUE(c.decide(272 * ms, rolling, 1));  // a new timing epoch (subscriber)
    rolling.position.position_epoch = 2;            // a seek
    EXPECT_TRUE(c.decide(273 * ms, rolling, 1));
    rolling.rate_epoch = 2;
    EXPECT_TRUE(c.decide(274 * ms, rolling, 1));
    rolling.position.position_floor_samples = 0;  // a floor appears
    EXPECT_TRUE(c.decide(275 * ms, rolling, 1));
    // A standing clock: no heartbeat, however long.
    AnchorView standing = rolling;
    standing.rate = 0;
    standing.seq = 9;
    EXPECT_FALSE(c.decide(5000 * ms, standing, 1));
}

TEST(JoinWithin, EndsInTimeOrIsLetGo) {
    // A thread that ends within the limit is joined: its work is done when the call answers.
    // The limit only bounds a failure; a loaded machine may start the thread late.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(join_within(std::thread([ended] {
                                std::this_thread::sleep_for(50ms);
                                *ended = true;
                            }),
                            60s));
    EXPECT_TRUE(*ended);
    // The flag outlives the test: the let-go thread may still look at it afterwards.
    auto release = std::make_shared<std::atomic<bool>>(false);
    EXPECT_FALSE(join_within(std::thread([release] {
                                 while (!*release) std::this_thread::sleep_for(1ms);
                             }),
                             200ms));
    *release = true;
}

TEST(StaleWatch, HealthWhilePlaying) {
    clock::ManualClock c;
    Health h(c);
    StaleWatch w;
    const uint64_t s = 1'000'000'000;
    // Playing with no anchor ever: stale once more than 1 s has passed since playing began.
    EXPECT_EQ(w.step(h, true, 10 * s), kOk);
    EXPECT_EQ(w.step(h, true, 11 * s), kOk);
    EXPECT_EQ(w.step(h, true, 11 * s + 1), kStale);
    EXPECT_EQ(h.state.load(), kStale);
    // Anchors flow again: ok.
    h.last_anchor_ns = 12 * s;
    EXPECT_EQ(w.step(h, true, 12 * s), kOk);
    EXPECT_EQ(w.step(h, true, 13 * s), kOk);        // exactly 1 s
    EXPECT_EQ(w.step(h, true, 13 * s + 1), kStale);  // just past
    EXPECT_EQ(w.step(h, false, 14 * s), kOk);        // leaving playing clears it
    EXPECT_EQ(h.state.load(), kOk);
    h.state = kReconfiguring;
    EXPECT_EQ(w.step(h, true, 20 * s), kReconfiguring);  // only ok and stale move
    h.state = kFaulted;
    EXPECT_EQ(w.step(h, true, 30 * s), kFaulted);
    EXPECT_EQ(w.step(h, false, 31 * s), kFaulted);
    h.state = 9;  // above 3 reads as ok
    EXPECT_EQ(w.step(h, false, 32 * s), kOk);
}

// The audio output's underflows: stale for 1 s after the tick that sees the engine's count
// grow while playing, also while anchors flow; a count found at the first step, or grown
// while not playing, is no dropout of the playback.
TEST(StaleWatch, OutputUnderflowsWhilePlaying) {
    clock::ManualClock c;
    Health h(c);
    StaleWatch w;
    const uint64_t s = 1'000'000'000;
    struct Step {
        bool playing;
        uint64_t now, underruns;
        uint8_t health;
    } steps[] = {
        {true, 10 * s, 4, kOk},  // the count the publisher starts with
        {true, 10 * s + 50, 4, kOk},
        {true, 10 * s + 100, 6, kStale},  // grown: a dropout
        {true, 11 * s + 100, 6, kStale},  // for 1 s
        {true, 11 * s + 101, 6, kOk},
        {false, 12 * s, 9, kOk},  // grown while paused
        {true, 12 * s + 50, 9, kOk},
        {true, 12 * s + 100, 10, kStale},
        {false, 12 * s + 150, 10, kOk},  // leaving playing clears it
        {true, 12 * s + 200, 10, kOk},
    };
    for (const Step& st : steps) {
        h.last_anchor_ns = st.now;  // anchors flow throughout
        EXPECT_EQ(w.step(h, st.playing, st.now, st.underruns), st.health) << st.now;
        EXPECT_EQ(h.state.load(), st.health);
    }
}

TEST(Publisher, ClockTickOrderPanicAndHealth) {
    Publisher p;
    PositionedAnchor a{{PositionKind::Audible, 3, std::nullopt}, 48000, 7000, 1, 1, true};
    const std::vector<EngineEvent> events{event::Underrun{2, 5}, event::Error{"lane-id", "nessun canale 500", false}};
    ClockTick t;
    t.anchor = a;
    t.anchor_host_ns = 7000;
    t.events = events;
    t.now = 1;
    t.latency_ns = 13'666'666;
    t.faulted = true;
    t.health = kFaulted;
    bool anchor = false;
    const auto first = p.tick_clock(t, &anchor);
    EXPECT_TRUE(anchor);
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first[0], R"({"type":"engine.anchor","position_kind":"audible","position_epoch":3,)"
                        R"("position_floor_samples":null,"pos_samples":48000,"host_ns":7000,"latency_ns":13666666,)"
                        R"("rate":1,"seq":1})");
    EXPECT_EQ(first[1], R"({"type":"engine.error","code":"render-panic","message":"the render thread panicked: )"
                        R"(the engine stays down until the app restarts","fatal":true})");
    EXPECT_EQ(first[2], R"({"type":"engine.health","health":"faulted","detail":"faulted"})");
    EXPECT_EQ(first[3], R"({"type":"engine.underrun","lane_id":2,"count":5})");
    // Nothing new: no anchor, no second panic, no health.
    t.events = {};
    t.now = 2;
    EXPECT_TRUE(p.tick_clock(t, &anchor).empty());
    EXPECT_FALSE(anchor);
    // A new subscriber: the anchor (new timing epoch) and the health again.
    t.resync = true;
    t.timing_epoch = 1;
    const auto again = p.tick_clock(t);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_NE(again[0].find("engine.anchor"), std::string::npos);
    EXPECT_NE(again[1].find("engine.health"), std::string::npos);
}

TEST(Publisher, MetersWhenDue) {
    Publisher p;
    const uint64_t s = 1'000'000'000;
    std::string out;
    std::vector<std::pair<uint32_t, LaneMeter>> lanes{{4294967295u, {0.5f, 0.5f, 0.25f, 0.25f}}};
    LaneMeter master{0.1f, 0.1f, 0.1f, 0.1f};
    EXPECT_TRUE(p.tick_meters(master, lanes, nullptr, 10 * s, false, out));  // the first
    EXPECT_EQ(out.rfind(R"({"type":"engine.meters","seq":1,"fft_seq":0,"lanes":[[4294967295,0.5,0.5,0.25,0.25]],)", 0),
              0u)
        << out;
    EXPECT_FALSE(p.tick_meters(master, lanes, nullptr, 11 * s - 1, false, out));  // unchanged
    EXPECT_TRUE(p.tick_meters(master, lanes, nullptr, 11 * s - 1, true, out));    // forced (playing)
    EXPECT_FALSE(p.tick_meters(master, lanes, nullptr, 12 * s - 2, false, out));
    EXPECT_TRUE(p.tick_meters(master, lanes, nullptr, 12 * s - 1, false, out));  // a second later
    lanes[0].second.peak_left = std::nanf("");
    EXPECT_TRUE(p.tick_meters(master, lanes, nullptr, 12 * s, false, out));  // NaN: always a change
    EXPECT_TRUE(p.tick_meters(master, lanes, nullptr, 12 * s, false, out));
    lanes[0].second.peak_left = 0.5f;
    meter::MeterSnapshot spectra;
    spectra.fft_seq = 9;
    spectra.master_spectrum[0] = 7;
    spectra.focus.emplace(-1, std::array<uint8_t, 64>{});
    EXPECT_TRUE(p.tick_meters(master, lanes, &spectra, 12 * s, false, out));
    EXPECT_EQ(out.rfind(R"({"type":"engine.meters","seq":6,"fft_seq":9,)", 0), 0u) << out;
    EXPECT_NE(out.find(R"("bands":[7,0,)"), std::string::npos);
    EXPECT_NE(out.find(R"("focus":{"lane_id":4294967295,"bands":[0,)"), std::string::npos) << out;
}
