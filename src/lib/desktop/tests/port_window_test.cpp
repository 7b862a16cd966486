// The backend's port from the window, in-process under a private Xvfb: the program's command
// table under the interface's own bundle. While another user (nobody) listens on the backend's
// port the page says the port is held by another program and nothing reaches that listener;
// once the user's own backend (the stand-in) listens there, the page reaches it, with the key.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "lib/desktop/commands.h"
#include "lib/desktop/context.h"
#include "lib/desktop/tests/bus_window.h"
#include "platform/desktop/tests/gtk_xvfb.h"
#include "platform/desktop/tests/run_js.h"

// Font and text-rendering caches of the system libraries and WebKit's live until exit.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libpangoft2\nleak:libpango-1.0\nleak:libcairo.so\n"
           "leak:libjavascriptcoregtk-4.1.so\nleak:libglib-2.0\nleak:libgobject-2.0\n";
}

using desktop::test::pump_until;
using desktop::test::run_js;

namespace {

const auto* const kEnv = testing::AddGlobalTestEnvironment(new desktop::test::XvfbEnvironment);

// A listener on 127.0.0.1 made by another user in a child process: it takes and counts every
// connection until `stop()`, which answers the count.
struct ForeignListener {
    pid_t pid = -1;
    uint16_t port = 0;
    int hold = -1, result = -1;

    explicit ForeignListener(uid_t uid) {
        int port_pipe[2], hold_pipe[2], result_pipe[2];
        if (pipe2(port_pipe, O_CLOEXEC) != 0 || pipe2(hold_pipe, O_CLOEXEC) != 0 || pipe2(result_pipe, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(port_pipe[0]);
            close(hold_pipe[1]);
            close(result_pipe[0]);
            if (setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof addr;
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0 ||
                getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
                _exit(1);
            const uint16_t p = ntohs(addr.sin_port);
            if (write(port_pipe[1], &p, sizeof p) != sizeof p) _exit(1);
            uint32_t accepted = 0;
            for (;;) {
                pollfd fds[2] = {{fd, POLLIN, 0}, {hold_pipe[0], POLLIN, 0}};
                if (poll(fds, 2, -1) < 0) continue;
                if (fds[0].revents & POLLIN) {
                    const int c = accept(fd, nullptr, nullptr);
                    if (c >= 0) {
                        ++accepted;
                        close(c);
                    }
                }
                if (fds[1].revents) break;
            }
            _exit(write(result_pipe[1], &accepted, sizeof accepted) == sizeof accepted ? 0 : 1);
        }
        close(port_pipe[1]);
        close(hold_pipe[0]);
        close(result_pipe[1]);
        hold = hold_pipe[1];
        result = result_pipe[0];
        if (read(port_pipe[0], &port, sizeof port) != sizeof port) port = 0;
        close(port_pipe[0]);
    }
    // Ends the listener; the connections it took.
    uint32_t stop() {
        close(hold);
        uint32_t accepted = 0;
        if (read(result, &accepted, sizeof accepted) != sizeof accepted) accepted = UINT32_MAX;
        close(result);
        waitpid(pid, nullptr, 0);
        return accepted;
    }
};

// The user's own backend: the stand-in with the run's key, listening on the port.
pid_t start_backend(uint16_t port, const std::string& key) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("QUARN_BACKEND_KEY", key.c_str(), 1);
        const std::string p = std::to_string(port);
        execl(QUARN_TEST_PYTHON, QUARN_TEST_PYTHON, QUARN_TEST_STANDIN, "--port", p.c_str(), nullptr);
        _exit(127);
    }
    return pid;
}

bool takes_connections(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

std::string page_text(WebKitWebView* view) { return run_js(view, "return document.body.innerText"); }

}  // namespace

TEST(BackendPortWindow, AnotherUsersListenerIsRefusedAndTheOwnBackendIsReachedWithTheKey) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's listener needs root to make";
    ForeignListener foreign(65534);
    ASSERT_NE(foreign.port, 0);
    const std::string key(64, 'a');

    // The states outlive the bus, whose thread may still be answering the page as the test ends.
    native_host::ManagedState states;
    native_host::AsyncRuntime runtime;
    native_host::CommandBus bus{runtime};
    states.manage(std::make_shared<quarn_ko::desktop_app::BackendEndpoint>(
        quarn_ko::desktop_app::BackendEndpoint{foreign.port, key}));
    quarn_ko::desktop_app::register_commands(bus, {});
    const auto context = quarn_ko::desktop_app::build_context();
    std::shared_ptr<desktop::Shell> shell = desktop::test::bus_shell(&context->permissions, bus, runtime, &states);
    std::string error;
    WebKitWebView* view = desktop::test::open_main_window(*shell, &error);
    ASSERT_TRUE(view) << error;

    std::string text;
    ASSERT_TRUE(pump_until([&] {
        return (text = page_text(view)).find("Another program holds Ruxo's backend port") != std::string::npos;
    })) << text;
    EXPECT_NE(text.find("127.0.0.1:" + std::to_string(foreign.port) +
                        ", the port of Ruxo's backend, is held by another program, run by user nobody (uid 65534)"),
              std::string::npos)
        << text;
    // What the web view draws now, for a look (quarn_port_held.png in the temporary folder).
    struct Shot {
        bool done = false;
        cairo_surface_t* surface = nullptr;
    } shot;
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* v, GAsyncResult* r, gpointer data) {
            auto* s = static_cast<Shot*>(data);
            s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(v), r, nullptr);
            s->done = true;
        },
        &shot);
    ASSERT_TRUE(pump_until([&] { return shot.done; }));
    ASSERT_TRUE(shot.surface);
    EXPECT_EQ(cairo_surface_write_to_png(
                  shot.surface, (std::filesystem::temp_directory_path() / "quarn_port_held.png").c_str()),
              CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(shot.surface);
    EXPECT_EQ(foreign.stop(), 0u);

    // The port is the user's own backend's now: the page, still trying every second, reaches it,
    // and its answer (no route, 404, where a request without the key gets 401) shows on Home.
    const pid_t backend = start_backend(foreign.port, key);
    ASSERT_TRUE(pump_until([&] { return takes_connections(foreign.port); }, std::chrono::seconds(60)));
    ASSERT_TRUE(pump_until([&] { return (text = page_text(view)).find("Not Found") != std::string::npos; })) << text;
    EXPECT_EQ(text.find("Another program holds"), std::string::npos) << text;
    EXPECT_EQ(text.find("does not carry"), std::string::npos) << text;
    kill(backend, SIGTERM);
    waitpid(backend, nullptr, 0);
}
