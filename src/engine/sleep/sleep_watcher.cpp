/*
 * Passes sleep and wake notices to subscribers, either from systemd-logind's PrepareForSleep
 * signal on D-Bus or from simulate() inside the process. subscribe returns a token that stands for
 * the subscription, and destroying the token ends it. The bus variant returns null when it gets no
 * connection.
 */
#include "engine/sleep/sleep_watcher.h"

#include <gio/gio.h>

#include <algorithm>

namespace engine::sleep {

namespace {

struct Callbacks {
    std::function<void()> sleep, wake;
};

class LogindSubscription : public output::Listener {
public:
    LogindSubscription(GDBusConnection* bus, guint id) : bus_(bus), id_(id) {}
    // Unsubscribing needs the connection, so the reference obtained in subscribe is dropped last.
    ~LogindSubscription() override {
        g_dbus_connection_signal_unsubscribe(bus_, id_);
        g_object_unref(bus_);
    }

private:
    GDBusConnection* bus_;
    guint id_;
};

void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* params, gpointer data) {
    // g_variant_get requires the value to match its format, so a signal with other arguments is
    // ignored. The boolean is true before sleep and false after waking.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    gboolean will_sleep = FALSE;
    g_variant_get(params, "(b)", &will_sleep);
    auto* cb = static_cast<Callbacks*>(data);
    if (will_sleep) {
        if (cb->sleep) cb->sleep();
    } else if (cb->wake) {
        cb->wake();
    }
}

class FakeSubscription : public output::Listener {
public:
    FakeSubscription(std::shared_ptr<FakeSleepWatcher::Subscribers> s, uint64_t id)
        : s_(std::move(s)), id_(id) {}
    ~FakeSubscription() override {
        // Entries are found by id because their positions shift as others are removed. The shared
        // list stays valid even if the token outlives the watcher.
        std::erase_if(s_->entries, [&](const auto& e) { return e.id == id_; });
    }

private:
    std::shared_ptr<FakeSleepWatcher::Subscribers> s_;
    uint64_t id_;
};

}  // namespace

ListenerToken LogindSleepWatcher::subscribe(std::function<void()> on_will_sleep,
                                            std::function<void()> on_did_wake) {
    GDBusConnection* bus = nullptr;
    if (address_)
        bus = g_dbus_connection_new_for_address_sync(
            address_->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    else
        bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!bus) return nullptr;  // no bus: no sleep notices
    auto* cb = new Callbacks{std::move(on_will_sleep), std::move(on_did_wake)};
    // GLib delivers the signal in the main context that is the thread default here, so that
    // context has to be iterated for notices to arrive. The callbacks belong to the subscription
    // and are deleted by its destroy notifier, not by the token.
    const guint id = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, cb,
        [](gpointer p) { delete static_cast<Callbacks*>(p); });
    return std::make_unique<LogindSubscription>(bus, id);
}

ListenerToken FakeSleepWatcher::subscribe(std::function<void()> on_will_sleep,
                                          std::function<void()> on_did_wake) {
    const uint64_t id = subscribers_->next++;
    subscribers_->entries.push_back({id, std::move(on_will_sleep), std::move(on_did_wake)});
    return std::make_unique<FakeSubscription>(subscribers_, id);
}

void FakeSleepWatcher::simulate(bool will_sleep) {
    const auto entries = subscribers_->entries;  // a callback may drop its subscription
    for (const auto& e : entries) {
        const auto& fn = will_sleep ? e.sleep : e.wake;
        if (fn) fn();
    }
}

}  // namespace engine::sleep
