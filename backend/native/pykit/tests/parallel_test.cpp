// run_parallel: every index once, the first failure rethrown, the hand-out stopped.
#include "pykit/parallel.h"

#include <atomic>
#include <stdexcept>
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

TEST(RunParallel, FirstFailureIsRethrownAndStopsTheHandOut) {
    std::atomic<std::size_t> ran{0};
    EXPECT_THROW(pykit::run_parallel(100000, 4,
                                     [&](std::size_t i) {
                                         ran++;
                                         if (i == 10) throw std::runtime_error("boom");
                                     }),
                 std::runtime_error);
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
