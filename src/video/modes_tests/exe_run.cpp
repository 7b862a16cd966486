/*
 * Starts the quarn-ko executable as a child, collects its standard output through a pipe and turns
 * its end into one status number. Both run functions take the same path: make a pipe, spawn with
 * its write end as the child's descriptor 1, close the parent's copy, read to end of file, then
 * reap. Reaping comes last because a child with more output than the pipe holds would block while
 * the parent waited for it, and because the pid stays valid for signals until then.
 */
#include "exe_run.h"

#include "support.h"
#include "testing/child_of_test.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

namespace modes_test {
namespace {

// Everything that allocates is done before the child starts, so between its start and execv the
// child makes only direct system calls. `other_fd` is the read end, which the child must not keep.
pid_t spawn(const std::vector<std::string>& args, int out_fd, int other_fd, uint64_t address_space = 0) {
    std::vector<std::string> argv{QUARN_KO_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers go into the strings of `argv`, which must not change from here on; execv
    // needs the closing null.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t pid = test_support::start_child();
    if (pid == 0) {
        if (address_space != 0) {
            // Set in the child, so the test process keeps its own limit; it survives execv. A
            // failure here shows as status 126, a failed execv as 127.
            const struct rlimit limit{address_space, address_space};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
        }
        ::dup2(out_fd, 1);
        ::close(out_fd);
        ::close(other_fd);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    return pid;
}

// Reaps the child, so `pid` must not be signalled afterwards. Death by SIGTERM (15) gives 143,
// unlike a program that handles the signal and exits with 130.
int exit_status(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

void terminate(pid_t pid) { ::kill(pid, SIGTERM); }

SignalDispositions::SignalDispositions(std::vector<int> signals, void (*handler)(int))
    : signals_(std::move(signals)), before_(signals_.size()) {
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // `before_[i]` belongs to `signals_[i]`. List each signal once: a second entry would save
    // `handler` itself as the earlier disposition.
    for (size_t i = 0; i < signals_.size(); ++i) ::sigaction(signals_[i], &action, &before_[i]);
}

SignalDispositions::~SignalDispositions() {
    for (size_t i = 0; i < signals_.size(); ++i) ::sigaction(signals_[i], &before_[i], nullptr);
}

ProcessRun run_exe(const std::vector<std::string>& args, const std::function<void(pid_t)>& on_first_line,
                   const std::function<void(pid_t)>& on_start, uint64_t address_space) {
    int fds[2];
    if (::pipe(fds) != 0) return {-1, {}};
    // The parent's write end is closed right after this, since the read loop sees end of file only
    // when no write end is left open.
    const pid_t pid = spawn(args, fds[1], fds[0], address_space);
    ::close(fds[1]);
    if (on_start) on_start(pid);
    ProcessRun r{-1, {}};
    std::FILE* in = ::fdopen(fds[0], "r");
    char buf[1 << 16];
    while (std::fgets(buf, sizeof buf, in)) {
        // Lines keep their line end; one longer than the buffer arrives as several entries.
        r.lines.emplace_back(buf);
        if (on_first_line && r.lines.size() == 1) on_first_line(pid);
    }
    std::fclose(in);
    r.status = exit_status(pid);
    return r;
}

std::string proc_text(pid_t pid, const char* entry) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + entry);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool wait_while_running(pid_t pid, const std::function<bool()>& ready) {
    for (;;) {
        if (ready()) return true;
        siginfo_t info{};
        // WNOWAIT leaves an ended child to be reaped by exit_status. With WNOHANG a running child
        // also returns 0, so only `si_pid` tells the two apart.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

ProcessRun run_exe_on_full_pipe(const std::vector<std::string>& args, int signal) {
    int fds[2];
    if (::pipe(fds) != 0) return {-1, {}};
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    // Fill it with line ends, which read as empty lines and are dropped below.
    const int flags = ::fcntl(fds[1], F_GETFL);
    ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, '\n');
    // Writes until the pipe refuses more. The blocking mode is restored before the spawn because
    // the child shares these flags, and its write would otherwise fail instead of waiting.
    while (::write(fds[1], filler.data(), filler.size()) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, flags);
    const pid_t pid = spawn(args, fds[1], fds[0]);
    ::close(fds[1]);
    ProcessRun r{-1, {}};
    // "<number> <first argument> ...": write(1, ...).
    const std::string waiting = std::to_string(SYS_write) + " 0x1 ";
    // The main thread's id equals the pid, hence `pid` twice in tgkill. If the child ends first,
    // no signal is sent.
    if (wait_while_running(pid, [&] { return proc_text(pid, "syscall").starts_with(waiting); }))
        ::syscall(SYS_tgkill, pid, pid, signal);
    std::FILE* in = ::fdopen(fds[0], "r");
    char buf[1 << 16];
    while (std::fgets(buf, sizeof buf, in))
        if (buf[0] != '\n') r.lines.emplace_back(buf);
    std::fclose(in);
    r.status = exit_status(pid);
    return r;
}

bool ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    return engine::test::run(argv) == 0;
}

bool staging_left(const std::filesystem::path& dir, std::string_view prefix) {
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix)) return true;
    return false;
}

}  // namespace modes_test
