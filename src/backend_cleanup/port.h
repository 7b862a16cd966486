// Who answers on the backend's port, and the key of one run.
//
// The program picks the backend's port and names it on the backend's command line, which every
// user of the machine can read; until the backend listens there, any local program may. The
// kernel's socket tables (/proc/net/tcp and /proc/net/tcp6) name the user of every listening
// socket, so the window gives its page the backend's address only while a program of the user's
// own listens on that port and no other user's does; while nobody listens there (the backend is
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

// The verdict on 127.0.0.1:`port` for `user` from the kernel's socket tables in `proc_net`. Tables
// that cannot be read refuse it (a missing tcp6 table, on a system without IPv6, holds no
// listener).
PortCheck check_port(uint16_t port, uid_t user, const std::filesystem::path& proc_net = "/proc/net");

// A fresh key for one run: 32 bytes from the kernel's random source as 64 lower-case hex
// digits; none, with `error` set, when the source fails.
std::optional<std::string> run_key(std::string& error);

}  // namespace backend
