#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "native_host/async_runtime.h"
#include "native_host/main_loop.h"
#include "native_host/on_main.h"

using namespace native_host;
using namespace std::chrono_literals;

namespace {

// Pumps the loop until `done` (the worker under test waits on the main thread).
template <class F>
void pump_until(MainLoop& loop, F done) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < limit) {
        loop.run_until_idle();
        std::this_thread::sleep_for(100us);
    }
}

}  // namespace

TEST(MainLoop, PostedTasksRunOnTheMainThreadInOrder) {
    MainLoop loop;
    std::vector<int> order;
    std::thread worker([&] {
        EXPECT_FALSE(loop.is_main_thread());
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(loop.post([&, i] {
            EXPECT_TRUE(loop.is_main_thread());
            order.push_back(i);
        }));
    });
    worker.join();
    EXPECT_TRUE(order.empty());  // nothing runs on the posting thread
    loop.run_until_idle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(MainLoop, QuitRefusesPostsAndDropsQueuedTasks) {
    MainLoop loop;
    bool ran = false;
    EXPECT_FALSE(loop.post([&] { ran = true; }));
    loop.quit();
    EXPECT_EQ(loop.post([] {}), std::string(MainLoop::kClosedText));
    loop.run_until_idle();
    EXPECT_FALSE(ran);
}

TEST(MainLoop, RunEndsOnQuitFromAnotherThread) {
    MainLoop loop;
    std::thread worker([&] {
        EXPECT_FALSE(loop.post([&] { loop.quit(); }));
    });
    loop.run();
    worker.join();
}

TEST(OnMain, RunsInlineOnTheMainThreadWithoutTimeLimit) {
    MainLoop loop;
    engine::clock::ManualClock clock;
    auto r = on_main(loop, [&] {
        clock.advance(10s);  // well past the wait: inline work is not timed
        return 7;
    }, clock);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 7);
}

TEST(OnMain, WorkerGetsTheValue) {
    MainLoop loop;
    std::atomic<bool> done{false};
    engine::Result<std::string, std::string> got = engine::Err(std::string("unset"));
    std::thread worker([&] {
        got = on_main(loop, [&] {
            EXPECT_TRUE(loop.is_main_thread());
            return std::string("ok");
        });
        done = true;
    });
    pump_until(loop, [&] { return done.load(); });
    worker.join();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "ok");
}

TEST(OnMain, TimesOutAfterThreeSecondsAndTheLateWorkStillRuns) {
    MainLoop loop;
    engine::clock::ManualClock clock;
    std::atomic<bool> ran{false};
    auto answer = std::async(std::launch::async, [&] {
        return on_main(loop, [&] {
            ran = true;
            return 1;
        }, clock);
    });
    while (loop.posted() == 0) std::this_thread::yield();  // the wait has begun
    // Just short of 3 s: still waiting.
    clock.advance(2999ms);
    EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
    clock.advance(1ms);
    auto r = answer.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "il main thread non ha risposto in tempo");
    EXPECT_FALSE(ran);
    loop.run_until_idle();  // the main thread is free again: the work runs, its value is dropped
    EXPECT_TRUE(ran);
}

TEST(OnMain, PostAfterQuitAnswersTheLoopsText) {
    MainLoop loop;
    loop.quit();
    auto r = std::async(std::launch::async, [&] { return on_main(loop, [] { return 1; }); }).get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), MainLoop::kClosedText);
}

TEST(AsyncRuntime, GrowsForBlockedTasksAndReportsFailures) {
    AsyncRuntime rt(4);
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    auto blocked = rt.spawn_blocking([opened] {
        opened.wait();
        return 1;
    });
    // A second task runs while the first waits.
    EXPECT_EQ(*rt.spawn_blocking([] { return 2; }).get(), 2);
    auto failed = rt.spawn_blocking([]() -> int { throw std::runtime_error("boom"); }).get();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "boom");
    gate.set_value();
    EXPECT_EQ(*blocked.get(), 1);
}

// The caller reads a task's failure while the pool thread still holds the task, and the pool
// thread lets go of it afterwards. Nothing the caller read may be freed there: the only order
// between the two would be the standard library's own reference count, which ThreadSanitizer
// does not see, so it reports a race.
TEST(AsyncRuntime, AFailureReadBeforeThePoolLetsGoOfTheTask) {
    std::atomic<bool> read{false};
    // Destroyed with the task on the pool thread, which it holds until the caller has read.
    struct HoldTask {
        explicit HoldTask(std::atomic<bool>& r) : read(&r) {}
        HoldTask(const HoldTask&) = delete;
        ~HoldTask() {
            // Relaxed: the wait orders nothing, so the runtime's own hand-over is all there is.
            while (!read->load(std::memory_order_relaxed)) std::this_thread::yield();
        }
        std::atomic<bool>* read;
    };
    AsyncRuntime rt(1);  // one thread: `next` runs once the failed task is gone
    std::promise<void> gate;
    auto failing = rt.spawn_blocking(
        [hold = std::make_shared<HoldTask>(read), opened = gate.get_future().share()]() -> int {
            opened.wait();
            throw std::runtime_error("boom");
        });
    // Queued before the task can end: the pool thread holds the runtime's lock while it lets go.
    auto next = rt.spawn_blocking([] { return 0; });
    gate.set_value();
    const auto failed = failing.get();
    const std::string text = failed.ok() ? "(no failure)" : failed.error();
    read.store(true, std::memory_order_relaxed);
    EXPECT_EQ(text, "boom");
    EXPECT_TRUE(next.get().ok());
}

TEST(AsyncRuntime, ShutdownInterruptsQueuedTasks) {
    std::future<engine::Result<int, std::string>> queued;
    std::promise<void> gate;
    std::thread opener;
    {
        AsyncRuntime rt(1);
        auto g = gate.get_future().share();
        auto first = rt.spawn_blocking([g] { g.wait(); });
        queued = rt.spawn_blocking([] { return 1; });
        // The first task ends only once shutdown has dropped the queued one, whatever the load
        // (the limit only keeps a runtime that runs it instead from hanging the test).
        opener = std::thread([&] {
            queued.wait_for(10s);
            gate.set_value();
        });
    }
    opener.join();
    const auto r = queued.get();
    ASSERT_FALSE(r.ok()) << "the queued task ran";
    EXPECT_EQ(r.error(), "runtime shut down");
}
