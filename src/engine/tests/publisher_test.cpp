#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/host/publisher.h"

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
    EXPECT_TRUE(join_within(std::thread([] { std::this_thread::sleep_for(50ms); }), 200ms));
    std::atomic<bool> release{false};
    EXPECT_FALSE(join_within(std::thread([&] {
                                 while (!release) std::this_thread::sleep_for(1ms);
                             }),
                             200ms));
    release = true;
    std::this_thread::sleep_for(20ms);  // the background join finishes before `release` goes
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
