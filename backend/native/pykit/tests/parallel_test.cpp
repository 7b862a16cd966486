// run_parallel: every index once, the first failure rethrown, the hand-out stopped.
#include "pykit/parallel.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(RunParallel, EveryIndexRunsExactlyOnce) {
    for (std::size_t threads : {1u, 2u, 8u, 64u}) {
        std::vector<std::atomic<int>> hits(1000);
        pykit::run_parallel(hits.size(), threads, [&](std::size_t i) { hits[i]++; });
        for (auto& h : hits) ASSERT_EQ(h.load(), 1) << threads << " threads";
    }
    pykit::run_parallel(0, 4, [](std::size_t) { FAIL(); });
}

// Set when the thread that holds it ends: a pool thread ends only after its worker loop has
// returned, that is after it recorded its failure.
struct ExitSignal {
    std::atomic<bool>* flag = nullptr;
    ~ExitSignal() {
        if (flag) flag->store(true, std::memory_order_release);
    }
};
thread_local ExitSignal exit_signal;

// Waits for a condition the other workers bring about (no clock involved).
void wait_for(const std::atomic<bool>& flag) {
    while (!flag.load(std::memory_order_acquire)) std::this_thread::yield();
}

TEST(RunParallel, FirstFailureIsRethrownAndStopsTheHandOut) {
    // One pool thread fails; the calling thread holds its first index until then, so the
    // failure always comes from a thread that ends once it has recorded it. A body started
    // after the failure is held until that thread has ended, so a worker that hands itself
    // another index after that point is caught: each of the other workers may have at most
    // one index in hand when the failure is recorded, and none after.
    constexpr std::size_t threads = 4;
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> claimed{false}, thrown{false}, thrower_ended{false};
    std::atomic<std::size_t> ran{0}, late{0};
    EXPECT_THROW(pykit::run_parallel(100000, threads,
                                     [&](std::size_t) {
                                         ran++;
                                         if (thrown.load(std::memory_order_acquire)) {
                                             late++;
                                             wait_for(thrower_ended);
                                             return;
                                         }
                                         if (std::this_thread::get_id() == caller) {
                                             wait_for(thrown);
                                             return;
                                         }
                                         if (!claimed.exchange(true)) {
                                             exit_signal.flag = &thrower_ended;
                                             thrown.store(true, std::memory_order_release);
                                             throw std::runtime_error("boom");
                                         }
                                     }),
                 std::runtime_error);
    EXPECT_TRUE(thrower_ended.load());
    EXPECT_LE(late.load(), threads - 1);
    EXPECT_LT(ran.load(), 100000u);
}

TEST(RunParallel, SharedResultsAreVisibleAfterReturn) {
    std::vector<double> out(4096);
    pykit::run_parallel(out.size(), 8, [&](std::size_t i) { out[i] = static_cast<double>(i) * 0.5; });
    double sum = 0;
    for (double v : out) sum += v;
    EXPECT_EQ(sum, 0.5 * 4095 * 4096 / 2);
}

}  // namespace
