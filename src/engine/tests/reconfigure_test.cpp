// Rebuilds of the audio output on the null system and a manual clock: device and configuration
// changes, sleep and wake, buffer-size changes, and the failures that fault the engine.
#include <gtest/gtest.h>

#include <thread>

#include "engine/host/host.h"
#include "engine/output/null_output.h"
#include "held_files.h"
#include "offline.h"
#include "support.h"

using namespace engine;
using namespace engine::host;
using namespace std::chrono_literals;
using engine::output::NullAudioSystem;
using engine::output::NullOutput;

namespace {

// Waits up to 10 s of real time for `cond`.
template <class F>
bool eventually(F cond) {
    for (int i = 0; i < 10000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}

struct Fixture {
    NullAudioSystem audio{output::Pacing::Manual};
    native_host::MainLoop loop;
    clock::ManualClock clock;
    sleep::FakeSleepWatcher sleeper;
    HostContext ctx{audio, loop, clock};

    Fixture() { ctx.sleep_watcher = &sleeper; }

    EngineControl start() {
        EXPECT_TRUE(*ensure_started(ctx));
        return *require_control(ctx);
    }
    NullOutput* out() { return audio.last_output(); }
    // Pulls periods from the current output until the engine's render count moves.
    void pull(int periods = 1) {
        for (int i = 0; i < periods; ++i) ASSERT_TRUE(out()->pull(512, 1000 + i));
    }
    // Waits for the finisher of rebuild number `n`.
    bool finished(uint32_t n) {
        return eventually([&] { return ctx.health.reconfig_count.load() >= n; });
    }
};

}  // namespace

TEST(Reconfigure, DeviceChangeWhilePlayingCollapsesAndResumes) {
    Fixture f;
    auto c = f.start();
    c.play();
    f.pull(4);
    ASSERT_TRUE(eventually([&] { return c.state() == TransportState::Playing; }));
    const int64_t pos = c.position();
    const uint32_t timing = f.ctx.health.timing_epoch.load();

    // The default device changes, then the old output reports a configuration change: one
    // request, the first reason and time, two wake-ups.
    f.clock.advance(20ms);
    f.audio.set_default_device(2);
    f.clock.advance(5ms);
    f.audio.fire_configuration_change();
    EXPECT_EQ(f.ctx.health.pending_reason.load(), kDefaultDevice);
    EXPECT_EQ(f.ctx.health.request_epoch.load(), 2u);
    EXPECT_EQ(f.ctx.health.state.load(), kReconfiguring);
    EXPECT_EQ(f.loop.posted(), 2u);

    testing::internal::CaptureStdout();
    f.loop.run_until_idle();  // one rebuild; the second task finds nothing pending
    EXPECT_EQ(f.audio.outputs_made(), 2);
    EXPECT_EQ(f.out()->device_id(), 2u);
    EXPECT_EQ(f.ctx.health.pending_since_ns.load(), 0u);
    f.clock.advance(30ms);
    // The new output renders: positioned and on air.
    ASSERT_TRUE(eventually([&] {
        f.out()->pull(512, 5000);
        return f.ctx.health.reconfig_count.load() == 1;
    }));
    const std::string line = testing::internal::GetCapturedStdout();
    const auto e = f.ctx.health.last_event();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->reason, kDefaultDevice);
    EXPECT_TRUE(e->was_playing);
    EXPECT_EQ(e->pos_before, pos);
    EXPECT_EQ(e->gap_ms, 35u);  // from the first event to the end of the finisher
    EXPECT_NE(line.find("[engine] riconfigurazione default-device: pos " + std::to_string(pos) + " -> "),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(", buco 35 ms, latenza 13666666 ns, posizionato true, in onda true\n"), std::string::npos)
        << line;
    EXPECT_EQ(f.ctx.health.state.load(), kOk);
    EXPECT_EQ(f.ctx.health.timing_epoch.load(), timing + 1);
    EXPECT_EQ(f.ctx.health.last_gap_ms.load(), 35u);
    EXPECT_TRUE(eventually([&] { return c.state() == TransportState::Playing; }));

