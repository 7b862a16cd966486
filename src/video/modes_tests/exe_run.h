// Whole runs of the quarn-ko executable for the command-mode tests.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace modes_test {

struct ProcessRun {
    int status;  // exit code, or 128 + signal
    std::vector<std::string> lines;
};

// Runs quarn-ko with `args`, its standard output read line by line; `on_first_line` is called
// with the child's pid once its first line arrived, `on_start` as soon as it runs. A non-zero
// `address_space` limits the child's address space (RLIMIT_AS) to that many bytes.
ProcessRun run_exe(const std::vector<std::string>& args, const std::function<void(pid_t)>& on_first_line = {},
                   const std::function<void(pid_t)>& on_start = {}, uint64_t address_space = 0);
// Sends SIGTERM to the child (for `on_first_line`).
void terminate(pid_t pid);

// While it lives, `handler` (SIG_DFL, SIG_IGN) is this process's disposition of `signals`, and
// so the disposition a program started from here begins with.
class SignalDispositions {
public:
    SignalDispositions(std::vector<int> signals, void (*handler)(int));
    SignalDispositions(const SignalDispositions&) = delete;
    SignalDispositions& operator=(const SignalDispositions&) = delete;
    ~SignalDispositions();

private:
    std::vector<int> signals_;
    std::vector<struct sigaction> before_;
};

// Runs quarn-ko with `args` on a standard output pipe of one page that is full before it
// starts; once its main thread waits in write(1, ...) for room, `signal` is sent to that
// thread, and only then is the pipe read. The lines, without the filler.
ProcessRun run_exe_on_full_pipe(const std::vector<std::string>& args, int signal);

// Waits until `ready()` holds, looking every millisecond; false when `pid` ended first.
bool wait_while_running(pid_t pid, const std::function<bool()>& ready);
// The text of /proc/<pid>/<entry> ("syscall", "wchan": what the main thread waits in).
std::string proc_text(pid_t pid, const char* entry);

// Runs ffmpeg quietly ("-v error -y" before `args`): true when it ended with status 0.
bool ffmpeg(const std::vector<std::string>& args);
// Whether `dir` holds a command mode's staging folder: a name that starts with `prefix`.
bool staging_left(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace modes_test
