// The logind sleep watcher on a private bus (a dbus-daemon of the test's own) with a fake
// logind owning org.freedesktop.login1, and the fake watcher.
#include "engine/sleep/sleep_watcher.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/host/host.h"
#include "engine/output/null_output.h"
#include "native_host/testing/private_bus.h"

#if defined(__SANITIZE_THREAD__)
// GDBus hands messages between its worker thread and the main context with atomics and slices
// in GLib code ThreadSanitizer does not see (the system libraries are not instrumented).
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libgobject-2.0.so\n";
}
#endif

using namespace engine::sleep;

namespace {

using native_host::testing::pump_until;

// Pumps for `ms` milliseconds (to show that nothing arrives).
void pump_for(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, FALSE);
        usleep(1000);
    }
}

GDBusConnection* connect(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

class LogindOnPrivateBus : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.start()) << "dbus-daemon did not start";
        address_ = bus_.address();
        logind_ = connect(address_);
        ASSERT_TRUE(logind_);
        GVariant* r = g_dbus_connection_call_sync(logind_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        ASSERT_TRUE(r);
        g_variant_unref(r);
        other_ = connect(address_);
        ASSERT_TRUE(other_);
    }
    void TearDown() override {
        if (logind_) g_object_unref(logind_);
        if (other_) g_object_unref(other_);
    }
    static void emit(GDBusConnection* from, bool sleeping, const char* path = "/org/freedesktop/login1") {
        g_dbus_connection_emit_signal(from, nullptr, path, "org.freedesktop.login1.Manager",
                                      "PrepareForSleep", g_variant_new("(b)", sleeping), nullptr);
        g_dbus_connection_flush_sync(from, nullptr, nullptr);
    }

    std::string address_;
    native_host::testing::PrivateDbus bus_;
    GDBusConnection* logind_ = nullptr;  // owns org.freedesktop.login1
    GDBusConnection* other_ = nullptr;   // any other peer
};

TEST_F(LogindOnPrivateBus, FollowsPrepareForSleepFromLogindOnly) {
    LogindSleepWatcher watcher(address_);
    std::vector<std::string> seen;
    auto token = watcher.subscribe([&] { seen.push_back("sleep"); }, [&] { seen.push_back("wake"); });
    ASSERT_TRUE(token);
    emit(other_, true);                                    // not logind: ignored
    emit(logind_, true, "/org/freedesktop/login1/other");  // another path: ignored
    emit(logind_, true);
    emit(logind_, false);
    ASSERT_TRUE(pump_until([&] { return seen.size() >= 2; }));
    pump_for(50);
    EXPECT_EQ(seen, (std::vector<std::string>{"sleep", "wake"}));

    token.reset();
    emit(logind_, true);
    pump_for(100);
    EXPECT_EQ(seen.size(), 2u);  // nothing after the token is gone
}

// The engine host on the watcher: logind announces sleep, then wake; the wake raises the
// timing epoch and rebuilds the output with reason wake.
TEST_F(LogindOnPrivateBus, HostRebuildsAfterWake) {
    using namespace engine::host;
    LogindSleepWatcher watcher(address_);
    engine::output::NullAudioSystem audio(engine::output::Pacing::Manual);
    native_host::MainLoop loop;
    HostContext ctx{audio, loop};
    ctx.sleep_watcher = &watcher;
    ASSERT_TRUE(*ensure_started(ctx));
    ctx.health.last_anchor_ns = ctx.health.now_ns();  // a fresh anchor: only the sleep counts
    const uint32_t before = ctx.health.timing_epoch.load();
    // The watcher's match rule reaches the bus daemon on its own connection: announce until it
    // is heard (a repeated will-sleep changes nothing).
    bool heard = false;
    for (int i = 0; i < 50 && !heard; ++i) {
        emit(logind_, true);
        heard = pump_until([&] { return ctx.health.asleep.load(); }, std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(heard);
    testing::internal::CaptureStdout();
    emit(logind_, false);
    ASSERT_TRUE(pump_until([&] { return audio.outputs_made() == 2; }));  // the wake rebuild
    EXPECT_EQ(ctx.health.timing_epoch.load(), before + 1);
    ASSERT_TRUE(audio.last_output()->pull(512, 1000));
    ASSERT_TRUE(pump_until([&] { return ctx.health.reconfig_count.load() == 1; }));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[engine] riconfigurazione wake: pos 0 -> 0, "),
              std::string::npos);
    EXPECT_EQ(ctx.health.timing_epoch.load(), before + 2);
    EXPECT_EQ(ctx.health.last_event()->reason, kWake);
    EXPECT_EQ(ctx.health.state.load(), kOk);
}

TEST(LogindSleepWatcher, NoBusNoSubscription) {
    LogindSleepWatcher watcher("unix:path=/nonexistent/vontra-bus");
    EXPECT_EQ(watcher.subscribe([] {}, [] {}), nullptr);
}

TEST(FakeSleepWatcher, SimulatesForEverySubscriberUntilDropped) {
    FakeSleepWatcher fake;
    int sleeps = 0, wakes = 0;
    auto a = fake.subscribe([&] { ++sleeps; }, [&] { ++wakes; });
    auto b = fake.subscribe([&] { ++sleeps; }, [&] { ++wakes; });
    fake.simulate(true);
    fake.simulate(false);
    EXPECT_EQ(sleeps, 2);
    EXPECT_EQ(wakes, 2);
    b.reset();
    fake.simulate(false);
    EXPECT_EQ(wakes, 3);
}

}  // namespace
