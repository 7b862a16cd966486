// An ordered message channel to the user interface: each `send` hands over one JSON text.
// Implementations are thread-safe and never block (the shell's version posts to the main
// loop), so a sender holding a lock cannot stall on the receiver.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace native_host {

class Channel {
public:
    virtual ~Channel() = default;
    // Queues one message; false when the channel refused it (closed, gone).
    virtual bool send(std::string_view json) = 0;
};

// A channel that keeps what it is sent (tests, tools).
class CollectingChannel : public Channel {
public:
    bool send(std::string_view json) override {
        std::lock_guard lock(mutex_);
        if (refuse_) return false;
        messages_.emplace_back(json);
        return true;
    }
    // A copy of the messages sent so far.
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // Takes the messages sent so far.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(messages_, {});
    }
    // While set, every send fails.
    void set_refusing(bool on) {
        std::lock_guard lock(mutex_);
        refuse_ = on;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    bool refuse_ = false;
};

}  // namespace native_host
