/*
 * Shows a player on the session bus through GDBus, so that desktop controls can read its state and
 * send play and pause. install connects, registers two objects and asks for a bus name; from then
 * on GDBus calls back with the Impl as user data, method calls going to the handler and property
 * reads to Impl::property. publish stores the state those reads answer from and signals the
 * change, and withdraw undoes install. The callbacks arrive through the GLib main context of the
 * thread that called install, so its loop must run.
 */
#include "platform/mpris/mpris.h"

#include <gio/gio.h>
#include <unistd.h>

#include <string>

namespace mpris {
namespace {

constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRoot = "org.mpris.MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
// Sent as a D-Bus object path, so it must keep that syntax. One id serves all titles.
constexpr const char* kTrackId = "/tech/tolvey/QuarnKo/Track/0";

// install registers the interfaces by index, so the root must stay first and the player second,
// and the XML must parse. A property added here also needs its type in Impl::property, whose
// fallback is a boolean.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/><method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/><method name="Previous"/><method name="Pause"/><method name="PlayPause"/>
    <method name="Stop"/><method name="Play"/>
    <method name="Seek"><arg direction="in" type="x" name="Offset"/></method>
    <method name="SetPosition"><arg direction="in" type="o" name="TrackId"/><arg direction="in" type="x" name="Position"/></method>
    <method name="OpenUri"><arg direction="in" type="s" name="Uri"/></method>
    <signal name="Seeked"><arg type="x" name="Position"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="read"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="read"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)";

const char* status_text(int state) { return state == 1 ? "Playing" : state == 2 ? "Paused" : "Stopped"; }

}  // namespace

// GDBus holds a raw pointer to this, so it stays at one heap address and must outlive its
// registrations.
struct Player::Impl {
    std::string name, identity;
    Handler handler;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    // Registration ids in the order of the XML; 0 means not registered.
    guint objects[2] = {0, 0};
    guint owner = 0;
    // The name the bus has granted, empty while there is none.
    std::string owned;
    // Limits the fallback in on_lost to one attempt per install.
    bool tried_instance = false;
    bool available = false;
    std::string title;
    int state = 0;

    // Returns a floating reference, taken over by whoever puts it in a message. With nothing
    // available the dictionary is empty.
    GVariant* metadata() const {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        if (available) {
            g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path(kTrackId));
            g_variant_builder_add(&b, "{sv}", "xesam:title", g_variant_new_string(title.c_str()));
        }
        return g_variant_builder_end(&b);
    }

    // Answers both the bus's reads and publish, so the two agree. Properties not named here are
    // false, such as CanQuit, CanGoNext and CanSeek.
    GVariant* property(const char* iface, const char* prop) const {
        const std::string p = prop;
        if (g_strcmp0(iface, kRoot) == 0) {
            if (p == "Identity") return g_variant_new_string(identity.c_str());
            if (p == "SupportedUriSchemes" || p == "SupportedMimeTypes") return g_variant_new_strv(nullptr, 0);
            return g_variant_new_boolean(FALSE);
        }
        if (p == "PlaybackStatus") return g_variant_new_string(status_text(state));
        if (p == "Metadata") return metadata();
        if (p == "Position") return g_variant_new_int64(0);
        if (p == "Rate" || p == "Volume" || p == "MinimumRate" || p == "MaximumRate") return g_variant_new_double(1.0);
        if (p == "CanPlay" || p == "CanPause" || p == "CanControl") return g_variant_new_boolean(available);
        return g_variant_new_boolean(FALSE);
    }

    void own(const std::string& bus_name);
};

namespace {

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method, GVariant*,
               GDBusMethodInvocation* invocation, gpointer data) {
    auto* impl = static_cast<Player::Impl*>(data);
    int index = -1;
    if (g_strcmp0(iface, kPlayer) == 0) {
        const std::string m = method;
        index = m == "PlayPause" ? 0 : m == "Play" ? 1 : m == "Pause" ? 2 : -1;
    }
    // Declared methods without an action, such as Next or Seek, get an empty successful reply and
    // do nothing.
    if (index < 0 || !impl->handler) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    // Runs the command before replying, so the caller waits for it. Each path answers the
    // invocation exactly once, which also releases it.
    const int status = impl->handler(index);
    if (status == 0)
        g_dbus_method_invocation_return_value(invocation, nullptr);
    else if (status == 110)
        g_dbus_method_invocation_return_dbus_error(invocation, kNoItemError, "nothing to play");
    else
        g_dbus_method_invocation_return_dbus_error(invocation, kFailedError, "the command failed");
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* prop, GError**,
                 gpointer data) {
    return static_cast<Player::Impl*>(data)->property(iface, prop);
}

