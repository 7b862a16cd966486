// The engine commands of the user interface, registered on a CommandBus, and the managed
// state behind them.
//
// `register_engine_commands(bus, ctx, state)` adds the engine_* commands; their replies are
// JSON texts with the keys in the documented order, integers exact, positions clamped to the
// range a double holds exactly (+-9007199254740991).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/engine.h"
#include "engine/host/host.h"
#include "engine/host/publisher.h"
#include "native_host/channel.h"
#include "native_host/command_bus.h"

namespace engine::host {

// The engine commands' shared state: the user interface's event channel, the event
// publisher and the probe sequence.
class EngineState {
public:
    ~EngineState() { stop_publisher(); }

    void set_channel(std::shared_ptr<native_host::Channel> c) {
        std::lock_guard lock(mutex_);
        channel_ = std::move(c);
    }
    void clear_channel() {
        std::lock_guard lock(mutex_);
        channel_.reset();
    }
    std::shared_ptr<native_host::Channel> channel() const {
        std::lock_guard lock(mutex_);
        return channel_;
    }
    // Sends one message on the current channel (copied out under the lock, sent outside it);
    // false without a channel or when the send fails.
    bool send(std::string_view json) const {
        auto c = channel();
        return c && c->send(json);
    }
    // The event sink: sends one message on the current channel.
    std::function<bool(std::string_view)> sink() {
        return [this](std::string_view m) { return send(m); };
    }
    // Starts the event publisher for `control` unless one runs.
    void start_publisher(const EngineControl& control, HostContext& ctx);
    // Stops the publisher and joins it without a deadline (the slot's lock held meanwhile).
    void stop_publisher();
    // Stops the publisher and joins it within `limit`: true when there was none or it ended
    // in time, false when it was let go.
    bool stop_publisher_within(std::chrono::nanoseconds limit);
    bool publisher_running() const {
        std::lock_guard lock(publisher_mutex_);
        return publisher_.has_value();
    }
    // Ticks of the running publisher (0 without one).
    uint64_t publisher_ticks() const {
        std::lock_guard lock(publisher_mutex_);
        return publisher_ ? publisher_->ticks() : 0;
    }

    std::atomic<uint32_t> probe_seq{0};

private:
    mutable std::mutex mutex_;
    std::shared_ptr<native_host::Channel> channel_;
    mutable std::mutex publisher_mutex_;
    std::optional<PublisherHandle> publisher_;
};

inline constexpr int64_t kMaxSafeInteger = 9007199254740991;
int64_t safe_integer(int64_t v);

// Reply records.
void write_lane(std::string& out, const LaneState& l);
std::string snapshot_wire(HostContext& ctx);
std::string locate_report_wire(const LocateReport& r);
std::string load_report_wire(const LoadReport& r);
std::string stats_wire(const StatsSnapshot& s);
// ("ok","ok"), ("degraded","reconfiguring"), ("degraded","stale"), ("faulted","faulted"); a
// byte above 3 reads as 0.
std::pair<const char*, const char*> health_words(uint8_t state);

// Copies the focus role into the gesture role, stamps the host time (at least 1) and wakes the
// video render loop.
void stamp_gesture(const HostContext& ctx);

// Registers the engine commands. `ctx` and `state` outlive the bus.
void register_engine_commands(native_host::CommandBus& bus, HostContext& ctx, EngineState& state);

}  // namespace engine::host
