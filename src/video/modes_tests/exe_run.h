// Whole runs of the quarn-ko executable for the command-mode tests.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace modes_test {

struct ProcessRun {
    int status;  // exit code, or 128 + signal
    std::vector<std::string> lines;
};

// Runs quarn-ko with `args`, its standard output read line by line; `on_first_line` is called
// with the child's pid once its first line arrived.
ProcessRun run_exe(const std::vector<std::string>& args, const std::function<void(pid_t)>& on_first_line = {});
// Sends SIGTERM to the child (for `on_first_line`).
void terminate(pid_t pid);

}  // namespace modes_test
