// Stopping the backend child exactly once at exit.
#pragma once

#include "backend_cleanup/child.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace backend {

// The child-process slot of the backend state: the handle, taken out once.
struct ChildSlot {
    std::mutex mutex;
    std::unique_ptr<Child> child;
};

// Takes the handle out of the slot; false when it was already empty. Otherwise starts the
// watchdog (signal-0 probes every 25 ms until the deadline or the flag), sends SIGTERM unless
// the child has already exited, waits up to the deadline in steps of at most 50 ms, then either
// releases the handle ("backend chiuso in modo pulito") or kills it with SIGKILL.
bool shutdown_once(ChildSlot& slot, std::shared_ptr<std::atomic<bool>> exited, uint32_t pid,
                   const LogSink& sink = write_log,
                   std::chrono::milliseconds deadline = std::chrono::seconds(5));

}  // namespace backend
