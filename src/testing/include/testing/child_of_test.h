// A process a test starts ends with the test. A failed assertion returns before the test reaps
// its children, and a child left running keeps the test's output open, which holds CTest until
// its time runs out. The house rules refuse fork, vfork and posix_spawn in a test program
// (cmake/house/rules.h): its children start here.
#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

// Called first in the child, right after fork: the child is killed when the test process ends,
// and ends at once when the test process already has. `parent` is the test process's pid, read
// before the fork.
inline void end_with_the_test(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
}

// fork() for a test: the child ends with the test process. Returns what fork returns.
inline pid_t start_child() {
    const pid_t parent = getpid();
    pid_t pid = -1;
    VONTRA_HOUSE_EXCEPTION("the tests' one fork: its child ends with the test", pid = fork();)
    if (pid == 0) end_with_the_test(parent);
    return pid;
}

// In a child: opens `path` as its descriptor `fd`, as posix_spawn's file actions do, or ends the
// child with status 126.
inline void open_onto(int fd, const char* path, int flags, mode_t mode = 0644) {
    const int got = open(path, flags | O_CLOEXEC, mode);
    if (got < 0) _exit(126);
    if (got == fd ? fcntl(fd, F_SETFD, 0) < 0 : dup2(got, fd) < 0) _exit(126);
}

// Runs `argv` (the program found on PATH when its name has no slash) as a child that ends with
// the test; `in_child` runs in the child before the program starts (its descriptors moved or
// opened: calls a forked child of a threaded process may make). The child's pid, or -1 when
// no child could be made; a program that cannot start ends its child with status 127.
inline pid_t spawn_child(const std::vector<std::string>& argv, const std::function<void()>& in_child = {}) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = start_child();
    if (pid == 0) {
        if (in_child) in_child();
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

}  // namespace test_support
