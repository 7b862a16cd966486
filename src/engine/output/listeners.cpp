/*
 * Keeps callbacks in a list and ties each entry to a token that removes it. Adding, removing and
 * firing share one recursive mutex, so a callback can call back into the registry on the same
 * thread.
 */
#include "engine/output/listeners.h"

namespace engine::output {

class ListenerRegistry::Token : public Listener {
public:
    // Shares ownership of the registry, so a token may outlive the audio system that issued it.
    Token(std::shared_ptr<ListenerRegistry> r, uint64_t id) : r_(std::move(r)), id_(id) {}
    ~Token() override { r_->remove(id_); }

private:
    std::shared_ptr<ListenerRegistry> r_;
    uint64_t id_;
};

ListenerToken ListenerRegistry::add(std::optional<DeviceId> dev, std::optional<Property> p,
                                    std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    const uint64_t id = next_++;
    entries_.push_back({id, dev, p, std::move(fn)});
    return std::make_unique<Token>(shared_from_this(), id);
}

void ListenerRegistry::remove(uint64_t id) {
    std::lock_guard lock(mutex_);
    entries_.remove_if([&](const Entry& e) { return e.id == id; });
}

// Each callback is looked up again before its call: an earlier one may have dropped it.
void ListenerRegistry::fire(std::optional<DeviceId> dev, std::optional<Property> p) {
    std::lock_guard lock(mutex_);
    const auto match = [&](const Entry& e) {
        if (!p) return !e.property;
        return e.property == p && (*p == Property::DefaultOutputDevice || e.dev == dev);
    };
    // The ids are fixed before the first call, so a listener added by a callback waits for the
    // next event.
    std::vector<uint64_t> ids;
    for (const auto& e : entries_)
        if (match(e)) ids.push_back(e.id);
    for (uint64_t id : ids)
        for (auto& e : entries_)
            if (e.id == id) {
                e.fn();
                break;
            }
}

}  // namespace engine::output