    // The observers follow the new default device: its buffer size changes re-read the latency
    // only, with no rebuild.
    testing::internal::CaptureStdout();
    f.audio.set_presentation_latency(2, 0.005);
    f.audio.change_buffer_size(2, 256);
    f.loop.run_until_idle();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[engine] buffer del device cambiato, latenza riletta: 8000000 ns\n");
    EXPECT_EQ(f.audio.outputs_made(), 2);
    EXPECT_EQ(f.ctx.health.latency_ns.load(), 8'000'000u);
    EXPECT_EQ(f.ctx.health.timing_epoch.load(), timing + 2);
}

TEST(Reconfigure, WhileStoppedAndNeverRendering) {
    Fixture f;
    auto c = f.start();
    f.clock.advance(1ms);
    f.audio.fire_configuration_change();
    testing::internal::CaptureStdout();
    f.loop.run_until_idle();
    // A change during the rebuild: the first finisher leaves the state reconfiguring.
    f.audio.fire_configuration_change();
    f.clock.advance(500ms);  // the new output never renders
    ASSERT_TRUE(f.finished(1));
    const std::string out = testing::internal::GetCapturedStdout();
    // (Whether the re-locate reported before the clock jumped is a race: not checked here.)
    EXPECT_EQ(out.rfind("[engine] riconfigurazione configuration-change: pos 0 -> 0, buco 500 ms, latenza 13666666 ns, "
                        "posizionato ",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find(", in onda false\n"), std::string::npos) << out;
    EXPECT_FALSE(f.ctx.health.last_event()->was_playing);
    EXPECT_EQ(f.ctx.health.state.load(), kReconfiguring);
    f.loop.run_until_idle();  // the second rebuild
    EXPECT_EQ(f.audio.outputs_made(), 3);
    f.pull();
    ASSERT_TRUE(f.finished(2));
    EXPECT_EQ(f.ctx.health.state.load(), kOk);
    EXPECT_TRUE(eventually([&] { return c.state() == TransportState::Located; }));
}

// A second rebuild that comes while the first one's re-locate still waits for its lanes (a
// loaded machine, or the two notices of one device switch): the resume the first one asked
// for is not lost, and the engine plays again once the lanes are ready.
TEST(Reconfigure, RebuildWhileTheResumeWaitsKeepsPlaying) {
    Fixture f;
    engine::test::TempDir dir;
    const std::string clip = (dir / "held.pcm").string();
    ASSERT_TRUE(offline::write_pcm(clip, 2, 48000, offline::PcmFormat::F32le, [](uint64_t) { return 0.25f; }));
    engine::test::HeldFiles files;
    EngineConfig config = f.ctx.engine_config();
    config.files = &files;
    Engine e = Engine::create(config);
    const EngineControl c = e.control;
    ASSERT_TRUE(c.load_timeline(offline::timeline_json(
                                    {offline::synthetic_lane("D", "h", {offline::synthetic_clip(clip, 0, 48000, true)})},
                                    48000))
                    .ok());
    auto started = AvfHost::try_start(f.audio, std::make_unique<RenderCore>(std::move(*e.core)), false);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<AvfHost>>(started));
    std::unique_ptr<AvfHost> slot = std::move(std::get<std::unique_ptr<AvfHost>>(started));
    c.play();
    ASSERT_TRUE(eventually([&] { return c.state() == TransportState::Playing; }));

    // The lane's reads wait: the first rebuild's re-locate cannot finish.
    files.set_hold(true);
    auto first = reconfigure_with(f.ctx, c, slot, kDefaultDevice, false, GapClock::from_control(c));
    ASSERT_TRUE(std::holds_alternative<ReconfigFinish>(first));
    EXPECT_TRUE(std::get<ReconfigFinish>(first).was_playing);
    ASSERT_TRUE(files.wait_for_reader(10s));
    auto second = reconfigure_with(f.ctx, c, slot, kConfigurationChange, false, GapClock::from_control(c));
    ASSERT_TRUE(std::holds_alternative<ReconfigFinish>(second));
    const ReconfigFinish& finish = std::get<ReconfigFinish>(second);
    EXPECT_TRUE(finish.was_playing);

    files.set_hold(false);
    ASSERT_TRUE(eventually([&] { return finish.locate->poll().has_value(); }));
    EXPECT_EQ(c.state(), TransportState::Playing);
    slot.reset();
    c.shutdown(5s);
}

