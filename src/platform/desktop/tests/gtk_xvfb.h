// GTK tests under a private Xvfb: the test environment that starts the server and GTK on it, and
// a pump of the default main context until a condition holds.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <thread>

#include "platform/desktop/tests/xvfb.h"

namespace desktop::test {

class XvfbEnvironment : public testing::Environment {
public:
    // A failure here is not fatal: a fatal one would have every test reported as skipped, and
    // each test then fails on its own without a display.
    void SetUp() override { EXPECT_TRUE(xvfb_.start() && gtk_init_check(nullptr, nullptr)) << "no Xvfb"; }

private:
    Xvfb xvfb_;
};

// Runs the default main context until `done()` holds; false after `limit`.
template <class Pred>
bool pump_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace desktop::test