// No setter, since the XML declares each property as read only.
const GDBusInterfaceVTable kVTable = {on_method, on_get, nullptr, {}};

void on_acquired(GDBusConnection*, const gchar* name, gpointer data) { static_cast<Player::Impl*>(data)->owned = name; }

// GDBus also calls this when the name could not be had at all. If another process holds the plain
// name, a name such as org.mpris.MediaPlayer2.x.instance4711 is tried, with the process id at its
// end.
void on_lost(GDBusConnection*, const gchar*, gpointer data) {
    auto* impl = static_cast<Player::Impl*>(data);
    impl->owned.clear();
    if (impl->tried_instance || !impl->bus) return;
    // Set before asking again, so losing the second name too does not loop.
    impl->tried_instance = true;
    impl->own(std::string(kRoot) + "." + impl->name + ".instance" + std::to_string(getpid()));
}

}  // namespace

void Player::Impl::own(const std::string& bus_name) {
    if (owner) g_bus_unown_name(owner);
    // Without queueing, a taken name is refused at once, which leads to on_lost instead of a wait.
    owner = g_bus_own_name_on_connection(bus, bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_acquired,
                                         on_lost, this, nullptr);
}

Player::Player(std::string name, std::string identity) : impl_(std::make_unique<Impl>()) {
    impl_->name = std::move(name);
    impl_->identity = std::move(identity);
}

Player::~Player() {
    // Must come first: it ends the registrations that point at the Impl.
    withdraw();
    if (impl_->node) g_dbus_node_info_unref(impl_->node);
}

void Player::install(Handler handler) {
    // While connected, a second call changes nothing, and its handler is dropped.
    if (impl_->bus) return;
    impl_->handler = std::move(handler);
    impl_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Without a session bus the player stays off it, and a later install can try again.
    if (!impl_->bus) return;
    if (!impl_->node) impl_->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Registered before the name is requested, so a client that sees the name finds the objects in
    // place.
    for (int i = 0; i < 2; ++i)
        impl_->objects[i] = g_dbus_connection_register_object(impl_->bus, kPath, impl_->node->interfaces[i], &kVTable,
                                                              impl_.get(), nullptr, nullptr);
    impl_->tried_instance = false;
    impl_->own(std::string(kRoot) + "." + impl_->name);
}

void Player::publish(bool available, const std::string& title, int state) {
    impl_->available = available;
    impl_->title = available ? title : std::string();
    impl_->state = state;
    // The state is stored by now, so one published before install is what clients read afterwards.
    if (!impl_->bus || !impl_->objects[1]) return;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    // The properties that follow the published state; the others have fixed values.
    for (const char* p : {"PlaybackStatus", "Metadata", "CanPlay", "CanPause", "CanControl"})
        g_variant_builder_add(&changed, "{sv}", p, impl_->property(kPlayer, p));
    // A null destination broadcasts the signal, and the null for "as" sends an empty list of
    // invalidated properties. g_variant_new consumes the builder.
    g_dbus_connection_emit_signal(impl_->bus, nullptr, kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", kPlayer, &changed, nullptr), nullptr);
}

// Does nothing when not connected, so it can be called twice. The parsed XML is kept for another
// install.
void Player::withdraw() {
    if (!impl_->bus) return;
    if (impl_->owner) g_bus_unown_name(impl_->owner);
    impl_->owner = 0;
    impl_->owned.clear();
    for (guint& id : impl_->objects)
        if (id) g_dbus_connection_unregister_object(impl_->bus, id), id = 0;
    // Sends what is still queued before the reference goes. The session connection is shared
    // within the process, so the unref drops just this player's hold.
    g_dbus_connection_flush_sync(impl_->bus, nullptr, nullptr);
    g_object_unref(impl_->bus);
    impl_->bus = nullptr;
    // Also releases whatever the handler captured.
    impl_->handler = nullptr;
}

std::string Player::bus_name() const { return impl_->owned; }

}  // namespace mpris