TEST(Reconfigure, SleepAndWake) {
    struct Case {
        bool will_sleep;          // a will-sleep notice came first
        uint64_t anchor_ago_ms;   // 0: no anchor ever sent
        uint32_t wake_epochs;     // timing epochs the wake rule adds
    } cases[] = {{true, 1, 1}, {false, 50, 0}, {false, 0, 1}, {false, 101, 1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.anchor_ago_ms);
        Fixture f;
        f.start();
        f.clock.advance(1s);
        if (k.anchor_ago_ms) f.ctx.health.last_anchor_ns = f.ctx.health.now_ns() - k.anchor_ago_ms * 1'000'000;
        const uint32_t before = f.ctx.health.timing_epoch.load();
        if (k.will_sleep) f.sleeper.simulate(true);
        EXPECT_EQ(f.ctx.health.asleep.load(), k.will_sleep);
        f.sleeper.simulate(false);
        EXPECT_FALSE(f.ctx.health.asleep.load());
        EXPECT_EQ(f.ctx.health.timing_epoch.load(), before + k.wake_epochs);
        EXPECT_EQ(f.ctx.health.pending_reason.load(), kWake);
        testing::internal::CaptureStdout();
        f.loop.run_until_idle();
        f.pull();
        ASSERT_TRUE(f.finished(1));
        EXPECT_NE(testing::internal::GetCapturedStdout().find("[engine] riconfigurazione wake: "), std::string::npos);
        EXPECT_EQ(f.ctx.health.timing_epoch.load(), before + k.wake_epochs + 1);
    }
}

