/*
 * Chooses between the two command modes and the desktop application from the arguments, then runs
 * the choice and returns its exit code.
 */
#include "lib/entry.h"

#include "cmdline/cmdline.h"
#include "video/framing/framing.h"
#include "video/offline/plan.h"

namespace quarn_ko {

Decision decide(const std::vector<std::string>& command_line) {
    if (auto path = cmdline::after_flag(command_line, "--quarn-render")) return {Use::Render, std::move(*path)};
    if (auto path = cmdline::after_flag(command_line, "--quarn-analyze")) return {Use::Analyze, std::move(*path)};
    return {};
}

int run_command_mode(const Decision& d) {
    switch (d.use) {
        case Use::Render: return video::offline::cli(d.path);
        case Use::Analyze: return video::framing::cli(d.path);
        case Use::Application: break;
    }
    // main_entry() starts the application itself, so only a direct call with Use::Application gets
    // here.
    return -1;
}

int main_entry(const std::vector<std::string>& command_line, int (*run_application)()) {
    const Decision d = decide(command_line);
    // The application returns before cmdline::begin(), so that setup applies to the command modes
    // alone.
    if (d.use == Use::Application) return run_application();
    // A closed status pipe is a write error the modes report, not a reason to die.
    cmdline::begin("quarn-ko", cmdline::Language::english, true);
    return run_command_mode(d);
}

}  // namespace quarn_ko
