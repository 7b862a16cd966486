// Whole runs of the quarn-ko executable for the command-mode tests.
#pragma once

#include <string>
#include <vector>

namespace modes_test {

struct ProcessRun {
    int status;  // exit code, or 128 + signal
    std::vector<std::string> lines;
};

// Runs quarn-ko with `args`, its standard output read line by line; with
// `term_after_first_line`, sends SIGTERM once a line arrived.
ProcessRun run_exe(const std::vector<std::string>& args, bool term_after_first_line = false);

}  // namespace modes_test
