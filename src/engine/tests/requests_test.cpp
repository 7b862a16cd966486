/*
 * Checks how requests and wakes change a Health record, using a manual clock so that times are
 * exact. One test drives a single Health and Waker through a fixed sequence, so its later counts
 * depend on the earlier steps; the other builds a fresh Health for each table row.
 */
#include <gtest/gtest.h>

#include "engine/host/requests.h"

using namespace engine;
using namespace engine::host;
using namespace std::chrono_literals;

TEST(Requests, FirstTimeAndReasonWinUntilServed) {
    clock::ManualClock c;
    Health h(c);
    Waker w;
    record_request(h, w, kDefaultDevice);  // no waker yet: recorded all the same
    EXPECT_EQ(h.pending_since_ns.load(), 1u);  // at least 1
    int calls = 0;
    EXPECT_TRUE(w.set([&] { ++calls; }));
    EXPECT_FALSE(w.set([] {}));  // the first waker stays
    c.advance(5ms);
    record_request(h, w, kConfigurationChange);
    EXPECT_EQ(h.pending_since_ns.load(), 1u);
    EXPECT_EQ(h.pending_reason.load(), kDefaultDevice);
    EXPECT_EQ(h.request_epoch.load(), 2u);
    EXPECT_EQ(h.state.load(), kReconfiguring);
    EXPECT_EQ(calls, 1);
    h.state = kFaulted;
    record_request(h, w, kWake);
    EXPECT_EQ(h.state.load(), kFaulted);  // sticky
    buffer_changed(h, w);
    EXPECT_TRUE(h.latency_dirty.load());
    EXPECT_EQ(h.request_epoch.load(), 3u);  // no request for a buffer change
    // The second request, the wake request and the buffer change make three; the first request
    // came before the waker was set.
    EXPECT_EQ(calls, 3);
    EXPECT_STREQ(reason_name(kWake), "wake");
}

TEST(Requests, WakeRule) {
    struct Case {
        bool asleep;
        uint64_t last_anchor_ago_ns;  // 0: never
        bool raises;
    };
    // Being asleep raises the epoch even with an anchor 1 ns old. Awake, the limit is exclusive:
    // an age of exactly 100 ms does not raise it, one nanosecond more does.
    const Case cases[] = {
        {true, 1, true}, {false, 0, true}, {false, 100'000'000, false}, {false, 100'000'001, true}, {false, 1, false},
    };
    for (const auto& k : cases) {
        clock::ManualClock c;
        Health h(c);
        // Moves time past the largest age in the table, so the unsigned subtraction below cannot
        // wrap or give 0.
        c.advance(10s);
        if (k.last_anchor_ago_ns) h.last_anchor_ns = h.now_ns() - k.last_anchor_ago_ns;
        h.asleep = k.asleep;
        wake_rule(h);
        EXPECT_EQ(h.timing_epoch.load(), k.raises ? 1u : 0u) << k.asleep << " " << k.last_anchor_ago_ns;
        EXPECT_FALSE(h.asleep.load());
    }
}
