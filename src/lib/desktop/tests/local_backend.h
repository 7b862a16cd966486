// A window test's backend on 127.0.0.1: a free port, whether something takes connections there,
// and a stand-in started on it with the run's key (a child that ends with the test).
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/child_of_test.h"
#include "testing/local_port.h"

namespace desktop::test {

using test_support::free_port;
using test_support::takes_connections;

// Starts a stand-in backend (`program`, then "--port PORT") with the run's `key` in its
// environment, as the program gives it to its own backend; the child's pid, -1 when none.
inline pid_t start_standin(std::vector<std::string> program, uint16_t port, const std::string& key) {
    program.insert(program.end(), {"--port", std::to_string(port)});
    return test_support::spawn_child(program, [&key] { setenv("QUARN_BACKEND_KEY", key.c_str(), 1); });
}

}  // namespace desktop::test
