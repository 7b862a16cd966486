// A private Xvfb for the window tests: started on a display number of its own, with GTK and
// WebKit pointed at it; stopped at the end of the test program.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "testing/child_of_test.h"

namespace desktop::test {

class Xvfb {
public:
    // Starts the server and sets DISPLAY (and the WebKit settings a headless root run needs).
    // A server that cannot take its display is started again on another, a few times.
    bool start() {
        std::string display;
        for (int attempt = 0; attempt < 8 && display.empty(); ++attempt) display = launch();
        if (display.empty()) return false;
        setenv("DISPLAY", display.c_str(), 1);
        setenv("GDK_BACKEND", "x11", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        // WebKit's sandbox refuses to run as root (tests only).
        if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
        return true;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    // One server on a display number drawn at random well above the low numbers that servers
    // choosing the first free display take: its display (":N"), or "" after reaping it.
    std::string launch() {
        VONTRA_HOUSE_EXCEPTION("the number of a display of the test's own, which test programs running at once "
                               "must not share: no input of the test",
                               std::random_device seed;)
        const std::string number = std::to_string(std::uniform_int_distribution<int>(300, 30000)(seed));
        const std::string display = ":" + number;
        pid_ = test_support::start_child();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            // No reset when the last client leaves: a reset while a test program connects refuses it.
            execlp("Xvfb", "Xvfb", display.c_str(), "-noreset", "-screen", "0", "1920x1200x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) return {};
        // The display counts once this server is still alive and accepts a connection (a server
        // whose display is taken exits).
        const std::string socket_path = "/tmp/.X11-unix/X" + number;
        for (int i = 0; i < 250; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return {};
            }
            const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
            const bool connected = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            if (s >= 0) close(s);
            if (connected && waitpid(pid_, &status, WNOHANG) == 0) {
                // The display answers as this server (its screen size) and not as another one.
                if (geometry(":" + number) == "1920 1200") return ":" + number;
                break;
            }
            usleep(20000);
        }
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return {};
    }

    // What `xdotool getdisplaygeometry` reports for a display ("" when it cannot connect).
    static std::string geometry(const std::string& display) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return {};
        const pid_t child = test_support::start_child();
        if (child == 0) {
            dup2(out[1], 1);
            setenv("DISPLAY", display.c_str(), 1);
            execlp("xdotool", "xdotool", "getdisplaygeometry", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string text;
        char buf[64];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        waitpid(child, nullptr, 0);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    pid_t pid_ = -1;
};

}  // namespace desktop::test
