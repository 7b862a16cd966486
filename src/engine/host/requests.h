// Reconfiguration requests of the audio-system watchers: they only touch the health record's
// atomics (any thread) and then call the waker, which asks the main thread to rebuild.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "engine/host/health.h"

namespace engine::host {

enum Reason : uint8_t { kConfigurationChange = 1, kDefaultDevice = 2, kWake = 3 };

// "configuration-change", "default-device", "wake".
const char* reason_name(uint8_t reason);

// The set-once callable that asks the main thread to serve pending requests.
class Waker {
public:
    // Keeps the first waker; false when one was set already.
    bool set(std::function<void()> f);
    // Calls the waker when one is set; whether one was.
    bool call() const;

private:
    std::atomic<std::shared_ptr<const std::function<void()>>> fn_;
};

// Records a request: the first unserved request keeps its time and reason; request_epoch + 1;
// the state becomes reconfiguring unless faulted; then the waker.
void record_request(Health& h, const Waker& w, uint8_t reason);
// On wake, before the wake request: clears `asleep`; a new timing epoch when the machine had
// announced sleep, no anchor was ever sent, or the last one is more than 100 ms old.
void wake_rule(Health& h);
// The buffer-size watcher: the latency must be read again; no reconfiguration request.
void buffer_changed(Health& h, const Waker& w);

}  // namespace engine::host
