// The engine host's health record: one per host, shared by the host, the audio-system
// watchers and rebuilds, the engine commands and the event publisher.
//
// Times are nanoseconds from `epoch` and 0 means never, so writers store at least 1. `state`
// (0 ok, 1 reconfiguring, 2 stale, 3 faulted) is changed only by compare-and-swap loops that
// leave 3 in place: a fault is sticky.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/clock.h"

namespace engine::host {

enum HealthState : uint8_t { kOk = 0, kReconfiguring = 1, kStale = 2, kFaulted = 3 };

// The report of one finished rebuild of the audio output.
struct ReconfigEvent {
    int64_t pos_before = 0;
    int64_t pos_after = 0;  // when the rebuild's finisher ended
    uint64_t gap_ms = 0;
    uint64_t latency_ns = 0;
    uint8_t reason = 0;
    bool was_playing = false;
    bool positioned = false;  // the re-locate completed in time, or there was none
    bool on_air = false;      // the new output rendered in time, or none was started
    bool operator==(const ReconfigEvent&) const = default;
};

struct Health {
    explicit Health(const clock::Clock& c) : clock(c), epoch(c.now()) {}

    const clock::Clock& clock;
    const clock::Nanos epoch;
    std::atomic<uint64_t> pending_since_ns{0};
    std::atomic<uint64_t> last_anchor_ns{0};
    std::atomic<uint64_t> latency_ns{0};
    std::atomic<uint64_t> last_gap_ms{0};
    std::atomic<int64_t> last_position{0};
    std::atomic<uint32_t> timing_epoch{0};
    std::atomic<uint32_t> request_epoch{0};
    std::atomic<uint32_t> reconfig_count{0};
    std::atomic<uint8_t> state{kOk};
    std::atomic<uint8_t> pending_reason{0};
    std::atomic<bool> latency_dirty{false};
    std::atomic<bool> resync{false};
    std::atomic<bool> asleep{false};

    std::optional<ReconfigEvent> last_event() const {
        std::lock_guard lock(last_event_mutex);
        return last_event_;
    }
    void set_last_event(const ReconfigEvent& e) {
        std::lock_guard lock(last_event_mutex);
        last_event_ = e;
    }

    // Nanoseconds since `epoch`, at least 1.
    uint64_t now_ns() const {
        const int64_t d = (clock.now() - epoch).count();
        return d < 1 ? 1 : static_cast<uint64_t>(d);
    }

    // Moves the state to `to` unless it is faulted; whether it moved.
    bool set_state(uint8_t to) {
        uint8_t cur = state.load(std::memory_order_acquire);
        while (cur != kFaulted) {
            if (state.compare_exchange_weak(cur, to, std::memory_order_acq_rel)) return true;
        }
        return false;
    }
    // Moves `from` to `to` only (never out of faulted).
    bool move_state(uint8_t from, uint8_t to) {
        uint8_t cur = from;
        return from != kFaulted && state.compare_exchange_strong(cur, to, std::memory_order_acq_rel);
    }

private:
    mutable std::mutex last_event_mutex;
    std::optional<ReconfigEvent> last_event_;
};

}  // namespace engine::host
