// By hand: time from the stop's call to its return for the stand-in backend, beside a bare
// SIGTERM + waitpid of the same program started with posix_spawn, both in one run.
#include "backend_cleanup/lifecycle.h"

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

using Clock = std::chrono::steady_clock;

// Times one stop through the library, in milliseconds; -1 means the child did not start.
static double ours() {
    auto queue = std::make_shared<backend::EventQueue>();
    auto exited = std::make_shared<std::atomic<bool>>(false);
    backend::ChildSlot slot;
    std::string error;
    slot.child = backend::spawn_child({QUARN_BENCH_PYTHON, QUARN_BENCH_STANDIN, "--port", "0"},
                                      {"QUARN_STANDIN_OUT=ready\\n"}, queue, error);
    if (!slot.child) return -1;
    const auto pid = static_cast<uint32_t>(slot.child->pid());
    (void)queue->pop();  // the ready line: the handlers are in place
    // The pump works on the queue while the stop runs and shares the exit flag with it. It is
    // joined only after the time is taken, so its own ending is not counted.
    std::thread pump([&] { backend::pump_backend_output(*queue, *exited, [](int, std::string_view) {}); });
    const auto t0 = Clock::now();
    backend::shutdown_once(slot, exited, pid, [](int, std::string_view) {});
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    pump.join();
    return ms;
}

// The same child with no library around it: only the signal and the wait are timed.
static double bare() {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the pipe, which carries the ready line.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    char* argv[] = {const_cast<char*>(QUARN_BENCH_PYTHON), const_cast<char*>(QUARN_BENCH_STANDIN),
                    const_cast<char*>("--port"), const_cast<char*>("0"), nullptr};
    char* envp[] = {const_cast<char*>("QUARN_STANDIN_OUT=ready\\n"), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp) != 0) return -1;
    // The parent must drop its write end; otherwise the read below would wait forever if the child
    // died without writing.
    close(fds[1]);
    // Room for "ready" and one line end. The read blocks until the child has written, so the
    // signal is not sent while it is still starting.
    char c[6];
    (void)!read(fds[0], c, sizeof c);
    const auto t0 = Clock::now();
    kill(pid, SIGTERM);
    // Returns once the child has ended and been reaped, which closes the measured span.
    waitpid(pid, nullptr, 0);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    close(fds[0]);
    posix_spawn_file_actions_destroy(&fa);
    return ms;
}

int main() {
    double a = 0, b = 0;
    const int runs = 10;
    for (int i = 0; i < runs; ++i) {
        a += ours();
        b += bare();
    }
    // Both sums cover the same number of runs, so their ratio equals the ratio of the means; above
    // 1 means the library's stop was faster.
    std::printf("stop latency: ours %.2f ms, bare SIGTERM+waitpid %.2f ms, ratio (bare/ours) %.2f\n", a / runs,
                b / runs, b / a);
}
