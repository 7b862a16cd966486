// The backend's port from the window, in-process under a private Xvfb: the program's command
// table under the interface's own bundle. While another user (nobody) listens on the backend's
// port the page says the port is held by another program and nothing reaches that listener;
// while nobody listens there the page waits for its backend and sends nothing; once the user's
// own backend (the stand-in) listens there, the page reaches it, with the key.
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

#include <atomic>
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
// connection until `stop()`, which answers the count. Given a port, it listens there only once
// `listen_now()` asks it to; otherwise at once, on a port of the kernel's choosing.
struct ForeignListener {
    pid_t pid = -1;
    uint16_t port = 0;
    int hold = -1, result = -1, go = -1, told = -1;

    explicit ForeignListener(uid_t uid, uint16_t at = 0) {
        int port_pipe[2], hold_pipe[2], result_pipe[2], go_pipe[2];
        if (pipe2(port_pipe, O_CLOEXEC) != 0 || pipe2(hold_pipe, O_CLOEXEC) != 0 ||
            pipe2(result_pipe, O_CLOEXEC) != 0 || pipe2(go_pipe, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(port_pipe[0]);
            close(hold_pipe[1]);
            close(result_pipe[0]);
            close(go_pipe[1]);
            if (setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
            char c;
            if (at != 0 && read(go_pipe[0], &c, 1) != 1) _exit(1);
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(at);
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
        close(go_pipe[0]);
        hold = hold_pipe[1];
        result = result_pipe[0];
        go = go_pipe[1];
        told = port_pipe[0];
        if (at == 0) listen_now();
    }
    // Listens now (at the port given); whether it does.
    bool listen_now() {
        if (port == 0 && write(go, "l", 1) == 1 && read(told, &port, sizeof port) != sizeof port) port = 0;
        return port != 0;
    }
    // Ends the listener; the connections it took.
    uint32_t stop() {
        close(go);
        close(told);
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

// Pumps until the page's text holds `needle`; whether it came to, with the last text in `text`.
bool page_shows(WebKitWebView* view, const std::string& needle, std::string& text) {
    return pump_until([&] { return (text = page_text(view)).find(needle) != std::string::npos; });
}

// The program's command table, for the backend at `port` with `key`, under the interface's own
// bundle in the main window; `view` is null, with `error` set, when the window did not open. The
// states outlive the bus, whose thread may still be answering the page as the test ends.
struct PortWindow {
    native_host::ManagedState states;
    native_host::AsyncRuntime runtime;
    native_host::CommandBus bus{runtime};
    std::unique_ptr<quarn_ko::desktop_app::AppContext> context;
    std::shared_ptr<desktop::Shell> shell;
    WebKitWebView* view = nullptr;
    std::string error;

    PortWindow(uint16_t port, const std::string& key, desktop::test::BeforeReply before_reply = {}) {
        states.manage(std::make_shared<quarn_ko::desktop_app::BackendEndpoint>(
            quarn_ko::desktop_app::BackendEndpoint{port, key}));
        quarn_ko::desktop_app::register_commands(bus, {});
        context = quarn_ko::desktop_app::build_context();
        shell = desktop::test::bus_shell(&context->permissions, bus, runtime, &states, std::move(before_reply));
        view = desktop::test::open_main_window(*shell, &error);
    }
};

}  // namespace

TEST(BackendPortWindow, AnotherUsersListenerIsRefusedAndTheOwnBackendIsReachedWithTheKey) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's listener needs root to make";
    ForeignListener foreign(65534);
    ASSERT_NE(foreign.port, 0);
    const std::string key(64, 'a');

    PortWindow window(foreign.port, key);
    WebKitWebView* view = window.view;
    ASSERT_TRUE(view) << window.error;

    std::string text;
    ASSERT_TRUE(page_shows(view, "Another program holds Ruxo's backend port", text)) << text;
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
    ASSERT_TRUE(page_shows(view, "Not Found", text)) << text;
    EXPECT_EQ(text.find("Another program holds"), std::string::npos) << text;
    EXPECT_EQ(text.find("does not carry"), std::string::npos) << text;
    kill(backend, SIGTERM);
    waitpid(backend, nullptr, 0);
}

// While the user's own backend is still starting nobody listens on its port, and the window gives
// the page no address: another user who takes the port in that moment (here, at once after the
// window answered the page's first ask) receives nothing. The page says the port is held, shows
// the backend starting again once the port is free, and reaches the backend once it listens.
TEST(BackendPortWindow, NothingIsSentBeforeTheOwnBackendListens) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's listener needs root to make";
    uint16_t port = 0;
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port = ntohs(addr.sin_port);
        close(fd);
    }
    ForeignListener foreign(65534, port);
    const std::string key(64, 'b');

    // What the reply hook touches outlives the window's bus.
    std::atomic<int> asks{0};
    std::atomic<bool> taken{false};
    PortWindow window(port, key, [&](const std::string& command, const native_host::Reply&) {
        if (command == "backend_address" && asks++ == 0) taken = foreign.listen_now();
    });
    WebKitWebView* view = window.view;
    ASSERT_TRUE(view) << window.error;

    std::string text;
    ASSERT_TRUE(page_shows(view, "Another program holds Ruxo's backend port", text)) << text;
    EXPECT_TRUE(taken.load());
    EXPECT_EQ(foreign.stop(), 0u);

    // Nobody listens now: the backend is starting, and the page keeps asking.
    ASSERT_TRUE(pump_until([&] {
        text = page_text(view);
        return text.find("Starting backend") != std::string::npos && text.find("Another program holds") == std::string::npos;
    })) << text;
    const int asked = asks.load();
    ASSERT_TRUE(pump_until([&] { return asks.load() >= asked + 2; }));

    const pid_t backend = start_backend(port, key);
    ASSERT_TRUE(pump_until([&] { return takes_connections(port); }, std::chrono::seconds(60)));
    ASSERT_TRUE(page_shows(view, "Not Found", text)) << text;
    EXPECT_EQ(text.find("does not carry"), std::string::npos) << text;
    kill(backend, SIGTERM);
    waitpid(backend, nullptr, 0);
}
