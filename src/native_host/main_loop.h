// The program's main-thread event loop: GLib's default main context, owned by the thread that
// built the loop (the process's main thread, in tests the test's thread). Other threads hand
// it work with `post`; the owner runs it with `run` (until `quit`) or, in tests, pumps it with
// `run_until_idle`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace native_host {

class MainLoop {
public:
    // Takes the calling thread as the main thread.
    MainLoop();
    // Quits and drops every task not run yet (on the owner thread).
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // Whether the calling thread is the one that built the loop.
    bool is_main_thread() const;

    // Queues `task` to run on the main thread, from any thread; tasks run in posting order.
    // After `quit` nothing is queued and the error text is returned.
    std::optional<std::string> post(std::function<void()> task);

    // Main thread only: runs the tasks that are ready, until none is left.
    void run_until_idle();
    // Main thread only: runs tasks until `quit`.
    void run();
    // Tasks accepted by `post` so far.
    uint64_t posted() const;

    // Any thread: ends `run`; later posts fail and queued tasks are dropped unrun.
    void quit();

    // The text of a post refused after quit.
    static constexpr const char* kClosedText = "il loop del main thread e' chiuso";

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread::id owner_;
};

}  // namespace native_host
