// Program entry of quarn-ko: which use of the executable the command line asks for.
#pragma once

#include <string>
#include <vector>

namespace quarn_ko {

enum class Use { Render, Analyze, Application };

struct Decision {
    Use use = Use::Application;
    std::string path;  // the argument after the flag, "" when the flag was the last one
};

// Scans every argument (the program path included) for an exact "--quarn-render", then, only
// when there is none, for "--quarn-analyze"; the first match takes the next argument as its path.
Decision decide(const std::vector<std::string>& command_line);

// Runs the command mode `d` names and returns its exit code; -1 for the application.
int run_command_mode(const Decision& d);

// The whole entry: the command line (the program's path first, as bytes), the mode run, the
// application otherwise (`run_application`, which the desktop window provides).
int main_entry(const std::vector<std::string>& command_line, int (*run_application)());

}  // namespace quarn_ko
