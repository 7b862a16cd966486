#include "backend_cleanup/port.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <fstream>
#include <set>

#include "backend_cleanup/tests/temp_dir.h"
#include "testing/child_of_test.h"

namespace {

// The tables as a little-endian machine prints them: 0100007F is 127.0.0.1, A0F2 port 41202.
static_assert(std::endian::native == std::endian::little);

constexpr uint16_t kPort = 41202;
const char* const kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string row(const std::string& local, const std::string& state, const std::string& uid) {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000 " + uid +
           "        0 1234 1 0000000000000000 100 0 0 10 0\n";
}

TEST(BackendPort, ListenersThatTakeLoopbackConnectionsToThePort) {
    struct Case {
        const char* what;
        std::string line;
        std::vector<uid_t> users;
    };
    const std::string v6_any = "00000000000000000000000000000000", v6_loopback = "00000000000000000000000001000000",
                      v6_mapped = "0000000000000000FFFF00000100007F";
    // The last three lines must yield no user: a second header after the one the loop puts first,
    // a row that stops before its uid, and an address with G, which is no hex digit.
    const Case cases[] = {
        {"127.0.0.1, listening", row("0100007F:A0F2", "0A", "65534"), {65534}},
        {"every address", row("00000000:A0F2", "0A", "1001"), {1001}},
        {"IPv6, every address", row(v6_any + ":A0F2", "0A", "1002"), {1002}},
        {"IPv6, mapped 127.0.0.1", row(v6_mapped + ":A0F2", "0A", "1003"), {1003}},
        {"IPv6, mapped 0.0.0.0", row("0000000000000000FFFF000000000000:A0F2", "0A", "1009"), {1009}},
        {"IPv6 loopback: no IPv4 connection reaches it", row(v6_loopback + ":A0F2", "0A", "1004"), {}},
        {"127.0.0.2", row("0200007F:A0F2", "0A", "1005"), {}},
        {"another port", row("0100007F:A0F3", "0A", "1006"), {}},
        {"a connection, not a listener", row("0100007F:A0F2", "01", "1007"), {}},
        {"the header", kHeader, {}},
        {"a cut row", "   0: 0100007F:A0F2 00000000:0000 0A\n", {}},
        {"a bad address", row("0100007G:A0F2", "0A", "1008"), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(backend::loopback_listeners(kHeader + c.line, kPort), c.users) << c.what;
}

// What the socket diagnostics report of a listener decides whether it takes 127.0.0.1's
// connections: its address, whether an IPv6 socket is v6-only, and the interface it is bound to.
TEST(BackendPort, AListenerIsJudgedByWhetherItWouldTakeTheConnection) {
    using backend::Listener;
    // Bytes here stand in network order, not as the tables print them. The round brackets of
    // v4_any and v6_any ask for 4 and 16 zero bytes; braces would give a two-byte list.
    const std::vector<unsigned char> v4_loopback = {127, 0, 0, 1}, v4_any(4, 0), v4_other = {127, 0, 0, 2},
                                     v6_any(16, 0),
                                     v6_mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1},
                                     v6_loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Interface indexes: eth only has to differ from lo, the one handed to takes_loopback. A
    // listener bound to no interface has 0 in its last field.
    constexpr uint32_t lo = 1, eth = 2;
    struct Case {
        const char* what;
        Listener listener;
        bool takes;
    };
    const Case cases[] = {
        {"127.0.0.1", {AF_INET, v4_loopback, 0, false, 0}, true},
        {"every IPv4 address", {AF_INET, v4_any, 0, false, 0}, true},
        {"127.0.0.2", {AF_INET, v4_other, 0, false, 0}, false},
        {"every IPv6 address, dual-stack", {AF_INET6, v6_any, 0, false, 0}, true},
        {"every IPv6 address, v6-only", {AF_INET6, v6_any, 0, true, 0}, false},
        {"IPv4-mapped 127.0.0.1", {AF_INET6, v6_mapped, 0, false, 0}, true},
        {"::1", {AF_INET6, v6_loopback, 0, false, 0}, false},
        {"127.0.0.1 bound to the loopback interface", {AF_INET, v4_loopback, 0, false, lo}, true},
        {"every address bound to another interface", {AF_INET, v4_any, 0, false, eth}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(backend::takes_loopback(c.listener, lo), c.takes) << c.what;
}

// The verdict from the users of the port's listeners: nobody yet, only the user's own, or another
// user's among them.
TEST(BackendPort, OnlyTheUsersOwnListenerIsGrantedAndNobodyListeningIsNotYet) {
    using backend::PortState;
    struct Case {
        const char* what;
        std::vector<uid_t> listeners;
        PortState state;
    };
    const Case cases[] = {
        {"nobody listens yet", {}, PortState::not_listening},
        {"the user's own", {1000}, PortState::own},
        {"the user's own on both tables", {1000, 1000}, PortState::own},
        {"another user's", {4242}, PortState::refused},
        {"another user's beside the user's own", {1000, 4242}, PortState::refused},
        {"root's, for a user who is not root", {0}, PortState::refused},
    };
    for (const Case& c : cases) {
        const backend::PortCheck check = backend::port_verdict(kPort, c.listeners, 1000);
        EXPECT_EQ(check.state, c.state) << c.what;
        EXPECT_EQ(check.refusal.empty(), c.state != PortState::refused) << c.what << ": " << check.refusal;
    }
    EXPECT_EQ(backend::port_verdict(kPort, {4242}, 1000).refusal,
              "127.0.0.1:41202, the port of Ruxo's backend, is held by another program, run by user uid 4242: Ruxo "
              "will not connect to it.");
}

// The verdict from the tables of a folder standing for /proc/net.
TEST(BackendPort, AnotherUsersListenerIsRefusedAndTheUsersOwnIsNot) {
    using backend::PortState;
    TempDir dir;
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next check reads it; writing the same name again replaces the text.
    const auto write = [&](const char* name, const std::string& text) { std::ofstream(dir.path / name) << text; };
    // The user's own listener is in one table and the foreign one in the other, so a check that
    // stopped at the match in tcp would grant the port.
    write("tcp", kHeader + row("0100007F:A0F2", "0A", "1000"));
    write("tcp6", kHeader + row("00000000000000000000000000000000:A0F2", "0A", "4242"));
    const auto refused = backend::check_port_tables(kPort, 1000, dir.path);
    EXPECT_EQ(refused.state, PortState::refused);
    EXPECT_NE(refused.refusal.find("uid 4242"), std::string::npos) << refused.refusal;

    write("tcp6", kHeader + row("00000000000000000000000000000000:A0F2", "0A", "1000"));
    EXPECT_EQ(backend::check_port_tables(kPort, 1000, dir.path).state, PortState::own);
    EXPECT_EQ(backend::check_port_tables(kPort + 1, 1000, dir.path).state, PortState::not_listening);
    // Without IPv6 there is no tcp6 table.
    std::filesystem::remove(dir.path / "tcp6");
    EXPECT_EQ(backend::check_port_tables(kPort, 1000, dir.path).state, PortState::own);
    // Tables that cannot be read leave nothing to go on.
    std::filesystem::remove(dir.path / "tcp");
    // With both tables gone the answer is refused rather than not_listening: an unknown owner must
    // not pass for a free port.
    const auto unknown = backend::check_port_tables(kPort, 1000, dir.path);
    EXPECT_EQ(unknown.state, PortState::refused);
    EXPECT_NE(unknown.refusal.find("Ruxo cannot tell which program listens on 127.0.0.1:41202"), std::string::npos)
        << unknown.refusal;
}

// Where a test listener is bound: 127.0.0.1, every IPv6 address, or the IPv4-mapped 0.0.0.0 of an
// IPv6 socket (which takes 127.0.0.1's connections as well).
enum class Bound { v4_loopback, v6_any, v6_mapped_any, v6_only_any };

// A listening socket made in a child that becomes `uid` first when asked, alive until `close_fd`
// is closed. Its port, or 0.
uint16_t listen_as(Bound bound, std::optional<uid_t> uid, pid_t& pid, int& close_fd) {
    const int family = bound == Bound::v4_loopback ? AF_INET : AF_INET6;
    // port_pipe carries the port from child to parent. hold_pipe never carries a byte: the child
    // blocks reading it, and the parent ends that by closing the write end.
    int port_pipe[2], hold_pipe[2];
    if (pipe(port_pipe) != 0 || pipe(hold_pipe) != 0) return 0;
    pid = test_support::start_child();
    if (pid == 0) {
        close(port_pipe[0]);
        // The child drops its own copy of the write end; while it held one, its read below could
        // never reach end of file.
        close(hold_pipe[1]);
        // The group goes first, since setgid would be refused once setuid has given up root. _exit
        // leaves without running the exit handlers copied from the test process.
        if (uid && (setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(1);
        const int fd = socket(family, SOCK_STREAM, 0);
        const int only = bound == Bound::v6_only_any ? 1 : 0;
        // Set to 0 as well as to 1, because the system's default can be either, and before bind,
        // after which it can no longer be changed.
        if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        // Zeroed, so the port asked for is 0 and bind picks a free one; getsockname then writes
        // the chosen port back into addr.
        sockaddr_storage addr{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            a->sin6_family = AF_INET6;
            if (bound == Bound::v6_mapped_any) inet_pton(AF_INET6, "::ffff:0.0.0.0", &a->sin6_addr);
            else a->sin6_addr = in6addr_any;
            len = sizeof *a;
        }
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            _exit(1);
        const uint16_t port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                                      : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
        // Sent only once listen has succeeded, so a parent that has read the port can check it at
        // once without racing the socket.
        if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
        char c;
        while (read(hold_pipe[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    // If the parent kept its copy of this end, its read below would hang when the child exits
    // without sending a port; closed, the read comes up short and the port is 0.
    close(port_pipe[1]);
    close(hold_pipe[0]);
    close_fd = hold_pipe[1];
    uint16_t port = 0;
    if (read(port_pipe[0], &port, sizeof port) != sizeof port) port = 0;
    close(port_pipe[0]);
    return port;
}

// The kernel's own view: a listener that another user (nobody) made on the port and that takes
// 127.0.0.1's connections is refused, with the user named; a v6-only one, which takes none, holds
// nothing; the user's own is granted, and once it is gone nobody listens.
TEST(BackendPort, TheKernelNamesTheListenersUser) {
    using backend::PortState;
    const bool root = geteuid() == 0;
    for (const Bound family : {Bound::v4_loopback, Bound::v6_any, Bound::v6_mapped_any, Bound::v6_only_any}) {
        for (const bool foreign : {false, true}) {
            if (foreign && !root) continue;
            pid_t pid = -1;
            int hold = -1;
            const uint16_t port = listen_as(family, foreign ? std::optional<uid_t>(65534) : std::nullopt, pid, hold);
            ASSERT_NE(port, 0);
            const auto check = backend::check_port(port, geteuid());
            if (family == Bound::v6_only_any) {
                EXPECT_EQ(check.state, PortState::not_listening) << check.refusal;
            } else if (foreign) {
                EXPECT_EQ(check.state, PortState::refused) << static_cast<int>(family);
                EXPECT_NE(check.refusal.find("is held by another program, run by user nobody (uid 65534)"),
                          std::string::npos)
                    << check.refusal;
            } else {
                EXPECT_EQ(check.state, PortState::own) << static_cast<int>(family);
            }
            // The tables, where the diagnostics cannot be asked, agree but for the v6-only socket.
            if (family != Bound::v6_only_any) {
                // A table row has no v6-only column, so there such a socket counts as taking every
                // address; hence it is left out of the comparison.
                EXPECT_EQ(backend::check_port_tables(port, geteuid()).state, check.state);
            }
            // The order matters: waiting before the close would block for good, and checking
            // before the child has ended could still find its socket.
            close(hold);
            waitpid(pid, nullptr, 0);
            EXPECT_EQ(backend::check_port(port, geteuid()).state, PortState::not_listening) << static_cast<int>(family);
        }
    }
    std::string error;
    EXPECT_TRUE(backend::diagnosed_listeners(1, error)) << error;
    // Placed at the end, so that the cases with the user's own listener have run before the test
    // is marked as skipped.
    if (!root) GTEST_SKIP() << "another user's listener needs root to make";
}

// A key is 64 lower-case hex digits, that is 32 bytes. The set keeps equal keys once, so a size of
// 2 shows that the two calls gave different keys.
TEST(BackendPort, EachRunHasItsOwnKey) {
    std::set<std::string> keys;
    for (int i = 0; i < 2; ++i) {
        std::string error;
        const auto key = backend::run_key(error);
        ASSERT_TRUE(key) << error;
        EXPECT_EQ(key->size(), 64u);
        EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos) << *key;
        keys.insert(*key);
    }
    EXPECT_EQ(keys.size(), 2u);
}

}  // namespace