TEST(Reconfigure, RefusedWithoutAnEngineOrOffTheMainThread) {
    Fixture f;
    // No engine (and no waker yet): nothing rebuilt, state back to ok, nothing logged.
    record_request(f.ctx.health, f.ctx.waker, kDefaultDevice);
    testing::internal::CaptureStderr();
    EXPECT_EQ(drain_reconfigure(f.ctx), "nessun motore acceso da riconfigurare");
    f.ctx.health.latency_dirty = true;
    EXPECT_EQ(drain_reconfigure(f.ctx), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[engine] latenza non riletta: nessun motore acceso\n");
    EXPECT_EQ(f.ctx.health.state.load(), kOk);
    EXPECT_EQ(f.ctx.health.pending_since_ns.load(), 0u);

    f.start();
    f.ctx.health.state = kReconfiguring;
    std::thread([&] { EXPECT_EQ(reconfigure(f.ctx, 1), "riconfigurazione chiesta fuori dal main thread"); }).join();
    EXPECT_EQ(f.ctx.health.state.load(), kOk);
    EXPECT_EQ(f.audio.outputs_made(), 1);

    // A second install keeps the first waker.
    testing::internal::CaptureStderr();
    install_observers(f.ctx, [] {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[engine] install_observers chiamata due volte: la sveglia del main thread resta quella del primo "
              "giro\n");
    f.audio.fire_configuration_change();
    EXPECT_EQ(f.loop.posted(), 1u);  // the first waker posted
}

TEST(Reconfigure, FailuresFaultTheEngine) {
    {  // the new output fails twice
        Fixture f;
        f.start();
        f.audio.fail_starts(2);
        f.audio.fire_configuration_change();
        testing::internal::CaptureStderr();
        f.loop.run_until_idle();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[engine] avvio 1 fallito (AVAudioEngine start: null output: start refused): si riprova\n"
                  "[engine] riconfigurazione configuration-change fallita: il motore non riparte sul device nuovo "
                  "dopo 2 tentativi: AVAudioEngine start: null output: start refused\n");
        EXPECT_EQ(f.ctx.health.state.load(), kFaulted);
        EXPECT_FALSE(has_host(f.ctx));
        EXPECT_FALSE(*ensure_started(f.ctx));
        record_request(f.ctx.health, f.ctx.waker, kWake);
        EXPECT_EQ(f.ctx.health.state.load(), kFaulted);  // sticky
    }
    {  // one failure: retried at once
        Fixture f;
        f.start();
        f.audio.fail_starts(1);
        f.audio.fire_configuration_change();
        testing::internal::CaptureStderr();
        f.loop.run_until_idle();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[engine] avvio 1 fallito (AVAudioEngine start: null output: start refused): si riprova\n");
        EXPECT_TRUE(has_host(f.ctx));
        testing::internal::CaptureStdout();
        f.pull();
        ASSERT_TRUE(f.finished(1));
        testing::internal::GetCapturedStdout();
    }
    {  // the render never leaves the old core
        Fixture f;
        f.start();
        std::shared_ptr<CoreCell> cell;
        {
            std::lock_guard lock(f.ctx.host_mutex);
            cell = f.ctx.host->cell();
        }
        cell->in_render = true;
        std::atomic<bool> stop{false};
        std::thread ticker([&] {
            while (!stop) {
                f.clock.advance(10ms);
                std::this_thread::sleep_for(1ms);
            }
        });
        f.audio.fire_configuration_change();
        testing::internal::CaptureStderr();
        f.loop.run_until_idle();
        stop = true;
        ticker.join();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[engine] riconfigurazione configuration-change fallita: il RenderCore non e' tornato "
                           "dal motore vecchio: un render non e' finito\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(f.ctx.health.state.load(), kFaulted);
        EXPECT_EQ(f.audio.outputs_made(), 1);
        cell->in_render = false;
    }
}

TEST(Reconfigure, ShutdownRemovesTheObservers) {
    Fixture f;
    f.start();
    shutdown_sequence(f.ctx);
    f.audio.fire_configuration_change();
    f.audio.set_default_device(2);
    f.sleeper.simulate(false);
    EXPECT_EQ(f.ctx.health.request_epoch.load(), 0u);
    EXPECT_EQ(f.loop.posted(), 0u);
}

// The count of rebuilds is what a reader of the health record waits on: once it has moved, the
// whole report stands, the state back to ok among it.
TEST(Reconfigure, TheReportStandsWholeOnceItsCountMoves) {
    clock::ManualClock c;
    Health h(c);
    ReconfigFinish finish;
    finish.health = &h;
    constexpr uint32_t kRounds = 5000;
    std::atomic<uint32_t> read{0};
    std::atomic<uint32_t> torn{0};
    std::thread reader([&] {
        for (uint32_t k = 1; k <= kRounds; ++k) {
            // (a close look first: the report is read the moment its count moves)
            for (int spins = 0; h.reconfig_count.load(std::memory_order_acquire) < k; ++spins)
                if (spins > 10000) std::this_thread::yield();
            const auto e = h.last_event();
            if (h.state.load(std::memory_order_acquire) != kOk || h.last_position.load(std::memory_order_acquire) != k ||
                !e || e->pos_after != k)
                torn.fetch_add(1);
            read.store(k, std::memory_order_release);
        }
    });
    for (uint32_t k = 1; k <= kRounds; ++k) {
        h.set_state(kReconfiguring);
        finish.request_epoch = h.request_epoch.load();
        ReconfigEvent e;
        e.pos_after = k;
        finish.publish(e);
        while (read.load(std::memory_order_acquire) < k) std::this_thread::yield();
    }
    reader.join();
    EXPECT_EQ(torn.load(), 0u) << "of " << kRounds << " reports read as their count moved";
}
