/*
 * Assembles the audio engine from an audio system, a sleep watcher, a main loop and a host
 * context, publishes that context program-wide while the host lives, and on exit stops the event
 * publisher before the engine.
 */
#include "lib/desktop/engine_host.h"

#include <cstdio>

#include "engine/output/choose.h"

namespace quarn_ko::desktop_app {

// Members initialise in the header's order, so audio_ and loop_ exist before ctx_ is built from
// them and are destroyed after it.
EngineHost::EngineHost(native_host::CommandBus& bus, std::unique_ptr<engine::output::AudioSystem> audio,
                       std::unique_ptr<engine::sleep::SleepWatcher> sleep)
    : audio_(audio ? std::move(audio) : engine::output::audio_system_from_env()),
      sleep_(sleep ? std::move(sleep) : std::make_unique<engine::sleep::LogindSleepWatcher>()),
      ctx_(std::make_unique<engine::host::HostContext>(*audio_, loop_)),
      state_(std::make_shared<engine::host::EngineState>()) {
    ctx_->sleep_watcher = sleep_.get();
    engine::host::register_engine_commands(bus, *ctx_, *state_);
    engine::host::set_program_context(ctx_.get());
}

EngineHost::~EngineHost() {
    // Cleared before any member is destroyed, so the program-wide pointer does not outlive the
    // context.
    engine::host::set_program_context(nullptr);
    // The publisher reads the host's health record: it goes first.
    state_->stop_publisher();
}

void EngineHost::on_exit() {
    state_->clear_channel();
    if (!state_->stop_publisher_within(kPublisherExitWait))
        std::fprintf(stderr, "[engine] il publisher non si e' unito in %lld ms: lasciato andare, il processo sta chiudendo\n",
                     static_cast<long long>(kPublisherExitWait.count()));
    if (loop_.is_main_thread())
        engine::host::shutdown_sequence(*ctx_);
    else
        std::fprintf(stderr, "[engine] shutdown fuori dal main thread: ignorato\n");
}

}  // namespace quarn_ko::desktop_app
