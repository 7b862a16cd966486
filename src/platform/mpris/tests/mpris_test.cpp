// The MPRIS player on a private session bus (a dbus-daemon of the test's own), driven through
// a second connection the way a desktop's media keys drive it.
#include "platform/mpris/mpris.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "native_host/testing/private_bus.h"

#if defined(__SANITIZE_THREAD__)
// GDBus hands messages between its worker thread and the main context with atomics and slices
// in GLib code ThreadSanitizer does not see (the system libraries are not instrumented).
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libgobject-2.0.so\n";
}
#endif

namespace {

using native_host::testing::pump_until;

// The daemon is started once for the whole suite, while each test gets a connection of its own.
// Names owned on the bus are therefore shared between tests, which is why the tests use different
// player names.
class PrivateBus : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(bus_.start()) << "dbus-daemon did not start";
        // GIO finds the session bus through this variable, so it has to be set before a player
        // first asks for the bus; otherwise the player would look for the desktop's real one.
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
        address_ = bus_.address();
    }
    static void TearDownTestSuite() { bus_.stop(); }

    void SetUp() override {
        // A separate connection, not GIO's shared session-bus object, so the calls pass through
        // the daemon as another program's would. The message-bus flag makes it register with the
        // daemon, which is needed to address peers by name.
        client = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        ASSERT_TRUE(client);
    }
    void TearDown() override { g_object_unref(client); }

    // An empty `error` means the call succeeded. `value` is then a reference the receiver must
    // release.
    struct Answer {
        bool done = false;
        GVariant* value = nullptr;
        std::string error;
    };
    static void on_reply(GObject* src, GAsyncResult* res, gpointer data) {
        auto* a = static_cast<Answer*>(data);
        GError* err = nullptr;
        a->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        if (err) {
            // Null when the error carries no D-Bus name, as with a local timeout; the message text
            // then stands in, so a failure still gives a non-empty `error`.
            gchar* remote = g_dbus_error_get_remote_error(err);
            a->error = remote ? remote : err->message;
            g_free(remote);
            g_error_free(err);
        }
        a->done = true;
    }
    // The call is asynchronous because the player answers from the main context of this same
    // thread: a blocking call would keep the player from running until the 2000 ms timeout. `a` is
    // on the stack and on_reply writes to it, so the loop is pumped until `done`.
    Answer call(const std::string& name, const char* iface, const char* method, GVariant* args = nullptr) {
        Answer a;
        g_dbus_connection_call(client, name.c_str(), "/org/mpris/MediaPlayer2", iface, method, args, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, on_reply, &a);
        EXPECT_TRUE(pump_until([&] { return a.done; }));
        return a;
    }
    GVariant* get(const std::string& name, const char* prop) {
        Answer a = call(name, "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", "org.mpris.MediaPlayer2.Player", prop));
        EXPECT_EQ(a.error, "") << prop;
        if (!a.value) return nullptr;
        GVariant* inner = nullptr;
        // Get answers a tuple holding one variant. Unpacking with "(v)" gives a reference of its
        // own, so the tuple can be released first; the caller releases the result, which is null
        // after a failed call.
        g_variant_get(a.value, "(v)", &inner);
        g_variant_unref(a.value);
        return inner;
    }
    std::string status(const std::string& name) {
        GVariant* v = get(name, "PlaybackStatus");
        // The string belongs to `v`, so it is copied before `v` is released.
        std::string s = v ? g_variant_get_string(v, nullptr) : "";
        if (v) g_variant_unref(v);
        return s;
    }

    static inline native_host::testing::PrivateDbus bus_;
    static inline std::string address_;
    GDBusConnection* client = nullptr;
};

}  // namespace

TEST_F(PrivateBus, StatusTitleAndKeys) {
    std::vector<int> pressed;
    // Captured by reference: changing it between calls chooses what the handler returns to the
    // next key.
    int answer = 110;
    mpris::Player player("ruxotest", "Ruxo");
    player.install([&](int index) {
        pressed.push_back(index);
        return answer;
    });
    // The bus grants the name by a message, so it shows up only after the main context has run.
    ASSERT_TRUE(pump_until([&] { return !player.bus_name().empty(); }));
    const std::string name = player.bus_name();
    EXPECT_EQ(name, "org.mpris.MediaPlayer2.ruxotest");

    // Installed: nothing to play, controls disabled; a key answers the "no item" error.
    EXPECT_EQ(status(name), "Stopped");
    GVariant* can = get(name, "CanPlay");
    ASSERT_TRUE(can);
    EXPECT_FALSE(g_variant_get_boolean(can));
    g_variant_unref(can);
    EXPECT_EQ(call(name, "org.mpris.MediaPlayer2.Player", "PlayPause").error, mpris::kNoItemError);

    player.publish(true, "X", 2);
    EXPECT_EQ(status(name), "Paused");
    GVariant* meta = get(name, "Metadata");
    ASSERT_TRUE(meta);
    gchar* title = nullptr;
    ASSERT_TRUE(g_variant_lookup(meta, "xesam:title", "s", &title));
    EXPECT_STREQ(title, "X");
    g_free(title);
    g_variant_unref(meta);

    answer = 0;
    Answer ok = call(name, "org.mpris.MediaPlayer2.Player", "PlayPause");
    EXPECT_EQ(ok.error, "");
    if (ok.value) g_variant_unref(ok.value);
    EXPECT_EQ(call(name, "org.mpris.MediaPlayer2.Player", "Play").error, "");
    EXPECT_EQ(call(name, "org.mpris.MediaPlayer2.Player", "Pause").error, "");
    EXPECT_EQ(call(name, "org.mpris.MediaPlayer2.Player", "Next").error, "");  // not ours: a no-op
    answer = 200;
    EXPECT_EQ(call(name, "org.mpris.MediaPlayer2.Player", "PlayPause").error, mpris::kFailedError);
    // In order: PlayPause answered 110, PlayPause answered 0, Play, Pause, PlayPause answered 200.
    // Next adds no entry, and the first 0 shows that a key reaches the handler even while the
    // controls are disabled.
    EXPECT_EQ(pressed, (std::vector<int>{0, 0, 1, 2, 0}));

    player.publish(true, "X", 1);
    EXPECT_EQ(status(name), "Playing");

    // Withdrawn twice: the name is gone and a key reaches nobody.
    player.withdraw();
    player.withdraw();
    EXPECT_EQ(player.bus_name(), "");
    EXPECT_NE(call(name, "org.mpris.MediaPlayer2.Player", "PlayPause").error, "");
    // Still the five presses from before the withdrawal.
    EXPECT_EQ(pressed.size(), 5u);
}

// A second program takes the instance name beside the first.
TEST_F(PrivateBus, TakenNameFallsBackToTheInstanceName) {
    mpris::Player first("ruxodup", "Ruxo"), second("ruxodup", "Ruxo");
    first.install([](int) { return 0; });
    // The first player must own the name before the second asks for it, or either could win. Both
    // live in this process, so the suffix expected below is this process's pid.
    ASSERT_TRUE(pump_until([&] { return !first.bus_name().empty(); }));
    second.install([](int) { return 0; });
    ASSERT_TRUE(pump_until([&] { return !second.bus_name().empty(); }));
    EXPECT_EQ(second.bus_name(), "org.mpris.MediaPlayer2.ruxodup.instance" + std::to_string(getpid()));
}
