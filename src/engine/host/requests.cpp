/*
 * Turns watcher events into marks on the health record, then wakes the main thread through a
 * callable that is set once.
 */
#include "engine/host/requests.h"

namespace engine::host {

const char* reason_name(uint8_t reason) {
    switch (reason) {
    case kConfigurationChange: return "configuration-change";
    case kDefaultDevice: return "default-device";
    case kWake: return "wake";
    }
    return "none";
}

bool Waker::set(std::function<void()> f) {
    std::shared_ptr<const std::function<void()>> none;
    return fn_.compare_exchange_strong(none, std::make_shared<const std::function<void()>>(std::move(f)));
}

bool Waker::call() const {
    // The local shared_ptr keeps the callable alive during the call.
    auto f = fn_.load();
    if (!f) return false;
    (*f)();
    return true;
}

void record_request(Health& h, const Waker& w, uint8_t reason) {
    uint64_t zero = 0;
    // Time before reason, and the waker last, so the woken thread finds the request complete. A
    // default-device request followed by a wake keeps the first time and reason, but raises
    // request_epoch by 2.
    h.pending_since_ns.compare_exchange_strong(zero, h.now_ns());
    h.request_epoch.fetch_add(1, std::memory_order_acq_rel);
    uint8_t none = 0;
    h.pending_reason.compare_exchange_strong(none, reason);
    h.set_state(kReconfiguring);
    w.call();
}

void wake_rule(Health& h) {
    const bool was_asleep = h.asleep.exchange(false);
    const uint64_t last = h.last_anchor_ns.load(std::memory_order_acquire);
    const uint64_t now = h.now_ns();
    // An anchor time ahead of now counts as 0 elapsed.
    const uint64_t since = now > last ? now - last : 0;
    if (was_asleep || last == 0 || since > 100'000'000) h.timing_epoch.fetch_add(1, std::memory_order_acq_rel);
}

void buffer_changed(Health& h, const Waker& w) {
    h.latency_dirty.store(true, std::memory_order_release);
    w.call();
}

}  // namespace engine::host
