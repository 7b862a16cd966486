#include "lib/entry.h"

#include <algorithm>
#include <optional>
#include <csignal>

#include "video/framing/framing.h"
#include "video/offline/plan.h"

namespace quarn_ko {
namespace {

std::optional<std::string> find_flag(const std::vector<std::string>& argv, std::string_view flag) {
    const auto it = std::find(argv.begin(), argv.end(), flag);
    if (it == argv.end()) return std::nullopt;
    return it + 1 != argv.end() ? *(it + 1) : std::string();
}

}  // namespace

Decision decide(const std::vector<std::string>& argv) {
    if (auto path = find_flag(argv, "--quarn-render")) return {Use::Render, std::move(*path)};
    if (auto path = find_flag(argv, "--quarn-analyze")) return {Use::Analyze, std::move(*path)};
    return {};
}

int run_command_mode(const Decision& d) {
    switch (d.use) {
        case Use::Render: return video::offline::cli(d.path);
        case Use::Analyze: return video::framing::cli(d.path);
        case Use::Application: break;
    }
    return -1;
}

int main_entry(int argc, char** argv, int (*run_application)()) {
    const std::vector<std::string> args(argv, argv + argc);
    const Decision d = decide(args);
    if (d.use == Use::Application) return run_application();
    // A closed status pipe is a write error the modes report, not a reason to die.
    std::signal(SIGPIPE, SIG_IGN);
    return run_command_mode(d);
}

}  // namespace quarn_ko
