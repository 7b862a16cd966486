// The engine host: the engine's render core playing inside the system audio output.
//
// `HostContext` holds what the program keeps once per process (the tests build a fresh one
// each): the audio system, the main loop, the clocks, the running engine's control handle, the
// meter thread and its frame, the running output (`AvfHost`), the shutdown and low-latency
// flags and the health record. The engine is started lazily on the main thread by
// `ensure_started` and stopped once by `shutdown_sequence`.
//
// `AvfHost` is one running output around one render core. The core reaches the output's
// real-time thread only through a `CoreCell`: installed with release stores of `core` then
// `enabled`, withdrawn by `take_core` with a sequentially consistent clear of `enabled`, a wait
// for `in_render` to clear, and a swap of `core`.
// Before each render the output's thread also passes on the underflows the output reported
// since the last one (`Shared::count_output_underruns`): the engine's xrun figures and the
// publisher's health see the device's dropouts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/clock.h"
#include "engine/engine.h"
#include "engine/meter.h"
#include "engine/output/audio_system.h"
#include "engine/host/health.h"
#include "engine/host/requests.h"
#include "engine/sleep/sleep_watcher.h"
#include "native_host/main_loop.h"

namespace engine::host {

// A mutex around an optional value, held only to copy, swap or take.
template <class T>
class Slot {
public:
    std::optional<T> copy() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    std::optional<T> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::nullopt);
    }
    std::optional<T> replace(T v) {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::optional<T>(std::move(v)));
    }
    bool present() const {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }

private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
};

// Host clock ticks (CLOCK_MONOTONIC nanoseconds here) and their time base.
struct HostClock {
    std::function<uint64_t()> ticks;
    uint32_t numer = 1, denom = 1;
    uint64_t now_ns() const { return clock::ticks_to_ns(ticks(), numer, denom); }
};
HostClock system_host_clock();

// A device buffer size changed by a low-latency start; restored once, on demand or when
// dropped.
class DeviceGuard {
public:
    DeviceGuard(output::AudioSystem& sys, output::DeviceId dev, uint32_t previous)
        : sys_(&sys), device_(dev), previous_(previous) {}
    DeviceGuard(DeviceGuard&& o) noexcept
        : sys_(o.sys_), device_(o.device_), previous_(o.previous_), restored_(std::exchange(o.restored_, true)) {}
    DeviceGuard& operator=(DeviceGuard&&) = delete;
    ~DeviceGuard() { restore(); }
    void restore() {
        if (restored_) return;
        restored_ = true;
        sys_->set_buffer_frame_size(device_, previous_);
    }
    output::DeviceId device() const { return device_; }
    uint32_t previous_frames() const { return previous_; }
    bool restored() const { return restored_; }

private:
    output::AudioSystem* sys_;
    output::DeviceId device_;
    uint32_t previous_;
    bool restored_ = false;
};

// The buffer size a low-latency start asks for.
inline constexpr uint32_t kLowLatencyFrames = 256;

// presentation latency (s) -> ns: truncated when finite and > 0 (saturating), else 0.
uint64_t presentation_ns(double seconds);

class AvfHost {
public:
    struct Failure {
        std::unique_ptr<RenderCore> core;
        std::string text;
    };
    // Builds and starts an output around `core`; on failure gives the core back with the text.
    static std::variant<std::unique_ptr<AvfHost>, Failure> try_start(output::AudioSystem& sys,
                                                                     std::unique_ptr<RenderCore> core,
                                                                     bool low_latency);
    // Stops the output and takes the core back (none when the block stayed inside it for
    // 500 ms, or when it was taken already).
    std::unique_ptr<RenderCore> take_core(const clock::Clock& clock = clock::system_clock());
    ~AvfHost();

    uint64_t presentation_latency_ns() const;
    uint64_t output_latency_ns() const { return presentation_latency_ns() + 3'000'000; }

    // The cell the render block reads (tests look inside it).
    const std::shared_ptr<CoreCell>& cell() const { return cell_; }
    output::AudioOutput* output() const { return output_.get(); }
    const std::optional<DeviceGuard>& guard() const { return guard_; }

    static constexpr std::chrono::milliseconds kRenderExitWait{500};

private:
    AvfHost() = default;

    std::shared_ptr<CoreCell> cell_;
    std::unique_ptr<output::AudioOutput> output_;
    std::optional<DeviceGuard> guard_;
    bool running_ = false;
};

// What a failed withdrawal leaves behind: the cell (with its core) and the output stay alive
// for the rest of the process, so a render thread still inside the core never touches freed
// memory.
void abandon(std::shared_ptr<CoreCell> cell, std::unique_ptr<output::AudioOutput> output);

// What the host registered with the audio system and the sleep watcher, so that it can be
// removed again (once; dropping it removes it too).
struct Observers {
    std::vector<output::ListenerToken> tokens;
    bool removed = false;
    void remove() {
        if (removed) return;
        removed = true;
        tokens.clear();
    }
};

struct HostContext {
    HostContext(output::AudioSystem& audio, native_host::MainLoop& loop,
                const clock::Clock& clock = clock::system_clock(), HostClock host_clock = system_host_clock());
    ~HostContext();

    output::AudioSystem& audio;
    native_host::MainLoop& loop;
    const clock::Clock& clock;
    HostClock host_clock;
    Health health;

