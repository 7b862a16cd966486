// The audio engine in the desktop program: the audio system (QUARN_AUDIO_OUTPUT), logind's
// sleep and wake, the engine host and its EngineState, and the 17 engine commands on the
// program's command bus. Built on the main thread before the application runs; the engine
// itself starts with the first engine_available.
#pragma once

#include <chrono>
#include <memory>

#include "engine/host/commands.h"
#include "engine/output/audio_system.h"
#include "engine/sleep/sleep_watcher.h"
#include "native_host/command_bus.h"
#include "native_host/main_loop.h"

namespace quarn_ko::desktop_app {

class EngineHost {
public:
    // Main thread. Chooses the audio system and registers the engine commands on `bus`
    // (which must not outlive this).
    explicit EngineHost(native_host::CommandBus& bus,
                        std::unique_ptr<engine::output::AudioSystem> audio = nullptr,
                        std::unique_ptr<engine::sleep::SleepWatcher> sleep = nullptr);
    ~EngineHost();

    // The state the program registers as managed state.
    const std::shared_ptr<engine::host::EngineState>& state() const { return state_; }
    engine::host::HostContext& context() { return *ctx_; }

    // The engine's part of the exit sequence, safe to repeat: forgets the user interface's
    // channel, stops the event publisher within 200 ms (a line on standard error when it is
    // let go), then shuts the engine down on the main thread (elsewhere only a line).
    void on_exit();

    static constexpr std::chrono::milliseconds kPublisherExitWait{200};

private:
    std::unique_ptr<engine::output::AudioSystem> audio_;
    std::unique_ptr<engine::sleep::SleepWatcher> sleep_;
    native_host::MainLoop loop_;
    std::unique_ptr<engine::host::HostContext> ctx_;
    std::shared_ptr<engine::host::EngineState> state_;
};

}  // namespace quarn_ko::desktop_app
