// The engine event publisher: one thread ("quarn-engine-publisher") that wakes every 50 ms
// while the engine runs and sends the user interface what is due: "engine.anchor" when the
// clock's reference, rate or timing changes and every 250 ms while it rolls, "engine.meters"
// on every tick while playing and otherwise on a change or once a second, the engine core's
// lane, underrun and error events, and "engine.health" on a change or a new subscriber.
// Also `join_within`, the bounded join the host and the video feeders use for threads that
// must stop within a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/host/health.h"
#include "engine/meter.h"
#include "engine/transport.h"

namespace engine::host {

// The anchor as the cadence sees it: host time already in nanoseconds.
struct AnchorView {
    PositionReference position;
    uint64_t host_ns = 0;
    uint32_t rate_epoch = 0;
    uint32_t seq = 0;
    uint8_t rate = 0;  // 1 while the clock rolls
};

class AnchorCadence {
public:
    // Whether to publish `anchor` now (`now` on the health record's clock, `timing_epoch` the
    // record's). A publish records the anchor's values; any anchor records its host time.
    bool decide(uint64_t now, const std::optional<AnchorView>& anchor, uint32_t timing_epoch);

    static constexpr uint64_t kJumpNs = 100'000'000;
    static constexpr uint64_t kHeartbeatNs = 250'000'000;

private:
    bool published_ = false;
    uint64_t published_at_ = 0;
    std::optional<uint64_t> last_host_;
    std::optional<PositionReference> reference_;
    std::optional<uint32_t> rate_epoch_, seq_;
    uint32_t timing_epoch_ = 0;
};

// The publisher's health step, once per tick: while playing, the health turns stale when the
// last anchor sent is more than 1 s old, and also when no anchor has been sent for more than
// 1 s since playing began (an output that never renders would otherwise read "ok"), and for
// 1 s after a tick that found the audio output's underflow count (`output_underruns`, the
// engine's tally) grown: the device played a dropout. It returns to ok once anchors flow and
// the output plays whole, or playing ends. Faulted stays. Returns the health byte.
class StaleWatch {
public:
    uint8_t step(Health& h, bool playing, uint64_t now, uint64_t output_underruns = 0);
    static constexpr uint64_t kStaleNs = 1'000'000'000;

private:
    uint64_t playing_since_ = 0;               // 0: not playing
    std::optional<uint64_t> underruns_seen_;  // the count at the previous step
    uint64_t underrun_at_ = 0;                 // when it last grew while playing; 0: not since playing began
};

// What one clock tick of the publisher works from.
struct ClockTick {
    std::optional<PositionedAnchor> anchor;
    uint64_t anchor_host_ns = 0;  // the anchor's host time in nanoseconds
    std::span<const EngineEvent> events;
    uint64_t now = 0;
    uint64_t latency_ns = 0;
    uint32_t timing_epoch = 0;
    bool faulted = false;
    bool resync = false;
    uint8_t health = 0;
};

// The publisher's decisions, tick by tick (owned by the publisher thread).
class Publisher {
public:
    // The messages due, in order: the anchor (then `anchor_sent`), a render panic (once), the
    // health on a change or a resync, the grouped engine events.
    std::vector<std::string> tick_clock(const ClockTick& t, bool* anchor_sent = nullptr);
    // Writes "engine.meters" into `out` when due (a change, `force`, nothing sent yet, or 1 s
    // since the last); whether one is due. `spectra` none: zero bands, no focus.
    bool tick_meters(const LaneMeter& master, std::span<const std::pair<uint32_t, LaneMeter>> lanes,
                     const meter::MeterSnapshot* spectra, uint64_t now, bool force, std::string& out);

    static constexpr uint64_t kMetersIdleNs = 1'000'000'000;

private:
    AnchorCadence cadence_;
    bool panic_reported_ = false;
    uint8_t last_health_ = 4;  // no state: the first tick sends one
    bool meters_sent_ = false;
    uint64_t meters_at_ = 0;
    LaneMeter prev_master_;
    std::vector<std::pair<uint32_t, LaneMeter>> prev_lanes_;
    uint32_t meters_seq_ = 0;
};

// The publisher's stop signal, shared with its thread.
class PublisherStop {
public:
    void stop();
    bool stopped() const;
    // Sleeps until `deadline` on `clock`; true as soon as stopped.
    bool sleep_until(const clock::Clock& clock, clock::Nanos deadline);
    // Ticks done so far (tests wait on it).
    std::atomic<uint64_t> ticks{0};

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

// What the publisher thread runs on.
struct PublisherInput {
    EngineControl control;
    Health* health = nullptr;
    std::shared_ptr<meter::MeterFrame> frame;  // none: no spectra
    uint32_t numer = 1, denom = 1;             // host time base
    size_t lane_capacity = 128;
    std::function<bool(std::string_view)> sink;
};

// A running publisher: its stop signal and its thread (none when it could not start).
// Dropping it halts it.
class PublisherHandle {
public:
    PublisherHandle(std::shared_ptr<PublisherStop> stop, std::thread t) : stop_(std::move(stop)), thread_(std::move(t)) {}
    PublisherHandle(PublisherHandle&&) noexcept = default;
    PublisherHandle& operator=(PublisherHandle&&) = delete;
    ~PublisherHandle() { halt(); }
    // Stops it and joins the thread without a deadline.
    void halt();
    // Stops it and joins within `limit` (see join_within); true when it ended in time or there
    // was no thread.
    bool halt_within(std::chrono::nanoseconds limit);
    uint64_t ticks() const { return stop_->ticks.load(); }
    bool running() const { return thread_.joinable(); }

private:
    std::shared_ptr<PublisherStop> stop_;
    std::thread thread_;
};

// Starts the publisher thread; a thread that cannot start is dropped silently.
PublisherHandle spawn_publisher(PublisherInput in);

// Joins `t` from a helper thread ("quarn-engine-publisher-join") and waits for it up to
// `limit`: true when it ended in time; false on time-out (it goes on joining in the
// background) or when the helper could not start (then `t` is let go).
bool join_within(std::thread t, std::chrono::nanoseconds limit);

}  // namespace engine::host
