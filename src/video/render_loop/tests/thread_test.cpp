// The render thread's loop with a scripted round: waits chosen by the outcome, a wake during a
// round, the hidden wall, the failure count and its limit, stop with wake.
#include "video/render_loop/render_loop.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/log.h"
#include "engine/threads.h"
#include "platform/wall_view/headless_layer.h"

namespace video::render_loop {
namespace {

using namespace std::chrono_literals;

std::mutex g_lines_m;
std::vector<std::string> g_lines;

struct Lines {
    engine::LogSink previous;
    Lines() {
        std::lock_guard l(g_lines_m);
        g_lines.clear();
        previous = engine::set_log_sink([](std::string_view s) {
            std::lock_guard l(g_lines_m);
            g_lines.emplace_back(s);
        });
    }
    ~Lines() { engine::set_log_sink(previous); }
    std::vector<std::string> get() {
        std::lock_guard l(g_lines_m);
        return g_lines;
    }
};

struct Waits {
    struct Wait {
        bool woken;  // the counter had moved since it was read
        std::chrono::nanoseconds timeout;
    };
    std::vector<Wait> waits;
    std::vector<std::chrono::nanoseconds> sleeps;
};

struct Harness {
    engine::clock::ManualClock clock;
    ThreadInputs in;
    Environment env;
    Waits w;
    size_t stop_after_waits = 1000;

