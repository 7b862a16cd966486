#include "engine/host/publisher.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace engine::host {

bool AnchorCadence::decide(uint64_t now, const std::optional<AnchorView>& anchor, uint32_t timing_epoch) {
    if (!anchor) return false;
    const std::optional<uint64_t> earlier = last_host_;
    last_host_ = anchor->host_ns;
    bool publish = timing_epoch != timing_epoch_ || !published_ || rate_epoch_ != anchor->rate_epoch ||
                   reference_ != anchor->position ||
                   (earlier && anchor->host_ns > *earlier && anchor->host_ns - *earlier > kJumpNs);
    if (!publish) {
        if (anchor->rate != 1 || seq_ == anchor->seq) return false;
        if (now < published_at_ || now - published_at_ < kHeartbeatNs) return false;
        publish = true;
    }
    published_ = true;
    published_at_ = now;
    reference_ = anchor->position;
    rate_epoch_ = anchor->rate_epoch;
    seq_ = anchor->seq;
    timing_epoch_ = timing_epoch;
    return true;
}

uint8_t StaleWatch::step(Health& h, bool playing, uint64_t now) {
    uint8_t state = h.state.load(std::memory_order_acquire);
    if (state > kFaulted) state = kOk;
    bool stale = false;
    if (playing) {
        if (playing_since_ == 0) playing_since_ = std::max<uint64_t>(now, 1);
        const uint64_t last = h.last_anchor_ns.load(std::memory_order_acquire);
        const uint64_t since = last != 0 ? last : playing_since_;
        stale = now > since && now - since > kStaleNs;
    } else {
        playing_since_ = 0;
    }
    const bool moved = (state == kOk && stale && h.move_state(kOk, kStale)) ||
                       (state == kStale && !stale && h.move_state(kStale, kOk));
    if (!moved && state != kOk && state != kStale) return state;
    // A compare-and-swap that lost to another writer (a fault) reports what it found.
    const uint8_t after = h.state.load(std::memory_order_acquire);
    return after > kFaulted ? static_cast<uint8_t>(kOk) : after;
}

bool join_within(std::thread t, std::chrono::nanoseconds limit) {
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    auto target = std::make_shared<std::thread>(std::move(t));
    std::thread joiner;
    try {
        joiner = std::thread([target, done] {
            pthread_setname_np(pthread_self(), "quarn-engine-pu");  // "quarn-engine-publisher-join"
            try {
                if (target->joinable()) target->join();
            } catch (...) {
            }
            std::lock_guard lock(done->m);
            done->done = true;
            done->cv.notify_all();
        });
    } catch (const std::system_error&) {
        if (target->joinable()) target->detach();
        return false;
    }
    joiner.detach();
    std::unique_lock lock(done->m);
    return done->cv.wait_for(lock, limit, [&] { return done->done; });
}

}  // namespace engine::host
