/*
 * Forks and execs a program with a pipe on each of its standard streams, then leaves the output
 * pipes to a reader thread. That thread splits both streams into lines for the queue, reaps the
 * process and pushes how it ended, so lines come before the end event. The Child keeps the pid,
 * the process descriptor and the input pipe's write end, and shares no state with the thread.
 * spawn_child returns only once the exec has succeeded or failed, so a program that cannot start
 * is an error text and not an event.
 */
#include "backend_cleanup/child.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace backend {

namespace {

// The -1 makes a repeated call harmless, as when release() is followed by the destructor.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

struct Child::Reader {
    std::thread thread;
};

Child::~Child() {
    // The reader ends by itself once the pipes close (a grandchild may hold them): never wait here.
    if (reader_ && reader_->thread.joinable()) reader_->thread.detach();
    // Destroying a Child sends no signal: the process loses this end of its input and otherwise
    // runs on.
    close_fd(stdin_fd_);
    close_fd(pidfd_);
}

void Child::release() { close_fd(stdin_fd_); }

// Through the process descriptor, so a reaped child's reused pid is never signalled; the plain
// pid only when the kernel gave no descriptor.
int Child::send(int sig) const {
    // Both calls return -1 and set errno on failure, so one test serves for either path.
    int r = pidfd_ >= 0 ? static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0)) : ::kill(pid_, sig);
    return r == 0 ? 0 : errno;
}

std::string Child::terminate() {
    int err = send(SIGTERM);
    if (err == 0) return {};
    return err == ESRCH ? "ESRCH" : os_error(err);
}

std::string Child::kill() {
    int err = send(SIGKILL);
    return err == 0 ? std::string() : os_error(err);
}

void Child::join() {
    // Returns only after both output pipes have ended, so a grandchild that still holds one keeps
    // the caller waiting. Afterwards the thread is no longer joinable, and a second call or the
    // destructor skips it.
    if (reader_ && reader_->thread.joinable()) reader_->thread.join();
}

std::unique_ptr<Child> spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                   std::shared_ptr<EventQueue> queue, std::string& error) {
    if (argv.empty()) {
        error = "no program to start";
        return nullptr;
    }
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) { error = os_error(errno); return nullptr; }
    if (::pipe2(out, O_CLOEXEC) != 0) { error = os_error(errno); ::close(in[0]); ::close(in[1]); return nullptr; }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        error = os_error(errno);
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        return nullptr;
    }
    // Everything the child needs is built before the fork: after it only async-signal-safe calls.
    std::vector<char*> args, envp;
    // The pointers borrow the caller's strings, which outlive the exec; execve takes non-const
    // pointers but does not write through them.
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    // The child's two close_range calls leave out just report[1]: if it is 12, they close 3 to 11
    // and 13 upwards.
    int report[2];  // the exec failure's errno, closed on a successful exec
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = os_error(errno);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        return nullptr;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl ran would never trigger the death signal; the changed
        // parent pid reveals that case.
        if (::getppid() != parent) ::_exit(127);
        // The signal mask survives fork and exec, so a SIGTERM blocked in this thread would stay
        // blocked in the program and terminate() would have no effect.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(in[0], 0);
        VONTRA_HOUSE_EXCEPTION("the child's standard output on the pipe this program reads", ::dup2(out[1], 1);)
        ::dup2(err[1], 2);
        // No other descriptor of this program (display connection, sockets) reaches the child;
        // the exec report pipe closes on exec by itself.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], report[0]}) ::close(fd);
        ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report[1] - 1), 0u);
        ::syscall(SYS_close_range, static_cast<unsigned>(report[1] + 1), ~0u, 0u);
        ::execve(args[0], args.data(), envp.data());
        // Reached only when execve failed; the number is saved before write can change errno.
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    int fork_errno = errno;
    // The parent must drop the child's ends: with its own copy of report[1] open the read below
    // would never end, and the output pipes would never reach end of file.
    for (int fd : {in[0], out[1], err[1], report[1]}) ::close(fd);
    if (pid < 0) {
        for (int fd : {in[1], out[0], err[0], report[0]}) ::close(fd);
        error = os_error(fork_errno);
        return nullptr;
    }
    int exec_errno = 0;
    ssize_t got;
    do got = ::read(report[0], &exec_errno, sizeof exec_errno);
    while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // A failed exec sends one whole int, for example 2 (ENOENT) for a missing program; a
    // successful one closes the pipe and the read gives 0 bytes. No reader thread exists yet, so
    // the failed child is reaped here.
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
        ::waitpid(pid, nullptr, 0);
        for (int fd : {in[1], out[0], err[0]}) ::close(fd);
        error = os_error(exec_errno);
        return nullptr;
    }
    std::unique_ptr<Child> child(new Child());
    child->pid_ = pid;
    child->stdin_fd_ = in[1];
    // Opened before the reader thread can reap the child, so the pid still means this process even
    // if it has already exited. A failure leaves -1, which makes send() use the pid.
    child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    child->reader_ = std::make_unique<Child::Reader>();
    // Everything is captured by value, because the thread may be detached and outlive the Child.
    child->reader_->thread = std::thread([pid, out_fd = out[0], err_fd = err[0], queue] {
        int fds[2] = {out_fd, err_fd};
        LineSplitter split[2];
        const ChildEvent::Kind kinds[2] = {ChildEvent::Kind::Stdout, ChildEvent::Kind::Stderr};
        char buf[8192];
        int open_count = 2;
        while (open_count > 0) {
            pollfd p[2];
            // poll ignores a negative descriptor and reports no events for it, so a finished
            // stream can keep its slot.
            for (int i = 0; i < 2; ++i) p[i] = {fds[i], POLLIN, 0};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                queue->push({ChildEvent::Kind::Error, os_error(errno), {}, {}});
                break;
            }
            for (int i = 0; i < 2; ++i) {
                // A closed write end may show as POLLHUP without POLLIN; it must still be read to
                // see the end, or the loop would spin.
                if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::read(fds[i], buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                // End of file and a read error both finish this stream only; the other is read on.
                if (n <= 0) {
                    std::string last = split[i].finish();
                    if (!last.empty()) queue->push({kinds[i], std::move(last), {}, {}});
                    ::close(fds[i]);
                    fds[i] = -1;
                    --open_count;
                    continue;
                }
                for (auto& line : split[i].feed({buf, static_cast<size_t>(n)}))
                    queue->push({kinds[i], std::move(line), {}, {}});
            }
        }
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
        int status = 0;
        pid_t r;
        do r = ::waitpid(pid, &status, 0);
        while (r < 0 && errno == EINTR);
        if (r < 0) queue->push({ChildEvent::Kind::Error, os_error(errno), {}, {}});
        else if (WIFEXITED(status)) queue->push({ChildEvent::Kind::Terminated, "", WEXITSTATUS(status), std::nullopt});
        else queue->push({ChildEvent::Kind::Terminated, "", std::nullopt, WTERMSIG(status)});
        queue->close();
    });
    return child;
}

}  // namespace backend
