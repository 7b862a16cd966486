// Who answers on the backend's port, and the key of one run.
//
// The program picks the backend's port and names it on the backend's command line, which every
// user of the machine can read; until the backend listens there, any local program may. The
// kernel's socket diagnostics (or, where they cannot be asked, its tables /proc/net/tcp and
// /proc/net/tcp6) name the user of every listening socket, so the window gives its page the
// backend's address only while a program of the user's own listens on that port and no other
// user's listener would take the page's connections; while nobody listens there (the backend is
// still starting) the page waits and asks again, sending nothing. The key travels to the backend in its environment, which only
// its own user (and root) can read, and to the page through the window's bridge; the backend
// answers only requests that carry it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace backend {

// The variable the backend reads its key from.
inline constexpr const char* kKeyVariable = "QUARN_BACKEND_KEY";

// The users of the listening sockets in one socket table (the text of /proc/net/tcp or
// /proc/net/tcp6) that take connections to 127.0.0.1:`port`: bound to it, to every address
// (0.0.0.0 or ::), or to ::ffff:127.0.0.1 or ::ffff:0.0.0.0. Lines that do not read as a table row are skipped.
std::vector<uid_t> loopback_listeners(std::string_view table, uint16_t port);

// What the window may do with 127.0.0.1:<port> now.
enum class PortState {
    not_listening,  // nobody listens there yet: the backend is still starting
    own,            // only the user's own programs listen there: the page may have the address
    refused,        // another user's program listens there, or the tables cannot be read
};

struct PortCheck {
    PortState state = PortState::not_listening;
    // For `refused`, why, as the text the user reads.
    std::string refusal;
};

// The verdict on 127.0.0.1:`port` for `user`, from the users of the listeners that take
// connections to it (those of both tables): any other user's refuses it, whoever else listens.
PortCheck port_verdict(uint16_t port, const std::vector<uid_t>& listeners, uid_t user);

// A listening socket as the kernel's socket diagnostics report it.
struct Listener {
    int family = 0;                       // AF_INET or AF_INET6
    std::vector<unsigned char> address;   // 4 or 16 bytes, in network order
    uid_t uid = 0;
    bool v6_only = false;                 // an IPv6 socket that takes no IPv4 connection
    uint32_t device = 0;                  // the interface it is bound to, 0 for none
};

// Whether `l` would take a connection to 127.0.0.1 (its port aside): bound to 127.0.0.1 or to
// every address in IPv4, or an IPv6 socket that is not v6-only bound to every address or to the
// IPv4-mapped 127.0.0.1 or 0.0.0.0; and bound to no interface, or to the loopback one
// (`loopback_device`).
bool takes_loopback(const Listener& l, uint32_t loopback_device);

// The listening TCP sockets on `port`, in IPv4 and IPv6, from the kernel's socket diagnostics
// (netlink), which are asked for listeners alone: what they cost does not grow with the
// connections anyone has open. None, with `error` set, when they cannot be asked.
std::optional<std::vector<Listener>> diagnosed_listeners(uint16_t port, std::string& error);

// The verdict on 127.0.0.1:`port` for `user` from the kernel's socket tables in `proc_net`. Tables
// that cannot be read refuse it (a missing tcp6 table, on a system without IPv6, holds no
// listener). The tables do not tell a v6-only socket: an IPv6 one on every address counts.
PortCheck check_port_tables(uint16_t port, uid_t user, const std::filesystem::path& proc_net = "/proc/net");

// The verdict on 127.0.0.1:`port` for `user`: from the listeners that would take the page's
// connections, as the socket diagnostics report them; where those cannot be asked, from the
// socket tables.
PortCheck check_port(uint16_t port, uid_t user);

// A fresh key for one run: 32 bytes from the kernel's random source as 64 lower-case hex
// digits; none, with `error` set, when the source fails.
std::optional<std::string> run_key(std::string& error);

}  // namespace backend
