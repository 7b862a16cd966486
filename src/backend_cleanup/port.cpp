#include "backend_cleanup/port.h"

#include <pwd.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "shown/shown.h"

namespace backend {
namespace {

// The bytes of an address column ("0100007F" or 32 digits for IPv6): each group of eight hex
// digits is one 32-bit word printed in the machine's byte order, so its bytes in memory are the
// address's bytes in network order.
std::optional<std::vector<unsigned char>> address_bytes(std::string_view hex) {
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    std::vector<unsigned char> bytes;
    for (size_t at = 0; at < hex.size(); at += 8) {
        uint32_t word = 0;
        const auto [end, ec] = std::from_chars(hex.data() + at, hex.data() + at + 8, word, 16);
        if (ec != std::errc() || end != hex.data() + at + 8) return std::nullopt;
        unsigned char four[4];
        std::memcpy(four, &word, 4);
        bytes.insert(bytes.end(), four, four + 4);
    }
    return bytes;
}

// Whether a listener bound to these address bytes takes connections to 127.0.0.1: bound to it
// or to every address, in IPv4 or as an IPv6 socket (every address, or the IPv4-mapped forms of
// 127.0.0.1 and 0.0.0.0, which an IPv6 socket that is not v6-only answers for).
bool takes_loopback(const std::vector<unsigned char>& a) {
    static const std::vector<unsigned char> v4_loopback = {127, 0, 0, 1}, v4_any = {0, 0, 0, 0},
                                            v6_any(16, 0),
                                            v6_mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1},
                                            v6_mapped_any = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    return a == v4_loopback || a == v4_any || a == v6_any || a == v6_mapped || a == v6_mapped_any;
}

template <class T>
bool number(std::string_view text, T& out, int base = 10) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// The table's text; none with `error` set when it cannot be read.
std::optional<std::string> read_table(const std::filesystem::path& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = shown::name(path.string()) + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        error = shown::name(path.string()) + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return text.str();
}

std::string user_name(uid_t uid) {
    passwd entry{}, *found = nullptr;
    std::array<char, 4096> buffer{};
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

}  // namespace

std::vector<uid_t> loopback_listeners(std::string_view table, uint16_t port) {
    constexpr std::string_view kListen = "0A";
    std::vector<uid_t> users;
    std::istringstream lines{std::string(table)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream row(line);
        std::vector<std::string> fields;
        for (std::string f; row >> f && fields.size() < 8;) fields.push_back(f);
        // sl, local address:port, remote address:port, state, queues, timer, retransmits, uid
        if (fields.size() < 8 || fields[0].empty() || fields[0].back() != ':' || fields[3] != kListen) continue;
        const std::string& local = fields[1];
        const size_t colon = local.find(':');
        uint16_t local_port = 0;
        uid_t uid = 0;
        if (colon == std::string::npos || !number(std::string_view(local).substr(colon + 1), local_port, 16) ||
            local_port != port || !number(fields[7], uid))
            continue;
        const auto bytes = address_bytes(std::string_view(local).substr(0, colon));
        if (bytes && takes_loopback(*bytes)) users.push_back(uid);
    }
    return users;
}

PortCheck port_verdict(uint16_t port, const std::vector<uid_t>& listeners, uid_t user) {
    for (uid_t uid : listeners)
        if (uid != user)
            return {PortState::refused, "127.0.0.1:" + std::to_string(port) +
                                            ", the port of Ruxo's backend, is held by another program, run by user " +
                                            user_name(uid) + ": Ruxo will not connect to it."};
    return {listeners.empty() ? PortState::not_listening : PortState::own, {}};
}

PortCheck check_port(uint16_t port, uid_t user, const std::filesystem::path& proc_net) {
    const auto unknown = [&](const std::string& error) {
        return PortCheck{PortState::refused, "Ruxo cannot tell which program listens on 127.0.0.1:" +
                                                 std::to_string(port) + ", its backend's port (" + error +
                                                 "), so it will not connect to it."};
    };
    std::string error;
    const auto v4 = read_table(proc_net / "tcp", error);
    if (!v4) return unknown(error);
    std::vector<uid_t> users = loopback_listeners(*v4, port);
    if (const auto v6 = read_table(proc_net / "tcp6", error)) {
        for (uid_t uid : loopback_listeners(*v6, port)) users.push_back(uid);
    } else if (std::filesystem::exists(proc_net / "tcp6")) {
        return unknown(error);
    }
    return port_verdict(port, users, user);
}

std::optional<std::string> run_key(std::string& error) {
    std::array<unsigned char, 32> bytes{};
    for (size_t got = 0; got < bytes.size();) {
        const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::strerror(errno);
            return std::nullopt;
        }
        got += static_cast<size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes) {
        key += kHex[b >> 4];
        key += kHex[b & 15];
    }
    return key;
}

}  // namespace backend
