/*
 * Sends the engine's commands over a command bus and compares the replies, as JSON or error text,
 * together with what they leave in the host context, the null audio system and the subscribed
 * channel. Commands hop to the main loop, so call() pumps that loop on the test thread until the
 * reply is there. Time moves by hand: the output renders when pulled and the publisher ticks with
 * the manual clock. The video counters are process-wide, so they are reset or compared by
 * difference.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "engine/host/commands.h"
#include "engine/json/writer.h"
#include "engine/output/null_output.h"
#include "video/stats.h"
#include "video/timeline.h"
#include "video/wake.h"

using namespace engine;
using namespace engine::host;
using native_host::Reply;

namespace {

// The order of the members matters: ctx is built from audio, loop and clock, and the bus holds
// commands registered on ctx and state, so those come first and are destroyed after it. The host
// clock's function returns 5'000 at each call, so stamps and probes below can be compared exactly.
struct Fixture {
    output::NullAudioSystem audio{output::Pacing::Manual};
    native_host::MainLoop loop;
    clock::ManualClock clock;
    HostContext ctx{audio, loop, clock, HostClock{[] { return uint64_t{5'000}; }, 1, 1}};
    EngineState state;
    native_host::ManagedState states;
    native_host::AsyncRuntime runtime;
    native_host::CommandBus bus{runtime};
    std::shared_ptr<native_host::CollectingChannel> channel = std::make_shared<native_host::CollectingChannel>();

    Fixture() { register_engine_commands(bus, ctx, state); }

    // Invokes and pumps the main loop until the reply arrives (commands hop to it).
    Reply call(std::string_view name, std::string args = "{}") {
        // The channel travels under the name "ch", which the tests pass to engine_subscribe.
        // Waiting on the future without running the loop would hang, since the command needs this
        // thread.
        auto f = bus.invoke(name, std::move(args), {&states, {{"ch", channel}}});
        while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) loop.run_until_idle();
        return f.get();
    }
};

const Reply kNoEngine = Reply::error("audio engine not running");

}  // namespace

// The order counts: engine_available, which would start an engine, is asked only after the
// shutdown, so the checks before it see a context without one.
TEST(EngineCommands, WithoutAnEngine) {
    Fixture f;
    const std::pair<const char*, const char*> needing[] = {
        {"engine_play", "{}"},
        {"engine_pause", "{}"},
        {"engine_seek", R"({"samples": 10})"},
        {"engine_scrub", R"({"samples": 10})"},
        {"engine_locate", R"({"samples": 10})"},
        {"engine_stop_at", R"({"samples": null})"},
        {"engine_set_meter_focus", R"({"lane_id": 4294967295})"},
        {"engine_stats", "{}"},
        {"engine_load_timeline", R"({"json": "{}"})"},
    };
    for (const auto& [name, args] : needing) EXPECT_EQ(f.call(name, args), kNoEngine) << name;
    // Gestures stamp and wake even then; pause does not.
    video::stats::FOCUS_ROLE = 2;
    // The loop above already sent gestures, so the role goes back to 0. A stamp copies FOCUS_ROLE,
    // so a 2 read here later can only come from the play below.
    video::stats::GESTURE_ROLE = 0;
    const uint64_t woken = video::render_loop::wake_count();
    EXPECT_EQ(f.call("engine_pause"), kNoEngine);
    EXPECT_EQ(video::stats::GESTURE_ROLE.load(), 0);
    EXPECT_EQ(f.call("engine_play"), kNoEngine);
    EXPECT_EQ(video::stats::GESTURE_ROLE.load(), 2);
    EXPECT_EQ(video::stats::GESTURE_TICKS.load(), 5'000u);
    EXPECT_EQ(video::render_loop::wake_count(), woken + 1);
    // A refused argument comes before the stamp.
    EXPECT_EQ(f.call("engine_seek", R"({"samples": 1.5})"),
              Reply::error("invalid args `samples` for command `engine_seek`: invalid type: floating point `1.5`, expected i64"));
    EXPECT_EQ(video::render_loop::wake_count(), woken + 1);

    // The ones that need no engine. The low-latency flag waits for the next start.
    EXPECT_EQ(f.call("engine_set_low_latency", R"({"enabled": 1})"),
              Reply::error("invalid args `enabled` for command `engine_set_low_latency`: invalid type: integer `1`, "
                           "expected a boolean"));
    EXPECT_FALSE(f.ctx.low_latency.load());
    EXPECT_EQ(f.call("engine_set_low_latency", R"({"enabled": true})"), Reply::null());
    EXPECT_TRUE(f.ctx.low_latency.load());
    f.ctx.low_latency = false;
    // Without an engine the rate and buffer size come from the default device, 48000 and 512. Once
    // that device is taken away below, both read 0.
    EXPECT_EQ(f.call("engine_state"),
              Reply::json(R"({"transport":"stopped","pos_samples":0,"generation":"","lanes":[],"latency_ns":0,)"
                          R"("device_sr":48000,"buffer_frames":512,"health":"ok","health_detail":"ok"})"));
    f.ctx.health.state = 7;  // above 3 reads as ok
    f.audio.set_default_device(std::nullopt);
    EXPECT_EQ(f.call("engine_state"),
              Reply::json(R"({"transport":"stopped","pos_samples":0,"generation":"","lanes":[],"latency_ns":0,)"
                          R"("device_sr":0,"buffer_frames":0,"health":"ok","health_detail":"ok"})"));
    // seq starts at 1 and grows by one with each probe, while host_ns stays at 5000 because the
    // host clock stands still.
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(f.call("engine_clock_probe"), Reply::json("{\"host_ns\":5000,\"seq\":" + std::to_string(i) + "}"));
    // Read just before subscribing, as the step of one is what counts: a new subscriber raises the
    // timing epoch and asks for a resync even with no engine.
    const uint32_t epoch = f.ctx.health.timing_epoch;
    EXPECT_EQ(f.call("engine_subscribe", R"({"channel": "ch"})"), Reply::null());
    EXPECT_EQ(f.ctx.health.timing_epoch.load(), epoch + 1);
    EXPECT_TRUE(f.ctx.health.resync.load());
    EXPECT_TRUE(f.state.send("{}"));
    EXPECT_EQ(f.call("engine_shutdown"), Reply::null());
    EXPECT_FALSE(f.state.send("{}"));  // the channel is gone
    EXPECT_EQ(f.call("engine_available"), Reply::json("false"));  // shut down for good
}

TEST(EngineCommands, RunningEngine) {
    Fixture f;
    EXPECT_EQ(f.call("engine_available"), Reply::json("true"));
    EXPECT_EQ(f.call("engine_available"), Reply::json("true"));
    EXPECT_EQ(f.audio.outputs_made(), 1);
    EXPECT_EQ(f.call("engine_play"), Reply::null());
    EXPECT_EQ(f.call("engine_pause"), Reply::null());
    EXPECT_EQ(f.call("engine_stop_at", R"({"samples": 480000})"), Reply::null());
    EXPECT_EQ(f.call("engine_set_meter_focus", R"({"lane_id": null})"), Reply::null());
    auto stats = f.call("engine_stats");
    ASSERT_TRUE(stats.ok);
    // rfind from position 0 compares only the head of the JSON. The callbacks are 0 because
    // nothing has pulled the manual output.
    EXPECT_EQ(stats.body.rfind("{\"callbacks\":0,\"xrun_total\":0,", 0), 0u) << stats.body;
    auto loaded = f.call("engine_load_timeline", R"({"json": "not json"})");
    EXPECT_FALSE(loaded.ok);
    EXPECT_NE(loaded.body.find("timeline illeggibile"), std::string::npos) << loaded.body;
    auto snap = f.call("engine_state");
    // The latency is one period plus the fixed 3 ms: 512 / 48000 s is 10,666,666 ns, and 3,000,000
    // more gives 13,666,666. The transport stands before the compared part and is not checked.
    EXPECT_NE(snap.body.find(R"("pos_samples":0,"generation":"","lanes":[],"latency_ns":13666666,"device_sr":48000,)"
                             R"("buffer_frames":512,"health":"ok","health_detail":"ok"})"),
              std::string::npos)
        << snap.body;
    EXPECT_EQ(f.call("engine_shutdown"), Reply::null());
    EXPECT_EQ(f.call("engine_play"), Reply::null());  // the stopped engine's handle stays
}

// The video wall's line about a loaded timeline names it by its generation, a text of the
// document: shown as every message shows a text from outside, so that it cannot drive the
// terminal of whoever reads the log.
TEST(EngineCommands, TimelineLineShowsItsGenerationEscaped) {
    Fixture f;
    EXPECT_EQ(f.call("engine_available"), Reply::json("true"));
    video::timeline::set_timeline({});  // no video lane kept from before
    // The plain generation is shown bare. The second holds an escape character and a right-to-left
    // override, so the line quotes it and spells both out.
    const std::pair<const char*, const char*> cases[] = {
        {"run-1", "[video] timeline run-1: 0 lane video\n"},
        {R"(e\u001b[2J\u202e)", "[video] timeline \"e\\u{1b}[2J\\u{202e}\": 0 lane video\n"},
    };
    for (const auto& [generation, line] : cases) {
        std::string args = R"({"json":)";
        json::write_string(args, std::string(R"({"schema_version":1,"generation":")") + generation +
                                     R"(","sample_rate":48000,"lane0_samples":0,"length_samples":48000,"lanes":[],)"
                                     R"("grid":{"state":"ready"}})");
        args += "}";
        testing::internal::CaptureStderr();
        const Reply loaded = f.call("engine_load_timeline", args);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
        EXPECT_TRUE(loaded.ok) << loaded.body;
    }
    EXPECT_EQ(f.call("engine_shutdown"), Reply::null());
}

TEST(EngineCommands, Wire) {
    LaneState l;
    l.lane_id = 4294967295u;
    l.device_id = "bed\"";
    l.avail_samples = INT64_MAX;  // no hole
    l.status = LaneStatus::Io;
    l.io_errno = -5;
    l.xruns = 3;
    std::string out;
    write_lane(out, l);
    EXPECT_EQ(out, R"({"lane_id":4294967295,"device_id":"bed\"","state":"io","avail_samples":9007199254740991,"xruns":3,"error":"-5"})");
    // 2^53 is 9007199254740992, one past the largest integer the wire carries, so it comes out one
    // lower, and the negative side mirrors it. INT64_MAX in the lane above and pos in the report
    // below end at the same limit.
    EXPECT_EQ(safe_integer(int64_t{1} << 53), 9007199254740991);
    EXPECT_EQ(safe_integer(-(int64_t{1} << 53)), -9007199254740991);
    LocateReport r;
    r.position = {PositionKind::Audible, 4, std::nullopt};
    r.pos = int64_t{1} << 53;
    r.starved = {1, 2};
    r.took_ms = 1000;
    r.timed_out = true;
    EXPECT_EQ(locate_report_wire(r),
              R"({"position_kind":"audible","position_epoch":4,"position_floor_samples":null,"pos":9007199254740991,)"
              R"("lanes":0,"ready_lanes":0,"starved":[1,2],"took_ms":1000,"timed_out":true})");
    // Byte 4 is one past the last known value and falls back to ok, as the 7 did in engine_state.
    const std::pair<uint8_t, std::pair<const char*, const char*>> health[] = {
        {0, {"ok", "ok"}}, {1, {"degraded", "reconfiguring"}}, {2, {"degraded", "stale"}},
        {3, {"faulted", "faulted"}}, {4, {"ok", "ok"}}};
    for (const auto& [b, words] : health) {
        EXPECT_STREQ(health_words(b).first, words.first);
        EXPECT_STREQ(health_words(b).second, words.second);
    }
}

TEST(EngineCommands, LowLatencyRebuildsTheOutput) {
    Fixture f;
    EXPECT_EQ(f.call("engine_available"), Reply::json("true"));
    EXPECT_EQ(f.call("engine_set_low_latency", R"({"enabled": false})"), Reply::null());  // unchanged
    EXPECT_EQ(f.audio.outputs_made(), 1);
    // Stays open to the end of the test, across the failed rebuild too, so that what the rebuilds
    // print is swallowed.
    testing::internal::CaptureStdout();
    EXPECT_EQ(f.call("engine_set_low_latency", R"({"enabled": true})"), Reply::null());
    EXPECT_EQ(f.audio.outputs_made(), 2);
    EXPECT_EQ(f.audio.buffer_frame_size(1), 256u);
    EXPECT_EQ(f.call("engine_set_low_latency", R"({"enabled": false})"), Reply::null());
    EXPECT_EQ(f.audio.outputs_made(), 3);
    EXPECT_EQ(f.audio.buffer_frame_size(1), 512u);  // the old output's guard gave it back
    // A rebuild that fails: its text, the flag as it was, the engine faulted.
    f.audio.fail_starts(2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.call("engine_set_low_latency", R"({"enabled": true})"),
              Reply::error("il motore non riparte sul device nuovo dopo 2 tentativi: AVAudioEngine start: null output: "
                           "start refused"));
    testing::internal::GetCapturedStderr();
    // The flag is false again although true was asked, so asking for true once more would count as
    // a change and not as "unchanged".
    EXPECT_FALSE(f.ctx.low_latency.load());
    EXPECT_EQ(f.ctx.health.state.load(), kFaulted);
    // Nothing else moves the manual clock, so the finishers need this step. They run off this
    // thread, which is why sleeping without pumping the loop is enough. The wait has no bound: a
    // count that stayed below 2 would hang the test.
    f.clock.advance(std::chrono::seconds(1));  // the finishers end
    while (f.ctx.health.reconfig_count.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    testing::internal::GetCapturedStdout();
}

TEST(EngineCommands, PublisherRunsWithTheEngine) {
    Fixture f;
    // Subscribing alone starts no publisher, but it must come before the engine's start here, so
    // that the first tick already has a channel to send to.
    EXPECT_EQ(f.call("engine_subscribe", R"({"channel": "ch"})"), Reply::null());
    EXPECT_FALSE(f.state.publisher_running());
    f.clock.advance(std::chrono::milliseconds(1));  // times from the health record's epoch are at least 1 ns
    EXPECT_EQ(f.call("engine_available"), Reply::json("true"));
    ASSERT_TRUE(f.state.publisher_running());
    // One tick per 50 ms of the clock, the first at once.
    auto ticked = [&](uint64_t n) {
        // Waits in real time, for about 10 s at most, and leaves the manual clock alone: the
        // publisher counts its ticks on another thread.
        for (int i = 0; i < 10000 && f.state.publisher_ticks() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return f.state.publisher_ticks() >= n;
    };
    ASSERT_TRUE(ticked(1));
    auto tick = [&] {
        // The target is read before the clock moves. Read afterwards, it could already include the
        // new tick, and the wait would ask for one that never comes.
        const uint64_t n = f.state.publisher_ticks() + 1;
        f.clock.advance(std::chrono::milliseconds(50));
        ASSERT_TRUE(ticked(n));
    };
    auto count = [](const std::vector<std::string>& m, std::string_view type) {
        return std::count_if(m.begin(), m.end(), [&](const std::string& x) { return x.find(type) != std::string::npos; });
    };
    // The first tick: the health and the first meters (no anchor before the output renders).
    auto first = f.channel->take();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], R"({"type":"engine.health","health":"ok","detail":"ok"})");
    EXPECT_EQ(first[1].rfind(R"({"type":"engine.meters","seq":1,"fft_seq":)", 0), 0u) << first[1];
    // 20 ticks of 50 ms make 1 s of the manual clock, which brings one more meters message, with
    // seq 2. The unchanged health is not sent again.
    for (int i = 0; i < 20; ++i) tick();  // idle: one meters message a second
    auto idle = f.channel->take();
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_EQ(idle[0].rfind(R"({"type":"engine.meters","seq":2,"fft_seq":)", 0), 0u) << idle[0];
    // An unknown lane: the engine's error on a following tick.
    EXPECT_EQ(f.call("engine_set_channel",
                     R"({"lane_id": 500, "params": {"enabled": true, "mute": false, "solo": false, "gain_db": 0}})"),
              Reply::null());
    std::vector<std::string> seen;
    // The reply above was null, so the refusal of lane 500 can only show up here. take() empties
    // the channel, so the messages are gathered in `seen` for the count after the loop.
    for (int i = 0; i < 10 && count(seen, "lane-id") == 0; ++i) {
        tick();
        for (auto& m : f.channel->take()) seen.push_back(std::move(m));
    }
    EXPECT_EQ(count(seen, R"({"type":"engine.error","code":"lane-id","message":"nessun canale 500","fatal":false})"), 1);
    // Playing: a meters message every tick, and the anchor once the output renders.
    EXPECT_EQ(f.call("engine_play"), Reply::null());
    // Playing from Stopped starts once the service thread has positioned the lanes.
    const EngineControl control = *require_control(f.ctx);
    for (int i = 0; i < 10000 && control.state() != TransportState::Playing; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(control.state(), TransportState::Playing);
    // One block and one tick, four times over, so four meters messages are due. The number of
    // anchors is left open, with one as the least.
    for (int i = 0; i < 4; ++i) {
        f.audio.last_output()->pull(512, 1000 + i);
        tick();
    }
    auto playing = f.channel->take();
    EXPECT_EQ(count(playing, "engine.meters"), 4);
    EXPECT_GE(count(playing, "engine.anchor"), 1);
    EXPECT_NE(f.ctx.health.last_anchor_ns.load(), 0u);
    // The publisher has ended by the time the reply arrives, so the check below needs no wait.
    EXPECT_EQ(f.call("engine_shutdown"), Reply::null());
    EXPECT_FALSE(f.state.publisher_running());
    EXPECT_TRUE(f.state.stop_publisher_within(std::chrono::milliseconds(200)));  // none left
}
