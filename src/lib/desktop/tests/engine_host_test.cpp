// The desktop program's engine: all 40 commands on one bus once the engine host is built, the
// engine started through the bus, and the exit steps (publisher, then engine; safe to repeat).
#include "lib/desktop/engine_host.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/output/null_output.h"
#include "lib/desktop/commands.h"

using namespace quarn_ko::desktop_app;
using native_host::Reply;

TEST(EngineHost, CommandsStartAndExitOrder) {
    native_host::AsyncRuntime runtime;
    native_host::CommandBus bus{runtime};
    native_host::ManagedState states;
    register_commands(bus, {[](int) {}, nullptr, nullptr});
    auto audio = std::make_unique<engine::output::NullAudioSystem>(engine::output::Pacing::Manual);
    auto* null = audio.get();
    EngineHost host(bus, std::move(audio), std::make_unique<engine::sleep::FakeSleepWatcher>());
    for (std::string_view n : kCommandNames) EXPECT_TRUE(bus.has(n)) << n;

    auto call = [&](std::string_view name, std::string args = "{}") {
        auto f = bus.invoke(name, std::move(args), {&states, {}});
        while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            host.context().loop.run_until_idle();
        return f.get();
    };
    EXPECT_EQ(call("engine_play"), Reply::error("audio engine not running"));
    EXPECT_FALSE(engine::host::control());
    EXPECT_EQ(call("engine_available"), Reply::json("true"));
    EXPECT_TRUE(engine::host::control());  // the program's handle, for its other threads
    EXPECT_TRUE(engine::host::meter_frame());
    EXPECT_EQ(null->outputs_made(), 1);
    EXPECT_TRUE(host.state()->publisher_running());

    // Off the main thread the engine is left alone.
    testing::internal::CaptureStderr();
    std::thread([&] { host.on_exit(); }).join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[engine] shutdown fuori dal main thread: ignorato\n");
    EXPECT_FALSE(host.state()->publisher_running());
    EXPECT_NE(null->last_output(), nullptr);
    host.on_exit();
    EXPECT_EQ(null->last_output(), nullptr);  // the engine is down
    host.on_exit();                           // again: nothing left to do
    EXPECT_EQ(call("engine_available"), Reply::json("false"));
    EXPECT_TRUE(engine::host::control());  // kept after shutdown
}
