// Test support for code on D-Bus: a private dbus-daemon of the test's own, and pumping the
// default main context until something arrived.
#pragma once

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include "testing/child_of_test.h"

namespace native_host::testing {

// Pumps the default main context until `done` or `limit`; whether `done` came.
template <class F>
bool pump_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        usleep(1000);
    }
    return true;
}

// A session-type dbus-daemon on its own address, ended by stop() or the destructor.
class PrivateDbus {
public:
    // Starts the daemon; false when it did not start.
    bool start() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid_ = test_support::start_child();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
            _exit(127);
        }
        close(fds[1]);
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
        close(fds[0]);
        return !address_.empty();
    }
    void stop() {
        if (pid_ > 0) kill(pid_, SIGTERM), waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    ~PrivateDbus() { stop(); }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

}  // namespace native_host::testing
