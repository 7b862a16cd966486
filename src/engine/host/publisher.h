// Parts of the engine event publisher: when an "engine.anchor" is due (`AnchorCadence`), and
// `join_within`, the bounded join the host and the video feeders use for threads that must
// stop within a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "engine/host/health.h"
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
// 1 s since playing began (an output that never renders would otherwise read "ok"); it
// returns to ok once anchors flow or playing ends. Faulted stays. Returns the health byte.
class StaleWatch {
public:
    uint8_t step(Health& h, bool playing, uint64_t now);
    static constexpr uint64_t kStaleNs = 1'000'000'000;

private:
    uint64_t playing_since_ = 0;  // 0: not playing
};

// Joins `t` from a helper thread ("quarn-engine-publisher-join") and waits for it up to
// `limit`: true when it ended in time; false on time-out (it goes on joining in the
// background) or when the helper could not start (then `t` is let go).
bool join_within(std::thread t, std::chrono::nanoseconds limit);

}  // namespace engine::host
