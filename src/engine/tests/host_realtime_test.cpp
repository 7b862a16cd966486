// The output's render callback as the host builds it (its block around the core cell and the
// render core) allocates nothing, takes no lock and does not sleep after its first call. This
// binary counts, on the calling thread only, every operator new and delete, malloc, free,
// mutex lock, condition wait and sleep (the sanitizer builds, whose runtimes own these
// functions, count nothing and only run the calls).
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "engine/host/host.h"
#include "engine/output/null_output.h"

#include "realtime_hooks.h"

namespace {

using namespace engine;

// Keeps a copy of the block each output is built with, so the test can be the audio thread.
class KeepingAudioSystem : public output::NullAudioSystem {
public:
    KeepingAudioSystem() : NullAudioSystem(output::Pacing::Manual) {}
    std::variant<std::unique_ptr<output::AudioOutput>, output::BuildError> make_output(const output::Format& f,
                                                                                     output::RenderBlock b) override {
        block = b;
        return NullAudioSystem::make_output(f, std::move(b));
    }
    output::RenderBlock block;
};

}  // namespace

TEST(HostRealtime, CallbackNeitherAllocatesNorLocksAfterItsFirstCall) {
    KeepingAudioSystem audio;
    native_host::MainLoop loop;
    host::HostContext ctx(audio, loop);
    ASSERT_TRUE(*host::ensure_started(ctx));
    auto control = *host::require_control(ctx);
    control.play();
    std::vector<float> left(4096), right(4096);
    std::thread audio_thread([&] {
        uint64_t ticks = 1'000'000;
        auto call = [&](uint32_t frames) {
            AudioBuffer b[2] = {{left.data(), frames * sizeof(float)}, {right.data(), frames * sizeof(float)}};
            bool silent = false;
            Timestamp t{true, ticks += 10'000'000, 0};
            audio.block(&silent, t, frames, std::span<AudioBuffer>(b, 2));
        };
        call(512);  // the first call may set things up
        t_real_time = true;
        for (int i = 0; i < 2000; ++i) call(i % 3 == 0 ? 256 : 512);
        t_real_time = false;
    });
    // Meanwhile the control side works as usual.
    for (int i = 0; i < 200; ++i) {
        ChannelParams p;
        p.gain_db = static_cast<float>(i % 7);
        control.set_channel(static_cast<uint32_t>(i % 4), p);
        if (i % 50 == 0) control.scrub(i * 100);
    }
    audio_thread.join();
    EXPECT_EQ(g_violations.load(), 0u);
    EXPECT_GE(control.stats().callbacks, 2001u);
    // The counters see what they should: one allocation and its release.
    std::thread([] {
        void* (*volatile allocate)(size_t) = std::malloc;  // not elided
        void (*volatile release)(void*) = std::free;
        t_real_time = true;
        release(allocate(16));
        t_real_time = false;
    }).join();
    EXPECT_EQ(g_violations.load(), ENGINE_SANITIZING ? 0u : 2u);
}