    Harness() {
        in.layer = std::make_shared<wall_view::HeadlessLayer>(16, 16);
        in.layout_store = std::make_shared<LayoutStore>(std::make_shared<const layout::Layout>());
        in.registry = std::make_shared<FeederRegistry>();
        in.stats = std::make_shared<stats::Stats>();
        in.stop = std::make_shared<std::atomic<bool>>(false);
        env.clock = &clock;
        env.sleep = [this](std::chrono::nanoseconds d) { w.sleeps.push_back(d); };
        env.wait = [this](uint64_t seen, std::chrono::nanoseconds t) {
            w.waits.push_back({wake_count() != seen, t});
            if (w.waits.size() >= stop_after_waits) in.stop->store(true);
        };
    }
    void run(const Turn& turn, const std::function<void()>& give_up = {}) { run_rounds(in, turn, give_up, env); }
};

TEST(RenderThread, WaitsChosenByTheOutcome) {
    Harness h;
    h.stop_after_waits = 5;
    int n = 0;
    h.run([&] {
        ++n;
        Outcome o;
        if (n == 1) {
            wake();  // during the round: the next wait returns at once
            return o;
        }
        if (n == 2) o.playing = true;
        if (n == 3) o.painted = true;  // no wait at all
        if (n == 4) h.clock.advance(1s);  // unchanged for 0.5 s and more: 100 ms
        if (n == 5) o.pending = true;
        return o;
    });
    ASSERT_EQ(h.w.waits.size(), 5u);
    EXPECT_TRUE(h.w.waits[0].woken);
    EXPECT_EQ(h.w.waits[0].timeout, 16ms);
    EXPECT_FALSE(h.w.waits[1].woken);
    EXPECT_EQ(h.w.waits[1].timeout, 16ms);  // playing
    EXPECT_EQ(h.w.waits[2].timeout, 100ms);  // round 4 (round 3 painted and did not wait)
    EXPECT_EQ(h.w.waits[3].timeout, 16ms);   // pending
    EXPECT_EQ(n, 6);
}

TEST(RenderThread, LiveRoundsRestartTheQuietPeriod) {
    Harness h;
    h.stop_after_waits = 3;
    int n = 0;
    h.run([&] {
        ++n;
        h.clock.advance(1s);
        Outcome o;
        o.kind = 1;
        o.position = n == 3 ? 2 : 1;  // a new position, the same again, a new one
        return o;
    });
    // The first live round and a new position reset the last change; the same position keeps it.
    EXPECT_EQ(h.w.waits[0].timeout, 16ms);
    EXPECT_EQ(h.w.waits[1].timeout, 100ms);
    EXPECT_EQ(h.w.waits[2].timeout, 16ms);
}

TEST(RenderThread, HiddenWallRunsNoRound) {
    Harness h;
    h.stop_after_waits = 3;
    h.in.layer->hidden() = true;
    stats::GESTURE_TICKS = 77;
    int n = 0;
    h.run([&] { return ++n, Outcome{}; });
    EXPECT_EQ(n, 0);
    EXPECT_EQ(stats::GESTURE_TICKS.load(), 0u);
    for (const auto& w : h.w.waits) EXPECT_EQ(w.timeout, 250ms);
}

TEST(RenderThread, SevenFailuresThenAGoodRoundResetTheCount) {
    Lines lines;
    Harness h;
    h.stop_after_waits = 2;
    int n = 0;
    h.run([&]() -> Outcome {
        ++n;
        if (n <= 7 || (n >= 9 && n <= 15)) throw std::runtime_error("boom");
        return {};
    });
    EXPECT_EQ(n, 16);
    EXPECT_EQ(h.w.sleeps, std::vector<std::chrono::nanoseconds>(14, 250ms));
    EXPECT_EQ(h.in.stats->frames_dropped.load(), 14u);
    const auto l = lines.get();
    ASSERT_EQ(l.size(), 14u);
    EXPECT_EQ(l[0], "[video] panico nel giro di render (1/8)");
    EXPECT_EQ(l[6], "[video] panico nel giro di render (7/8)");
    EXPECT_EQ(l[7], "[video] panico nel giro di render (1/8)");
}

TEST(RenderThread, TheEighthFailureEndsTheThread) {
    Lines lines;
    Harness h;
    int n = 0, gave_up = 0;
    h.run([&]() -> Outcome { ++n; throw 42; }, [&] { ++gave_up; });
    EXPECT_EQ(n, 8);
    EXPECT_EQ(gave_up, 1);
    EXPECT_EQ(h.w.sleeps.size(), 7u);
    const auto l = lines.get();
    ASSERT_EQ(l.size(), 9u);
    EXPECT_EQ(l[7], "[video] panico nel giro di render (8/8)");
    EXPECT_EQ(l[8], "[video] il giro di render non si riprende: si ferma qui");
}

TEST(RenderThread, StopAndWakeEndTheThread) {
    // The real thread with its real waits: a paused wall with no engine waits 100 ms at a time.
    // Its priority is refused here: logged, and the thread goes on.
    Lines lines;
    engine::threads::refuse_next_priorities(1, EACCES);
    ThreadInputs in;
    auto layer = std::make_shared<wall_view::HeadlessLayer>(16, 16);
    in.layer = layer;
    in.layout_store = std::make_shared<LayoutStore>(std::make_shared<const layout::Layout>());
    in.registry = std::make_shared<FeederRegistry>();
    in.stats = std::make_shared<stats::Stats>();
    in.stop = std::make_shared<std::atomic<bool>>(false);
    Environment env;
    env.host_ticks = [] { return uint64_t{1}; };
    env.sleep = [](std::chrono::nanoseconds) {};
    auto stop = in.stop;
    auto t = spawn(in, env);
    ASSERT_TRUE(t.has_value());
    std::this_thread::sleep_for(30ms);
    stop->store(true);
    wake();
    t->join();
    const auto l = lines.get();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0], "[video] QoS user-interactive rifiutata: " + std::to_string(EACCES));
}

TEST(RenderThread, SpawnFailureIsReported) {
    Lines lines;
    engine::threads::fail_next_starts(1, EAGAIN);
    ThreadInputs in;
    in.stop = std::make_shared<std::atomic<bool>>(false);
    EXPECT_FALSE(spawn(in, Environment{}).has_value());
    ASSERT_EQ(lines.get().size(), 1u);
    EXPECT_EQ(lines.get()[0].rfind("[video] il thread di render non e' nato: ", 0), 0u);
}

}  // namespace
}  // namespace video::render_loop
