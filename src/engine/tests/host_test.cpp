/*
 * Checks how the audio host starts, retries, shuts down and hands the render core back. Some tests
 * go through ensure_started and shutdown_sequence on a HostContext; others call AvfHost::try_start
 * directly with a core from make_core, which moves into the host and comes back in a Failure or
 * through take_core. Buffer sizes and latencies are those of device 1 of the null audio system,
 * which a test can change or make fail.
 */
#include <gtest/gtest.h>

#include <thread>

#include "engine/host/host.h"
#include "engine/output/null_output.h"

using namespace engine;
using namespace engine::host;
using engine::output::NullAudioSystem;
using engine::output::Pacing;

namespace {

struct Fixture {
    explicit Fixture(Pacing p = Pacing::Manual) : audio(p) {}
    NullAudioSystem audio;
    native_host::MainLoop loop;
    HostContext ctx{audio, loop};
};

// Moves the core out of a whole engine before shutting its control side down, so that a test can
// give try_start a core without going through ensure_started.
std::unique_ptr<RenderCore> make_core(HostContext& ctx) {
    Engine e = Engine::create(ctx.engine_config());
    auto core = std::make_unique<RenderCore>(std::move(*e.core));
    e.control.shutdown(std::chrono::milliseconds(100));
    return core;
}

}  // namespace

TEST(HostStart, StartsOnceOnTheMainThreadAndShutsDownOnce) {
    Fixture f;
    // The fixture belongs to the test's thread, so a call from a second one must be refused. It
    // must also leave nothing behind: require_control still fails after the join.
    std::thread([&] {
        auto r = ensure_started(f.ctx);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "engine_available chiamato fuori dal main thread");
    }).join();
    EXPECT_EQ(require_control(f.ctx).error(), "audio engine not running");
    auto r = ensure_started(f.ctx);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
    EXPECT_EQ(f.audio.outputs_made(), 1);
    EXPECT_TRUE(*ensure_started(f.ctx));
    EXPECT_EQ(f.audio.outputs_made(), 1);  // nothing new while running
    EXPECT_TRUE(require_control(f.ctx).ok());
    EXPECT_TRUE(f.ctx.meter_frame.present());
    // One period = 512 frames at 48 kHz: 10,666,666 ns plus the fixed 3 ms.
    EXPECT_EQ(f.ctx.health.latency_ns.load(), 10'666'666u + 3'000'000u);
    // The output plays the core.
    auto* out = f.audio.last_output();
    ASSERT_TRUE(out);
    // A pulled block reaches the core's own statistics, which shows that the output and the
    // control handle share one engine.
    EXPECT_TRUE(out->pull(512, 1000));
    EXPECT_EQ(require_control(f.ctx)->stats().callbacks, 1u);

    EXPECT_TRUE(shutdown_sequence(f.ctx));
    EXPECT_FALSE(shutdown_sequence(f.ctx));
    EXPECT_EQ(f.audio.last_output(), nullptr);  // the output is gone
    EXPECT_TRUE(require_control(f.ctx).ok());   // the stopped engine's handle stays
    EXPECT_FALSE(*ensure_started(f.ctx));
    EXPECT_EQ(f.audio.outputs_made(), 1);
}

TEST(HostStart, RetriesOnceThenGivesUpUntilTheNextCall) {
    {
        Fixture f;
        // One refusal is used up by the first attempt and the retry succeeds. With 2, as below,
        // both attempts of the call fail and the error text is returned.
        f.audio.fail_starts(1);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(*ensure_started(f.ctx));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[engine] primo avvio fallito, riprovo: AVAudioEngine start: null output: start refused\n");
    }
    Fixture f;
    f.audio.fail_starts(2);
    testing::internal::CaptureStderr();
    auto r = ensure_started(f.ctx);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "AVAudioEngine start: null output: start refused");
    EXPECT_FALSE(has_host(f.ctx));
    EXPECT_EQ(require_control(f.ctx).error(), "audio engine not running");
    EXPECT_TRUE(*ensure_started(f.ctx));  // a later call tries again
}

TEST(HostStart, BuildFailureTexts) {
    const std::pair<output::BuildStep, const char*> cases[] = {
        {output::BuildStep::Format, "AVAudioFormat 48000 Hz stereo non creato"},
        {output::BuildStep::Engine, "AVAudioEngine non creato"},
        {output::BuildStep::Node, "AVAudioSourceNode non creato"},
    };
    for (const auto& [step, text] : cases) {
        Fixture f;
        f.audio.fail_build(step);
        // try_start makes a single attempt, and a failed build must not lose the core: it comes
        // back in the Failure, beside the text.
        auto r = AvfHost::try_start(f.audio, make_core(f.ctx), false);
        auto* fail = std::get_if<AvfHost::Failure>(&r);
        ASSERT_TRUE(fail);
        EXPECT_EQ(fail->text, text);
        EXPECT_TRUE(fail->core);  // the core comes back
    }
}

