// The listener registry an AudioSystem keeps: callbacks on the default device, on one
// device's buffer size, or on configuration changes, each unregistered when its token is
// destroyed. Callbacks are called under the registry's lock, so a token's destructor waits
// for a call in progress; a callback may register or drop listeners itself.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/output/audio_system.h"

namespace engine::output {

class ListenerRegistry : public std::enable_shared_from_this<ListenerRegistry> {
public:
    // `p` none: a configuration-change observer.
    ListenerToken add(std::optional<DeviceId> dev, std::optional<Property> p, std::function<void()> fn);
    // Calls the listeners of `p` (DefaultOutputDevice: all of them; BufferFrameSize: those on
    // `dev`), or with `p` none the configuration-change observers.
    void fire(std::optional<DeviceId> dev, std::optional<Property> p);

private:
    struct Entry {
        uint64_t id;
        std::optional<DeviceId> dev;
        std::optional<Property> property;
        std::function<void()> fn;
    };
    class Token;
    void remove(uint64_t id);

    std::recursive_mutex mutex_;
    std::list<Entry> entries_;
    uint64_t next_ = 1;
};

}  // namespace engine::output
