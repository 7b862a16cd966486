// A window test's backend on 127.0.0.1: a free port, whether something takes connections there,
// and a stand-in started on it with the run's key (a child that ends with the test).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/child_of_test.h"

namespace desktop::test {

// A free port on 127.0.0.1 (free when asked); 0 when none could be had.
inline uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// Whether something on 127.0.0.1 takes a connection at `port` now.
inline bool takes_connections(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Starts a stand-in backend (`program`, then "--port PORT") with the run's `key` in its
// environment, as the program gives it to its own backend; the child's pid, -1 when none.
inline pid_t start_standin(std::vector<std::string> program, uint16_t port, const std::string& key) {
    program.insert(program.end(), {"--port", std::to_string(port)});
    return test_support::spawn_child(program, [&key] { setenv("QUARN_BACKEND_KEY", key.c_str(), 1); });
}

}  // namespace desktop::test