TEST(HostStart, LowLatencyGuard) {
    {  // accepted: 256 while running, the old size after shutdown
        Fixture f;
        f.ctx.low_latency = true;
        EXPECT_TRUE(*ensure_started(f.ctx));
        EXPECT_EQ(f.audio.buffer_frame_size(1), 256u);
        shutdown_sequence(f.ctx);
        EXPECT_EQ(f.audio.buffer_frame_size(1), 512u);
    }
    {  // refused: no guard, nothing restored later
        Fixture f;
        f.audio.refuse_size_set(true);
        auto r = AvfHost::try_start(f.audio, make_core(f.ctx), true);
        auto& host = std::get<std::unique_ptr<AvfHost>>(r);
        EXPECT_FALSE(host->guard());
        EXPECT_EQ(f.audio.buffer_frame_size(1), 512u);
    }
    {  // the size read fails: no guard
        Fixture f;
        f.audio.refuse_size_read(true);
        auto r = AvfHost::try_start(f.audio, make_core(f.ctx), true);
        EXPECT_FALSE(std::get<std::unique_ptr<AvfHost>>(r)->guard());
    }
    {  // a start failing after the size was set gives the old size back before the core returns
        Fixture f;
        // The single refusal is spent by the first try_start, since the retry belongs to
        // ensure_started. The second call then fails while building the node, and again the device
        // must end at 512.
        f.audio.fail_starts(1);
        auto r = AvfHost::try_start(f.audio, make_core(f.ctx), true);
        ASSERT_TRUE(std::holds_alternative<AvfHost::Failure>(r));
        EXPECT_EQ(f.audio.buffer_frame_size(1), 512u);
        f.audio.fail_build(output::BuildStep::Node);
        auto r2 = AvfHost::try_start(f.audio, make_core(f.ctx), true);
        ASSERT_TRUE(std::holds_alternative<AvfHost::Failure>(r2));
        EXPECT_EQ(f.audio.buffer_frame_size(1), 512u);
    }
}

TEST(HostStart, Latency) {
    // Seconds become nanoseconds, plus the fixed 3 ms: 0.0125 s is 12,500,000 ns, so 15,500,000 in
    // all. NaN, a negative value and infinity count as no latency and leave the 3 ms alone.
    const std::pair<double, uint64_t> cases[] = {
        {0.0, 3'000'000},
        {0.0125, 15'500'000},
        {std::numeric_limits<double>::quiet_NaN(), 3'000'000},
        {-1.0, 3'000'000},
        {std::numeric_limits<double>::infinity(), 3'000'000},
        {1e300, std::numeric_limits<uint64_t>::max()},  // saturates
    };
    for (const auto& [s, want] : cases) {
        Fixture f;
        f.audio.set_presentation_latency(1, s);
        auto r = AvfHost::try_start(f.audio, make_core(f.ctx), false);
        EXPECT_EQ(std::get<std::unique_ptr<AvfHost>>(r)->output_latency_ns(), want) << s;
    }
}

TEST(HostHandOver, BlockStuckInTheCoreKeepsEverythingAlive) {
    Fixture f;
    auto r = AvfHost::try_start(f.audio, make_core(f.ctx), false);
    auto host = std::move(std::get<std::unique_ptr<AvfHost>>(r));
    // The test's own share of the cell, so that it can still look inside after the host is
    // destroyed.
    std::shared_ptr<CoreCell> cell = host->cell();
    cell->in_render.store(true);  // a render that never ends
    testing::internal::CaptureStderr();
    // in_render never clears, so take_core has to give up and return nothing. Handing the core
    // out, or freeing it with the host, would pull it from under a running render.
    EXPECT_FALSE(host->take_core());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("lasciati in vita"), std::string::npos);
    host.reset();
    // The core is still there for the render thread (ASan would see a use after free).
    ASSERT_NE(cell->core.load(), nullptr);
    EXPECT_GE(cell->core.load()->block_cap(), 1u);
    cell->in_render.store(false);
}

TEST(HostHandOver, StartTakeCyclesOnAPacedOutput) {
    Fixture f(Pacing::Paced);
    f.audio.change_buffer_size(1, 32);  // a period of 0.67 ms
    auto core = make_core(f.ctx);
    // Refers into the core itself. The core moves by pointer, so the reference holds through the
    // cycles as long as take_core gives the same core back.
    const Stats& stats = core->shared().stats;
    for (int i = 0; i < 1000; ++i) {
        auto r = AvfHost::try_start(f.audio, std::move(core), false);
        auto host = std::move(std::get<std::unique_ptr<AvfHost>>(r));
        auto* out = static_cast<output::NullOutput*>(host->output());
        const uint64_t before = out->calls();
        // On cycles 0, 100 and so on up to 900 the test waits for two more calls of the output.
        // The others take the core right after the start, perhaps before any render.
        if (i % 100 == 0)  // now and then, hand over while the block runs
            while (out->calls() < before + 2) std::this_thread::yield();
        core = host->take_core();
        ASSERT_TRUE(core);
        // Read after the core was taken and before the host goes, so that a render in between
        // would show as a difference.
        const uint64_t renders = stats.callbacks.load();
        host.reset();
        EXPECT_EQ(stats.callbacks.load(), renders);  // no render after withdrawal
    }
}
