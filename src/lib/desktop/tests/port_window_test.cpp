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

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend_cleanup/child.h"

#include "lib/desktop/commands.h"
#include "lib/desktop/context.h"
#include "lib/desktop/tests/bus_window.h"
#include "lib/desktop/tests/local_backend.h"
#include "platform/desktop/tests/gtk_xvfb.h"
#include "platform/desktop/tests/run_js.h"
#include "testing/child_of_test.h"

extern "C" char** environ;

// Font and text-rendering caches of the system libraries and WebKit's live until exit.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libpangoft2\nleak:libpango-1.0\nleak:libcairo.so\n"
           "leak:libjavascriptcoregtk-4.1.so\nleak:libglib-2.0\nleak:libgobject-2.0\n";
}

using desktop::test::pump_until;
using desktop::test::run_js;

namespace {

using desktop::test::free_port;
using desktop::test::start_standin;
using desktop::test::takes_connections;

const auto* const kEnv = testing::AddGlobalTestEnvironment(new desktop::test::XvfbEnvironment);

// A listener on 127.0.0.1 made by another user in a child process: it takes and counts every
// connection, reads what each sends first (answering nothing), until `stop()`, which answers the
// count. Given a port, it listens there only once `listen_now()` asks it to; otherwise at once,
// on a port of the kernel's choosing.
struct ForeignListener {
    pid_t pid = -1;
    uint16_t port = 0;
    int hold = -1, result = -1, go = -1, told = -1;
    // When it took its first connection (CLOCK_MONOTONIC, ns; 0 for none), once stopped.
    int64_t first_ns = 0;
    // The heads of the connections that sent something other than the page's challenge (GET
    // /quarn/proof) or the browser's preflight of a request (OPTIONS, which carries no
    // credential), as far as the first 4 KiB, once stopped.
    std::vector<std::string> beyond_challenges;

    // Where it listens: 127.0.0.1; ::ffff:0.0.0.0 on an IPv6 socket, which takes 127.0.0.1's
    // connections too; or every IPv6 address on a v6-only socket, which takes none of them.
    enum class Bound { loopback, mapped_any, v6_only_any };

