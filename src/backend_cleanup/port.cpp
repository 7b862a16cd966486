#include "backend_cleanup/port.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <linux/rtnetlink.h>

#include "shown/shown.h"

namespace backend {
namespace {

// The bytes of an address column ("0100007F" or 32 digits for IPv6): each group of eight hex
// digits is one 32-bit word printed in the machine's byte order, so its bytes in memory are the
// address's bytes in network order.
std::optional<std::vector<unsigned char>> address_bytes(std::string_view hex) {
    // On a little-endian machine "0100007F" parses to the word 0x0100007F, whose bytes in memory
    // are 7F 00 00 01, that is 127.0.0.1.
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    std::vector<unsigned char> bytes;
    for (size_t at = 0; at < hex.size(); at += 8) {
        uint32_t word = 0;
        const auto [end, ec] = std::from_chars(hex.data() + at, hex.data() + at + 8, word, 16);
        // The end is checked too, because from_chars stops without an error at the first character
        // that is not a hex digit.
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

// Succeeds only if the whole text is one number that fits T: an empty text, "12x" and, for a
// 16-bit T in base 16, "10000" all fail.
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

// Not knowing is reported as refused rather than not_listening, which would tell the caller that
// the port is merely still unused.
PortCheck unknown_listeners(uint16_t port, const std::string& error) {
    return PortCheck{PortState::refused, "Ruxo cannot tell which program listens on 127.0.0.1:" + std::to_string(port) +
                                             ", its backend's port (" + error + "), so it will not connect to it."};
}

}  // namespace

// Works row by row and keeps duplicates, so a user with two matching listeners appears twice. The
// state column is hexadecimal: "0A" is 10, the value of TCP_LISTEN. The heading row drops out
// because its first field does not end in a colon.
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
        // The port column is hexadecimal while the uid is decimal: "0100007F:1F90" is port 8080 on
        // 127.0.0.1.
        if (colon == std::string::npos || !number(std::string_view(local).substr(colon + 1), local_port, 16) ||
            local_port != port || !number(fields[7], uid))
            continue;
        const auto bytes = address_bytes(std::string_view(local).substr(0, colon));
        if (bytes && takes_loopback(*bytes)) users.push_back(uid);
    }
    return users;
}

// For user 1000, listeners {1000, 1001} are refused with 1001 named, {1000, 1000} gives own and an
// empty list gives not_listening. Root's listener counts as another user's unless the user is
// root.
PortCheck port_verdict(uint16_t port, const std::vector<uid_t>& listeners, uid_t user) {
    for (uid_t uid : listeners)
        if (uid != user)
            return {PortState::refused, "127.0.0.1:" + std::to_string(port) +
                                            ", the port of Ruxo's backend, is held by another program, run by user " +
                                            shown::user(uid) + ": Ruxo will not connect to it."};
    return {listeners.empty() ? PortState::not_listening : PortState::own, {}};
}

PortCheck check_port_tables(uint16_t port, uid_t user, const std::filesystem::path& proc_net) {
    std::string error;
    const auto v4 = read_table(proc_net / "tcp", error);
    if (!v4) return unknown_listeners(port, error);
    std::vector<uid_t> users = loopback_listeners(*v4, port);
    // A missing tcp6 also fills `error`, but the text is used only when the file exists and still
    // could not be read.
    if (const auto v6 = read_table(proc_net / "tcp6", error)) {
        for (uid_t uid : loopback_listeners(*v6, port)) users.push_back(uid);
    } else if (std::filesystem::exists(proc_net / "tcp6")) {
        return unknown_listeners(port, error);
    }
    return port_verdict(port, users, user);
}

bool takes_loopback(const Listener& l, uint32_t loopback_device) {
    // A socket bound to another interface does not receive what arrives over loopback, so it
    // cannot answer for 127.0.0.1.
    if (l.device != 0 && l.device != loopback_device) return false;
    if (l.family == AF_INET6 && l.v6_only) return false;
    // This picks the overload that compares bytes; the length of the address, 4 or 16, decides
    // which forms can match.
    return takes_loopback(l.address);
}

// Sends one dump request per address family over a single socket and filters the answers by port
// here, since the request names none. Each failure gives up the whole result, because a partial
// list could hide another user's listener. The error text is taken before close, which may change
// errno.
std::optional<std::vector<Listener>> diagnosed_listeners(uint16_t port, std::string& error) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    std::vector<Listener> found;
    for (const int family : {AF_INET, AF_INET6}) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } ask{};
        ask.header.nlmsg_len = sizeof ask;
        ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        ask.header.nlmsg_seq = static_cast<uint32_t>(family);
        ask.request.sdiag_family = static_cast<uint8_t>(family);
        // The field is a bit mask of states, so the listening state, 10, becomes bit 10.
        ask.request.sdiag_protocol = IPPROTO_TCP;
        // Listeners only: the kernel leaves every connection out of the answer.
        ask.request.idiag_states = 1u << TCP_LISTEN;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
            error = std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        alignas(nlmsghdr) char buffer[32768];
        // One dump may arrive in several datagrams. It is read through to NLMSG_DONE before the
        // next family is asked on the same socket.
        for (bool done = false; !done;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? std::strerror(errno) : "the kernel's socket diagnostics ended their answer early";
                ::close(fd);
                return std::nullopt;
            }
            // Each message whole in what came (the header's own macros compare a signed count).
            const auto got = static_cast<size_t>(n);
            const auto message = [&](size_t at) { return reinterpret_cast<nlmsghdr*>(buffer + at); };
            // The order of the tests matters: the header must fit before its length is read, and
            // `got - at` is unsigned, so `at` must be known to lie within the data first. A length
            // of at least one header guarantees that the walk advances. Steps are rounded up to 4
            // bytes, so a message of 73 bytes moves `at` by 76.
            for (size_t at = 0; at + sizeof(nlmsghdr) <= got && message(at)->nlmsg_len >= sizeof(nlmsghdr) &&
                                message(at)->nlmsg_len <= got - at;
                 at += NLMSG_ALIGN(message(at)->nlmsg_len)) {
                nlmsghdr* h = message(at);
                if (h->nlmsg_type == NLMSG_DONE) {
                    // The break leaves only the walk through this buffer; `done` is what ends the
                    // receiving loop.
                    done = true;
                    break;
                }
                if (h->nlmsg_type == NLMSG_ERROR) {
                    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                    // The kernel sends the error as a negative errno, -2 for ENOENT, hence the
                    // sign change.
                    error = std::strerror(-e->error);
                    ::close(fd);
                    return std::nullopt;
                }
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
                const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                // The port arrives in network byte order and must be converted before the
                // comparison.
                if (m->idiag_state != TCP_LISTEN || ntohs(m->id.idiag_sport) != port) continue;
                Listener l;
                l.family = m->idiag_family;
                const auto* bytes = reinterpret_cast<const unsigned char*>(m->id.idiag_src);
                // The source field has room for 16 bytes; an IPv4 address fills only the first
                // four.
                l.address.assign(bytes, bytes + (l.family == AF_INET ? 4 : 16));
                l.uid = m->idiag_uid;
                l.device = m->id.idiag_if;
                // The attributes after the message: an IPv6 socket's says whether it is v6-only.
                int attrs = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
                // Without the attribute v6_only stays false, so the socket is counted as one that
                // takes IPv4 connections.
                for (auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, attrs); a = RTA_NEXT(a, attrs))
                    if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1)
                        l.v6_only = *static_cast<const unsigned char*>(RTA_DATA(a)) != 0;
                found.push_back(std::move(l));
            }
        }
    }
    ::close(fd);
    return found;
}

// Only a failed query falls back to the tables; an empty list is a real answer and leads to
// not_listening.
PortCheck check_port(uint16_t port, uid_t user) {
    std::string error;
    const auto listeners = diagnosed_listeners(port, error);
    if (!listeners) return check_port_tables(port, user);
    const uint32_t loopback = ::if_nametoindex("lo");
    std::vector<uid_t> users;
    for (const Listener& l : *listeners)
        if (takes_loopback(l, loopback)) users.push_back(l.uid);
    return port_verdict(port, users, user);
}

std::optional<std::string> run_key(std::string& error) {
    std::array<unsigned char, 32> bytes{};
    // getrandom may return fewer bytes than asked or be interrupted, so the loop continues from
    // `got` until all 32 are filled.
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
        // The high half goes first: 0xA7 becomes "a7", and leading zeros are kept, so the key
        // always has 64 digits.
        key += kHex[b >> 4];
        key += kHex[b & 15];
    }
    return key;
}

}  // namespace backend
