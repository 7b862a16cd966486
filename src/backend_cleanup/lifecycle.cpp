/*
 * Ends the backend child at most once per slot: the handle is moved out under the slot's mutex, so
 * a later call finds nothing and returns false. The exit flag ties the parts together: a detached
 * watchdog thread or a failed SIGTERM can set it, and the waiting loop ends early only by seeing
 * it. SIGKILL follows only if the flag is still unset at the deadline.
 */
#include "backend_cleanup/lifecycle.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace backend {

namespace {

using Clock = std::chrono::steady_clock;

// The thread is detached and may outlive the call that started it, so it shares ownership of the
// flag.
void start_watchdog(std::shared_ptr<std::atomic<bool>> exited, pid_t pid, std::chrono::milliseconds deadline) {
    std::thread([exited = std::move(exited), pid, until = Clock::now() + deadline] {
        while (Clock::now() < until && !exited->load(std::memory_order_acquire)) {
            // Signal 0 delivers nothing and only tests the pid. A child that has exited but has
            // not been waited for still answers, so this succeeds until it is reaped.
            if (::kill(pid, 0) != 0) {
                exited->store(true, std::memory_order_release);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }).detach();
}

}  // namespace

bool shutdown_once(ChildSlot& slot, std::shared_ptr<std::atomic<bool>> exited, uint32_t pid, const LogSink& sink,
                   std::chrono::milliseconds deadline) {
    std::unique_ptr<Child> child;
    {
        std::lock_guard lock(slot.mutex);
        // The lock covers only the move, so the wait below does not hold up others who need the
        // slot.
        child = std::move(slot.child);
    }
    if (!child) return false;
    start_watchdog(exited, static_cast<pid_t>(pid), deadline);
    const std::string pid_text = std::to_string(pid);
    if (!exited->load(std::memory_order_acquire)) {
        sink(1, "[quarn-ko] SIGTERM al backend (pid " + pid_text + ")\n");
        std::string failure = child->terminate();
        if (failure == "ESRCH") {
            sink(1, "[quarn-ko] il backend era già uscito (ESRCH)\n");
            exited->store(true, std::memory_order_release);
        } else if (!failure.empty()) {
            sink(2, "[quarn-ko] SIGTERM al backend fallito: " + failure + "\n");
        }
        const auto until = Clock::now() + deadline;
        while (!exited->load(std::memory_order_acquire)) {
            auto now = Clock::now();
            if (now >= until) break;
            // The last sleep is cut to the time left: with 20 ms to go it sleeps 20, not 50.
            std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)));
        }
        if (!exited->load(std::memory_order_acquire)) {
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
            sink(2, "[quarn-ko] il backend non è uscito entro " + std::to_string(seconds) + " s: SIGKILL (pid " +
                        pid_text + ")\n");
            std::string kill_failure = child->kill();
            if (!kill_failure.empty()) sink(2, "[quarn-ko] SIGKILL al backend fallito: " + kill_failure + "\n");
            sink(1, "[quarn-ko] backend terminato con SIGKILL\n");
            return true;
        }
    }
    child->release();
    sink(1, "[quarn-ko] backend chiuso in modo pulito\n");
    return true;
}

}  // namespace backend