    Slot<EngineControl> control;
    Slot<std::shared_ptr<meter::MeterFrame>> meter_frame;
    std::mutex meter_mutex;
    std::unique_ptr<meter::MeterThread> meter_thread;  // under meter_mutex
    std::mutex host_mutex;
    std::unique_ptr<AvfHost> host;  // under host_mutex
    std::atomic<bool> done{false};
    std::atomic<bool> low_latency{false};
    // The machine's sleep and wake (none: not followed).
    sleep::SleepWatcher* sleep_watcher = nullptr;
    // Asks the main thread to serve pending rebuild requests (set once, by the first start).
    Waker waker;
    std::mutex observers_mutex;
    std::optional<Observers> observers;  // under observers_mutex
    // Rebuild finishers still running, and the flag that cuts their wait short when the host
    // goes away.
    std::atomic<int> finishers{0};
    std::atomic<bool> closing{false};
    // Cleared when the context goes away, so a main-loop task queued for it does nothing.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    // Called after a successful start, on the main thread (the engine commands start the
    // publisher here).
    std::function<void(const EngineControl&)> on_started;

    EngineConfig engine_config() const;
};

// Starts the engine if needed (main thread only). Whether the engine runs, or an error text.
Result<bool, std::string> ensure_started(HostContext& ctx);
// Stops everything once; false when it was done already.
bool shutdown_sequence(HostContext& ctx);

// Boxes `host` into the slot (dropping, and so stopping, a host already there); takes it out.
void set_host(HostContext& ctx, std::unique_ptr<AvfHost> host);
std::unique_ptr<AvfHost> take_host(HostContext& ctx);
bool has_host(HostContext& ctx);

void start_meter(HostContext& ctx, RenderCore& core);
void stop_meter_within(HostContext& ctx, std::chrono::milliseconds limit = std::chrono::milliseconds(100));

// The watchers of device changes, configuration changes, sleep and wake, and buffer-size
// changes (main thread). `install_observers` keeps the first waker (a second one is dropped
// with a line on standard error) and registers afresh; `refresh_observers` registers afresh
// only when observers are installed; `remove_observers` unregisters them.
void install_observers(HostContext& ctx, std::function<void()> waker);
void refresh_observers(HostContext& ctx);
void remove_observers(HostContext& ctx);

// Serves the pending request on the main thread: the rebuild for its reason (a failure other
// than "no engine" is logged), then a latency re-read when the buffer size changed. The
// rebuild's error, if any.
std::optional<std::string> drain_reconfigure(HostContext& ctx);
// Rebuilds the audio output around the same core now (main thread only); a finisher thread
// ("engine-reconfig") then waits for the engine to be positioned and audible again and
// reports. The error text, if any.
std::optional<std::string> reconfigure(HostContext& ctx, uint8_t reason);
// Re-reads the running output's latency (main thread, with a host): stored, a new timing
// epoch, returned.
std::optional<uint64_t> refresh_latency(HostContext& ctx);

// How a rebuild measures its gap: the engine's render-callback count, when the gap began
// (0: when the rebuild starts), and how long the finisher waits.
struct GapClock {
    std::function<uint64_t()> clock;
    uint64_t since_ns = 0;
    std::chrono::nanoseconds settle{std::chrono::milliseconds(500)};
    static GapClock from_control(const EngineControl& control);
};

// The work left once the main thread has started the new output.
struct ReconfigFinish {
    std::optional<LocateHandle> locate;
    GapClock gap;
    Health* health = nullptr;
    std::optional<EngineControl> control;
    int64_t pos_before = 0;
    uint64_t latency_ns = 0;
    uint64_t gap_start_ns = 0;
    uint64_t callbacks_before = 0;
    uint32_t request_epoch = 0;
    bool was_playing = false;
    bool started = false;
    uint8_t reason = 0;
    // When the finisher's wait began (set when the main thread hands it over; none: when
    // `settle` is called).
    std::optional<clock::Nanos> handed_over;

    // Polls every millisecond until positioned and on air or `settle` has passed (or
    // `cancel` is set); the report.
    ReconfigEvent settle(const std::atomic<bool>* cancel = nullptr) const;
    // Stores the report in the health record: last event, latency, the state back to ok when
    // no newer request came, a new timing epoch, and last the count of rebuilds, which readers
    // wait on.
    void publish(const ReconfigEvent& e) const;
    // `settle`, the report line on standard output, `publish`.
    ReconfigEvent run(const std::atomic<bool>* cancel = nullptr) const;
};

// The rebuild proper: pauses, takes the core back from `slot`'s host, asks for a re-locate at
// the same position (playing again when it was), starts a new output (two attempts). On
// success the new host is in `slot`.
std::variant<ReconfigFinish, std::string> reconfigure_with(HostContext& ctx, const EngineControl& control,
                                                           std::unique_ptr<AvfHost>& slot, uint8_t reason,
                                                           bool low_latency, GapClock gap);

// "[engine] riconfigurazione {reason}: pos ... in onda {bool}".
std::string reconfig_line(const ReconfigEvent& e);

// The program's own host (set once by the desktop program; tests leave it unset), and the
// handles other parts of the program read from any thread: the engine's control (also after
// shutdown) and the meter frame, none before the first start or without a program host.
void set_program_context(HostContext* ctx);
std::optional<EngineControl> control();
// The program host's published output latency (ns); 0 without a program host.
uint64_t latency_ns();
std::shared_ptr<meter::MeterFrame> meter_frame();

// The running engine's control, or "audio engine not running".
Result<EngineControl, std::string> require_control(const HostContext& ctx);

inline constexpr const char* kNotRunning = "audio engine not running";

}  // namespace engine::host
