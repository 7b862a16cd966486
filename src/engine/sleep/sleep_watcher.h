// Sleep and wake of the machine as the engine host sees them: a subscription with one callback
// before the machine sleeps and one after it woke. LogindSleepWatcher follows logind's
// PrepareForSleep signal over D-Bus; FakeSleepWatcher is driven by tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/output/audio_system.h"

namespace engine::sleep {

using output::ListenerToken;

class SleepWatcher {
public:
    virtual ~SleepWatcher() = default;
    // Calls `on_will_sleep` / `on_did_wake` until the token is destroyed; none when the
    // watcher cannot follow the machine's sleep (no bus).
    virtual ListenerToken subscribe(std::function<void()> on_will_sleep,
                                    std::function<void()> on_did_wake) = 0;
};

// logind's org.freedesktop.login1.Manager.PrepareForSleep(b) from the name
// org.freedesktop.login1 at /org/freedesktop/login1 (true: will sleep, false: did wake), on
// the system bus or on the bus at `address`. Subscribe on the thread whose thread-default main
// context is to deliver the callbacks (the main thread).
class LogindSleepWatcher : public SleepWatcher {
public:
    explicit LogindSleepWatcher(std::optional<std::string> address = std::nullopt)
        : address_(std::move(address)) {}
    ListenerToken subscribe(std::function<void()> on_will_sleep, std::function<void()> on_did_wake) override;

private:
    std::optional<std::string> address_;
};

class FakeSleepWatcher : public SleepWatcher {
public:
    ListenerToken subscribe(std::function<void()> on_will_sleep, std::function<void()> on_did_wake) override;
    // Calls every subscriber's will-sleep (true) or did-wake (false) callback.
    void simulate(bool will_sleep);

    struct Subscribers;

private:
    std::shared_ptr<Subscribers> subscribers_ = std::make_shared<Subscribers>();
};

struct FakeSleepWatcher::Subscribers {
    struct Entry {
        uint64_t id;
        std::function<void()> sleep, wake;
    };
    std::vector<Entry> entries;
    uint64_t next = 1;
};

}  // namespace engine::sleep
