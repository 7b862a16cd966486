// Who answers on the backend's port, and the key of one run.
//
// The program picks the backend's port and names it on the backend's command line, which every
// user of the machine can read; until the backend listens there, any local program may. The
// kernel's socket tables (/proc/net/tcp and /proc/net/tcp6) name the user of every listening
// socket, so the window gives its page the backend's address only while no other user's
// program listens on that port. The key travels to the backend in its environment, which only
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
// (0.0.0.0 or ::), or to ::ffff:127.0.0.1. Lines that do not read as a table row are skipped.
std::vector<uid_t> loopback_listeners(std::string_view table, uint16_t port);

// Why the page must not be given 127.0.0.1:`port`, as the text the user reads: a listener there
// that belongs to another user than `user`, or tables that cannot be read (a missing tcp6 table,
// on a system without IPv6, holds no listener). None when nobody listens there, or only `user`.
std::optional<std::string> port_refusal(uint16_t port, uid_t user,
                                        const std::filesystem::path& proc_net = "/proc/net");

// A fresh key for one run: 32 bytes from the kernel's random source as 64 lower-case hex
// digits; none, with `error` set, when the source fails.
std::optional<std::string> run_key(std::string& error);

}  // namespace backend