    explicit ForeignListener(uid_t uid, uint16_t at = 0, Bound where = Bound::loopback) {
        const bool mapped_any = where != Bound::loopback;
        int port_pipe[2], hold_pipe[2], result_pipe[2], go_pipe[2];
        if (pipe2(port_pipe, O_CLOEXEC) != 0 || pipe2(hold_pipe, O_CLOEXEC) != 0 ||
            pipe2(result_pipe, O_CLOEXEC) != 0 || pipe2(go_pipe, O_CLOEXEC) != 0)
            return;
        pid = test_support::start_child();
        if (pid == 0) {
            close(port_pipe[0]);
            close(hold_pipe[1]);
            close(result_pipe[0]);
            close(go_pipe[1]);
            // (each way it can fail ends it with a status of its own, which the test shows)
            if (setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
            char c;
            if (at != 0 && !exchange(go_pipe[0], &c, 1, true)) _exit(2);
            const int fd = socket(mapped_any ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
            const int v6_only = where == Bound::v6_only_any ? 1 : 0;
            if (mapped_any) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(at);
            sockaddr_in6 addr6{};
            addr6.sin6_family = AF_INET6;
            if (where == Bound::mapped_any) inet_pton(AF_INET6, "::ffff:0.0.0.0", &addr6.sin6_addr);
            else addr6.sin6_addr = in6addr_any;
            addr6.sin6_port = htons(at);
            sockaddr* bound = mapped_any ? reinterpret_cast<sockaddr*>(&addr6) : reinterpret_cast<sockaddr*>(&addr);
            socklen_t len = mapped_any ? sizeof addr6 : sizeof addr;
            const int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            // As a listener lying in wait does: bind again until the port is free, or until the
            // test lets it go.
            while (fd >= 0 && bind(fd, bound, len) != 0) {
                pollfd let_go{hold_pipe[0], POLLIN, 0};
                if (poll(&let_go, 1, 1) > 0) _exit(3);
            }
            if (fd < 0 || listen(fd, 16) != 0 || getsockname(fd, bound, &len) != 0) _exit(4);
            const uint16_t p = ntohs(mapped_any ? addr6.sin6_port : addr.sin_port);
            if (!exchange(port_pipe[1], &p, sizeof p, false)) _exit(5);
            uint32_t accepted = 0;
            std::string more;  // each head that is neither, ended by a NUL
            int64_t first = 0;
            for (;;) {
                pollfd fds[2] = {{fd, POLLIN, 0}, {hold_pipe[0], POLLIN, 0}};
                if (poll(fds, 2, -1) < 0) continue;
                if (fds[0].revents & POLLIN) {
                    const int c = accept(fd, nullptr, nullptr);
                    if (c >= 0) {
                        if (accepted++ == 0) {
                            timespec ts{};
                            clock_gettime(CLOCK_MONOTONIC, &ts);
                            first = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
                        }
                        // What the connection sends first, read until its head ends, or until
                        // nothing more comes within a moment (nothing counts as nothing sent).
                        std::string got;
                        char chunk[1024];
                        pollfd in{c, POLLIN, 0};
                        while (got.size() < 4096 && got.find("\r\n\r\n") == std::string::npos && poll(&in, 1, 200) > 0) {
                            const ssize_t n = recv(c, chunk, sizeof chunk, 0);
                            if (n <= 0) break;
                            got.append(chunk, static_cast<size_t>(n));
                        }
                        if (!got.empty() && !got.starts_with("GET /quarn/proof?nonce=") && !got.starts_with("OPTIONS ")) {
                            more.append(got.data(), std::min<size_t>(got.size(), 4096)).push_back('\0');
                        }
                        close(c);
                    }
                }
                if (fds[1].revents) break;
            }
            const auto more_size = static_cast<uint32_t>(more.size());
            _exit(exchange(result_pipe[1], &accepted, sizeof accepted, false) &&
                          exchange(result_pipe[1], &first, sizeof first, false) &&
                          exchange(result_pipe[1], &more_size, sizeof more_size, false) &&
                          exchange(result_pipe[1], more.data(), more.size(), false)
                      ? 0
                      : 6);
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
    // Listens now (at the port given); whether it does, and when it does not, why in `why`.
    bool listen_now() {
        if (port == 0 && !(exchange(go, "l", 1, false) && exchange(told, &port, sizeof port, true))) {
            port = 0;
            int status = 0;
            why = waitpid(pid, &status, WNOHANG) == pid
                      ? "the listener ended: " + std::string(WIFEXITED(status) ? "status " : "signal ") +
                            std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status))
                      : "the listener is running but did not say its port: " + std::string(strerror(errno));
        }
        return port != 0;
    }
    // Ends the listener; the connections it took.
    uint32_t stop() {
        close(go);
        close(told);
        close(hold);
        uint32_t accepted = 0;
        if (!exchange(result, &accepted, sizeof accepted, true)) accepted = UINT32_MAX;
        if (!exchange(result, &first_ns, sizeof first_ns, true)) first_ns = 0;
        uint32_t size = 0;
        std::string heads;
        if (exchange(result, &size, sizeof size, true)) heads.resize(size);
        if (size == 0 || !exchange(result, heads.data(), size, true)) heads.clear();
        for (size_t at = 0; at < heads.size();) {
            const size_t end = heads.find('\0', at);
            beyond_challenges.push_back(heads.substr(at, end - at));
            at = end + 1;
        }
        close(result);
        waitpid(pid, nullptr, 0);
        return accepted;
    }
    std::string why;

private:
    // Reads or writes all `n` bytes, through any signal that cuts the call short.
    static bool exchange(int fd, const void* data, size_t n, bool reading) {
        auto* at = static_cast<char*>(const_cast<void*>(data));
        while (n > 0) {
            const ssize_t k = reading ? read(fd, at, n) : write(fd, at, n);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return false;
            at += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
};

// What may cross the gap from the window's check to the connection it allows, to a listener that
// took the port in it: the check's challenge and the browser's preflights (OPTIONS), which carry
// no credential, and the requests already under way when the backend ended: those whose challenge
// the backend answered before it ended (and, for a request the browser preflights, whose preflight
// it answered too; the browser sends the request itself on a connection of its own). Such a
// request carries the credential of a nonce of its own, a digest under the run's key, which the
// next backend never shares; never the key itself, and nothing without a credential.
void expect_only_credentials(const ForeignListener& foreign, const std::string& key) {
    for (const std::string& head : foreign.beyond_challenges) {
        EXPECT_EQ(head.find(key), std::string::npos) << head;
        const size_t line_end = head.find("\r\n");
        const std::string line = head.substr(0, line_end);
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(lower.find("\r\nx-quarn-auth: ") != std::string::npos || line.find("quarn_auth=") != std::string::npos)
            << head;
    }
}

// The user's own backend: the stand-in with the run's key, listening on the port.
pid_t start_backend(uint16_t port, const std::string& key) {
    return start_standin({QUARN_TEST_PYTHON, QUARN_TEST_STANDIN}, port, key);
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

    PortWindow(uint16_t port, const std::string& key, desktop::test::BeforeReply before_reply = {})
        : PortWindow(std::make_shared<quarn_ko::desktop_app::BackendEndpoint>(
                         quarn_ko::desktop_app::BackendEndpoint{port, key}),
                     std::move(before_reply)) {}

    explicit PortWindow(std::shared_ptr<quarn_ko::desktop_app::BackendEndpoint> endpoint,
                        desktop::test::BeforeReply before_reply = {}) {
        states.manage(std::move(endpoint));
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
    // It says what frees the port (the backend ends when it cannot take it), and its one action,
    // Retry, has the focus.
    EXPECT_NE(text.find("Close that program, then quit Ruxo and open it again."), std::string::npos) << text;
    EXPECT_TRUE(pump_until([&] { return run_js(view, "return document.activeElement?.textContent ?? ''") == "\"Retry\""; }))
        << run_js(view, "return document.activeElement?.outerHTML ?? ''");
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

// Another user's v6-only listener on every IPv6 address of the backend's port takes none of
// 127.0.0.1's connections: it holds nothing, and the page reaches the user's own backend there,
// never saying that another program holds the port.
TEST(BackendPortWindow, AV6OnlyListenerOfAnotherUsersHoldsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's listener needs root to make";
    ForeignListener foreign(65534, 0, ForeignListener::Bound::v6_only_any);
    ASSERT_NE(foreign.port, 0) << foreign.why;
    const std::string key(64, 'a');
    const pid_t backend = start_backend(foreign.port, key);
    ASSERT_TRUE(pump_until([&] { return takes_connections(foreign.port); }, std::chrono::seconds(60)));
    PortWindow window(foreign.port, key);
    ASSERT_TRUE(window.view) << window.error;
    std::string text;
    ASSERT_TRUE(page_shows(window.view, "Not Found", text)) << text;
    EXPECT_EQ(text.find("Another program holds"), std::string::npos) << text;
    EXPECT_EQ(foreign.stop(), 0u);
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

namespace {

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}


// The window's own backend as the program starts it: the stand-in as a child, its output
// forwarded into the endpoint's tail, its end marked on the endpoint and told to the page of
// the window given to `tell` (as the program tells its main window).
struct OwnBackend {
    std::shared_ptr<quarn_ko::desktop_app::BackendEndpoint> endpoint;
    std::unique_ptr<backend::Child> child;
    std::thread pump;
    struct Teller {
        std::mutex mu;
        std::shared_ptr<desktop::Shell> shell;
    };
    std::shared_ptr<Teller> teller = std::make_shared<Teller>();

    void tell(std::shared_ptr<desktop::Shell> shell) {
        std::lock_guard lock(teller->mu);
        teller->shell = std::move(shell);
    }

    OwnBackend(uint16_t port, const std::string& key)
        : endpoint(std::make_shared<quarn_ko::desktop_app::BackendEndpoint>(
              quarn_ko::desktop_app::BackendEndpoint{port, key})) {
        endpoint->exited = std::make_shared<std::atomic<bool>>(false);
        endpoint->tail = std::make_shared<backend::OutputTail>();
        endpoint->on_end = [teller = teller](const std::string& payload) {
            std::lock_guard lock(teller->mu);
            if (teller->shell) teller->shell->emit_to("main", "quarn://backend-ended", payload);
        };
        auto queue = std::make_shared<backend::EventQueue>();
        std::vector<std::string> env;
        for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
        env.push_back("QUARN_BACKEND_KEY=" + key);
        std::string error;
        child = backend::spawn_child({QUARN_TEST_PYTHON, QUARN_TEST_STANDIN, "--port", std::to_string(port)}, env,
                                     queue, error);
        if (!child) {
            ADD_FAILURE() << error;
            return;
        }
        pump = std::thread([queue, endpoint = endpoint] { quarn_ko::desktop_app::forward_backend_output(*queue, *endpoint); });
    }
    ~OwnBackend() {
        if (child) child->kill();
        if (pump.joinable()) pump.join();
    }
};

}  // namespace

// The backend's end is the page's end. Once the window knows its backend has ended it gives the
// address no more, and the page shows the end with the backend's last lines. Every connection
// waits for a check of its own: here the window's check says the port is the backend's, and in
// the gap before the connection it allows the backend dies and another user takes its port. The
// connections that check and the checks before it allowed are the only ones that listener gets,
// and the gap is measured.
TEST(BackendPortWindow, TheBackendsEndIsThePagesEndAndOnlyTheLastChecksConnectionCrossesTheGap) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's listener needs root to make";
    const uint16_t port = free_port();
    ASSERT_NE(port, 0);
    ForeignListener foreign(65534, port);
    const std::string key(64, 'c');
    OwnBackend own(port, key);
    ASSERT_TRUE(own.child);
    ASSERT_TRUE(pump_until([&] { return takes_connections(port); }, std::chrono::seconds(60)));

    std::mutex mu;
    std::vector<int64_t> gaps_from;  // when each grant left the window
    std::atomic<bool> plant{false}, planted{false};
    int64_t planted_after = 0;
    PortWindow window(own.endpoint, [&](const std::string& command, const native_host::Reply& reply) {
        if (command != "backend_address" || !reply.ok || reply.body.find("\"base\"") == std::string::npos) return;
        std::lock_guard lock(mu);
        gaps_from.push_back(monotonic_ns());
        if (!plant || planted) return;
        // The check said the port is the backend's; before the page has the answer, the backend
        // is killed and another user listens there.
        own.child->kill();
        own.child->join();  // reaped: its port is free
        planted = foreign.listen_now();
        planted_after = gaps_from.back();
    });
    WebKitWebView* view = window.view;
    ASSERT_TRUE(view) << window.error;
    std::string text;
    ASSERT_TRUE(page_shows(view, "Not Found", text)) << text;
    // Every connection asked first: grants keep coming while the page works.
    size_t grants = 0;
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lock(mu);
        return (grants = gaps_from.size()) >= 3;
    }));

    plant = true;
    ASSERT_TRUE(page_shows(view, "Ruxo's backend has ended", text)) << text;
    EXPECT_TRUE(planted.load()) << foreign.why;
    EXPECT_NE(text.find(quarn_ko::desktop_app::kBackendEndedText), std::string::npos) << text;
    EXPECT_NE(text.find("[quarn-ko] backend terminated: code none, signal 9"), std::string::npos) << text;
    EXPECT_EQ(text.find("Starting backend"), std::string::npos) << text;
    const uint32_t taken = foreign.stop();
    // Only the few connections that checks made before the listener came allowed can have
    // reached it: every later one asked first and was refused.
    EXPECT_LE(taken, 8u);
    expect_only_credentials(foreign, key);
    if (taken > 0) {
        const double gap_ms = static_cast<double>(foreign.first_ns - planted_after) / 1e6;
        RecordProperty("check_to_connection_ms", std::to_string(gap_ms));
        std::printf("[ measure  ] check to connection: %.2f ms (%u connection(s) crossed the gap)\n", gap_ms, taken);
        EXPECT_GE(gap_ms, 0.0);
    }
}

// The window tells the page the moment its backend ends: with every ask of the page's held
// unanswered from then on, the page still shows the end, with the backend's last lines, and the
// other user's listener that takes the port meanwhile is sent nothing.
TEST(BackendPortWindow, TheWindowTellsThePageOfTheEndAtOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's listener needs root to make";
    const uint16_t port = free_port();
    ASSERT_NE(port, 0);
    ForeignListener foreign(65534, port);
    const std::string key(64, 'f');
    OwnBackend own(port, key);
    ASSERT_TRUE(own.child);
    ASSERT_TRUE(pump_until([&] { return takes_connections(port); }, std::chrono::seconds(60)));
    // Once the backend is killed, the window answers no ask of the page's until the test ends.
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false, released = false;
    PortWindow window(own.endpoint, [&](const std::string& command, const native_host::Reply&) {
        if (command != "backend_address") return;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !hold || released; });
    });
    ASSERT_TRUE(window.view) << window.error;
    own.tell(window.shell);
    std::string text;
    ASSERT_TRUE(page_shows(window.view, "Not Found", text)) << text;
    {
        std::lock_guard lock(mu);
        hold = true;
    }
    own.child->kill();
    own.child->join();
    const bool planted = foreign.listen_now();
    const bool shown = page_shows(window.view, "Ruxo's backend has ended", text);
    {
        std::lock_guard lock(mu);
        released = true;
    }
    cv.notify_all();
    ASSERT_TRUE(shown) << text;
    EXPECT_TRUE(planted) << foreign.why;
    EXPECT_NE(text.find("[quarn-ko] backend terminated: code none, signal 9"), std::string::npos) << text;
    // A check the window answered just before the kill may still cross the gap.
    EXPECT_LE(foreign.stop(), 8u);
    expect_only_credentials(foreign, key);
}

// What the page shows when the window has no backend to give it: one that died at its start
// (here on another user's listener on ::ffff:0.0.0.0, which takes 127.0.0.1's connections) is
// shown as ended with its last lines, never as starting; one the window refused to start (a folder
// on its installation's way) is shown with the window's words.
TEST(BackendPortWindow, ABackendThatDiedAtItsStartOrWasRefusedIsShownSo) {
    const bool root = geteuid() == 0;
    {
        const uint16_t port = free_port();
        std::optional<ForeignListener> foreign;
        if (root) {
            foreign.emplace(65534, port, ForeignListener::Bound::mapped_any);
            ASSERT_TRUE(foreign->listen_now());
        }
        const std::string key(64, 'd');
        // Not root: the user's own listener stands in for the other one.
        pid_t holder = -1;
        if (!root) {
            holder = start_backend(port, key);
            ASSERT_TRUE(pump_until([&] { return takes_connections(port); }, std::chrono::seconds(60)));
        }
        OwnBackend own(port, key);
        ASSERT_TRUE(pump_until([&] { return own.endpoint->exited->load(); }, std::chrono::seconds(60)));
        PortWindow window(own.endpoint);
        ASSERT_TRUE(window.view) << window.error;
        std::string text;
        ASSERT_TRUE(page_shows(window.view, "Ruxo's backend has ended", text)) << text;
        EXPECT_NE(text.find("quarn-backend: cannot listen on 127.0.0.1:" + std::to_string(port) +
                            ": Address already in use"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("[quarn-ko] backend terminated: code 1, signal none"), std::string::npos) << text;
        if (foreign) {
            EXPECT_EQ(foreign->stop(), 0u);
        }
        if (holder > 0) {
            kill(holder, SIGTERM);
            waitpid(holder, nullptr, 0);
        }
    }
    {
        auto endpoint = std::make_shared<quarn_ko::desktop_app::BackendEndpoint>(
            quarn_ko::desktop_app::BackendEndpoint{free_port(), std::string(64, 'e')});
        endpoint->refused = "Ruxo will not run its backend from /srv/x/backend/v: the folder /srv/x belongs to another "
                            "user, nobody (uid 65534).";
        PortWindow window(endpoint);
        ASSERT_TRUE(window.view) << window.error;
        std::string text;
        ASSERT_TRUE(page_shows(window.view, "Ruxo won't start its backend", text)) << text;
        EXPECT_NE(text.find(endpoint->refused), std::string::npos) << text;
    }
}
