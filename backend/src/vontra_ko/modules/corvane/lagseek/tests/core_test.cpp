/*
 * Checks the correlation core from raw samples to peaks: signals go in as strided views, are
 * correlated in a workspace at unit norm, and the peak helpers turn the values into an index, a
 * refined position and a score. Expected figures come from examples small enough to work by hand,
 * from a slow direct sum, or from a second route through the core that must give equal values.
 * Among the M + N - 1 results, index k stands for the clip starting at sample k - (N - 1) of the
 * master. Random inputs start from fixed seeds.
 */
#include "core.h"

#include <gtest/gtest.h>
#include "testing/draws.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace {

using lagseek::Signal;
using lagseek::Strided;

// The view only points into `v`, so the vector must outlive it; a temporary passed inside a call
// lasts until that full expression ends.
template <class T>
Strided<T> view(const std::vector<T>& v) {
    return Strided<T>{v.data(), 1, v.size()};
}

// Full correlation of the unit-norm signals, straight from the definition, in long double.
std::vector<double> reference_correlation(const std::vector<double>& m, const std::vector<double>& c) {
    long double nm = 0, nc = 0;
    for (double x : m) nm += (long double)x * x;
    for (double x : c) nc += (long double)x * x;
    nm = std::sqrt(nm);
    nc = std::sqrt(nc);
    const std::size_t M = m.size(), N = c.size();
    std::vector<double> out(M + N - 1);
    for (std::size_t k = 0; k < M + N - 1; ++k) {
        long double s = 0;
        for (std::size_t l = 0; l < M; ++l) {
            // Signed, because l - k goes below zero. With M = 5, N = 2, k = 3 and l = 2, j = 2 - 3
            // + 1 = 0: master sample 2 meets clip sample 0.
            long long j = (long long)l - (long long)k + (long long)N - 1;
            if (j >= 0 && j < (long long)N) s += (m[l] / nm) * (c[j] / nc);
        }
        out[k] = (double)s;
    }
    return out;
}

// One value of 1 among six has mean 1/6 and deviation sqrt(5)/6, so the peak scores (5/6) /
// (sqrt(5)/6) = sqrt(5).
TEST(Correlation, WorkedExampleInBothOrientations) {
    std::vector<double> master{0, 0, 1, 0, 0}, clip{1, 0};
    auto& ws = lagseek::thread_workspace();
    auto corr = lagseek::correlate_signals(Signal{view(master)}, Signal{view(clip)}, ws);
    ASSERT_EQ(corr.size(), 6u);
    auto peak = lagseek::best_peak(Strided<float>{corr.data(), 1, corr.size()});
    EXPECT_EQ(peak.index, 3u);
    EXPECT_NEAR(peak.refined - 1.0, 2.0, 1e-6);  // offset in samples: refined - (N - 1)
    EXPECT_NEAR(peak.score, std::sqrt(5.0), 1e-5);

    // With the roles swapped N is 5, so zero offset sits at index 4 and the peak at 2 means -2,
    // the first offset with its sign turned.
    corr = lagseek::correlate_signals(Signal{view(clip)}, Signal{view(master)}, ws);
    peak = lagseek::best_peak(Strided<float>{corr.data(), 1, corr.size()});
    EXPECT_EQ(peak.index, 2u);
    EXPECT_NEAR(peak.refined - 4.0, -2.0, 1e-6);
}

TEST(Correlation, AgreesWithTheDefinition) {
    std::mt19937 rng(11);
    draws::Normal<double> g;
    // Lengths of one, either signal the longer, equal lengths, and lengths that are not powers of
    // two.
    const std::pair<std::size_t, std::size_t> sizes[] = {{1, 1},  {2, 1},   {1, 3},     {3, 3},    {17, 5},
                                                         {5, 17}, {97, 31}, {256, 256}, {1000, 13}};
    for (auto [M, N] : sizes) {
        std::vector<double> m(M), c(N);
        for (auto& x : m) x = g(rng);
        for (auto& x : c) x = g(rng);
        // The core converts to float32 first, as the search does; compare with that input.
        std::vector<double> m32(m.begin(), m.end()), c32(c.begin(), c.end());
        for (auto& x : m32) x = (float)x;
        for (auto& x : c32) x = (float)x;
        auto ref = reference_correlation(m32, c32);
        auto corr = lagseek::correlate_signals(Signal{view(m)}, Signal{view(c)}, lagseek::thread_workspace());
        ASSERT_EQ(corr.size(), M + N - 1) << M << "x" << N;
        // Both signals have unit norm, so no value exceeds 1 in magnitude and one absolute
        // tolerance suits every size.
        for (std::size_t k = 0; k < corr.size(); ++k)
            ASSERT_NEAR(corr[k], ref[k], 1e-6) << M << "x" << N << " k=" << k;
    }
}

TEST(Correlation, StridedAndFloat32InputsGiveTheSameValues) {
    // The stride counts elements: 2 over four samples picks 0.5, -1.25, 2 and 0.75. The 9s are
    // filler that would change the norm and the values if read.
    std::vector<float> wide{0.5f, 9, -1.25f, 9, 2, 9, 0.75f, 9};
    std::vector<float> dense{0.5f, -1.25f, 2, 0.75f};
    std::vector<double> clip{1, -1};
    auto& ws = lagseek::thread_workspace();
    auto a = lagseek::correlate_signals(Signal{Strided<float>{wide.data(), 2, 4}}, Signal{view(clip)}, ws);
    // Copied out before the second call works in the same workspace, so the comparison does not
    // depend on the first result surviving it.
    std::vector<float> first(a.begin(), a.end());
    auto b = lagseek::correlate_signals(Signal{view(dense)}, Signal{view(clip)}, ws);
    EXPECT_EQ(first, std::vector<float>(b.begin(), b.end()));
}

TEST(Correlation, ThreadsAreAnEvenShareOfTheMachine) {
    struct Row {
        unsigned running, cores, threads;
    };
    // The rows fit the whole quotient cores / running, held between 1 and 8: 3 of 8 gives 2, 20 of
    // 8 gives 1, 1 of 64 gives 8. Nothing running counts as one.
    const Row rows[] = {{1, 8, 8}, {2, 8, 4}, {3, 8, 2}, {8, 8, 1}, {20, 8, 1}, {1, 2, 2},
                        {2, 2, 1}, {1, 1, 1}, {1, 64, 8}, {0, 4, 4}};
    for (const auto& r : rows)
        EXPECT_EQ(lagseek::correlation_threads(r.running, r.cores), r.threads) << r.running << " of " << r.cores;
}

// A correlation long enough for split transforms gives the same bits alone (all the threads it
// may take) and while other correlations are under way (fewer, down to its own thread only).
TEST(Correlation, LongCorrelationIsTheSameAloneAndAmongOthers) {
    const std::size_t m = vfft::split_length, c = 4000;
    std::vector<float> master(m);
    std::uint32_t state = 21;  // a cheap noise: the test runs under the sanitizers too
    for (auto& x : master) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every platform.
        state = state * 1664525u + 1013904223u;
        x = static_cast<float>(static_cast<std::int32_t>(state)) * 0x1p-31f;
    }
    // The clip is an exact cut of the master at sample 1,000,000, which fixes where the peak must
    // fall: 1,000,000 + 3,999. The master has to be longer than 1,004,000 samples for this slice
    // to exist.
    std::vector<float> clip(master.begin() + 1'000'000, master.begin() + 1'000'000 + c);
    // Guards the premise: with a shorter transform the test would pass without reaching the split
    // path.
    ASSERT_GE(lagseek::correlation_fft_length(m, c), vfft::split_length);

    // Each run leases its own workspace and copies the result out before the lease ends with the
    // lambda.
    auto measure = [&] {
        lagseek::WorkspaceLease lease;
        auto corr = lagseek::correlate_signals(Signal{view(master)}, Signal{view(clip)}, lease.get());
        return std::vector<float>(corr.begin(), corr.end());
    };
    const std::vector<float> alone = measure();
    const auto peak = lagseek::best_peak(Strided<float>{alone.data(), 1, alone.size()});
    EXPECT_EQ(peak.index, 1'000'000 + c - 1);

    {
        const unsigned others = 8;  // with itself, more than the machine's share: its own thread only
        std::promise<void> release;
        const std::shared_future<void> released = release.get_future().share();
        std::vector<std::promise<void>> ready(others);
        std::vector<std::thread> busy;
        for (unsigned i = 0; i < others; ++i)
            busy.emplace_back([&, i] {
                // Taken before `ready` is set and held until `released` fires, so the turn spans
                // the whole measurement.
                const lagseek::CorrelationTurn turn;
                ready[i].set_value();
                released.wait();
            });
        // Without this wait the measurement could start before the other turns are taken, and
        // would then run much as it did alone.
        for (auto& r : ready) r.get_future().wait();
        const std::vector<float> among = measure();
        // Must come before the joins, since each thread waits on this release before it can
        // finish.
        release.set_value();
        for (auto& t : busy) t.join();
        ASSERT_EQ(among.size(), alone.size());  // bit for bit, as bytes
        // A byte comparison also tells -0.0 from 0.0, which == on floats would not.
        EXPECT_EQ(std::memcmp(among.data(), alone.data(), alone.size() * sizeof(float)), 0);
    }
}

TEST(Normalize, RefusesWhatHasNoUsableEnergy) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    // The last two rows are finite doubles but exceed the float32 maximum of about 3.4e38. 1e-10
    // does fit in float32, yet its energy of 1e-20 is refused as too small.
    const std::vector<std::vector<double>> refused{{0, 0, 0}, {1, nan},  {inf, 1},
                                                   {1e-10},   {1e39, 1}, {1e300, 1e300}};
    std::vector<float> out(2);
    for (const auto& s : refused) {
        // The output goes through a bare pointer without a length, so the buffer is sized first.
        // The last row has two samples, which leaves room for the {3, 4} case below.
        out.resize(s.size());
        EXPECT_FALSE(lagseek::normalize(Signal{view(s)}, out.data())) << s[0];
    }
    std::vector<double> ok{3, 4};
    ASSERT_TRUE(lagseek::normalize(Signal{view(ok)}, out.data()));
    EXPECT_EQ(out[0], 0.6f);
    EXPECT_EQ(out[1], 0.8f);
    // With the third argument true the output is written back to front: 4/5 comes first.
    ASSERT_TRUE(lagseek::normalize(Signal{view(ok)}, out.data(), true));
    EXPECT_EQ(out[0], 0.8f);
}

TEST(PeakHelpers, ArgmaxRefineAndScore) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(lagseek::argmax(view(std::vector<double>{1, 3, 3, 2})), 1u);
    // The first NaN wins even over a larger number after it.
    EXPECT_EQ(lagseek::argmax(view(std::vector<double>{1, nan, 5, nan})), 1u);
    EXPECT_EQ(lagseek::argmax(view(std::vector<double>{-inf, -inf})), 0u);

    struct Case {
        std::vector<double> values;
        std::size_t p;
        double refined;
    };
    // In the first row the neighbours 0.5 and 0.75 around 1.0 give a curvature of 0.5 - 2 + 0.75 =
    // -0.75 and a shift of about 0.167 towards the larger one. A peak at either end, or on a
    // straight line where the curvature is 0, stays on its index.
    const Case cases[] = {{{0, 0.5, 1.0, 0.75, 0}, 2, 2 + 0.5 * (0.5 - 0.75) / -0.75},
                          {{0, 1, 1, 0}, 1, 1.5},
                          {{5, 1, 2}, 0, 0.0},
                          {{1, 2, 5}, 2, 2.0},
                          {{1, 2, 3}, 1, 1.0}};
    // The rows' figures are the refinement's own operations in its order: the same bits.
    for (const auto& c : cases) EXPECT_EQ(lagseek::parabolic_refine(view(c.values), c.p), c.refined);

    EXPECT_EQ(lagseek::standard_score(view(std::vector<double>{}), 0), 0.0);
    // Both values count as 0, which leaves no spread, and no spread scores 0 rather than dividing
    // by zero.
    EXPECT_EQ(lagseek::standard_score(view(std::vector<double>{nan, inf}), 0), 0.0);
    EXPECT_EQ(lagseek::standard_score(view(std::vector<double>{2, 2, 2}), 1), 0.0);
    // Non-finite values count as 0: [0, 1, 0, 0] scores (1 - 0.25) / sqrt(0.1875).
    EXPECT_DOUBLE_EQ(lagseek::standard_score(view(std::vector<double>{nan, 1, 0, -inf}), 1),
                     0.75 / std::sqrt(0.1875));
}

TEST(PeakHelpers, FastPeakOfFloatCorrelationsEqualsTheGeneralOne) {
    std::mt19937 rng(5);
    draws::Normal<float> g;
    // Widening float to double is exact, so both overloads see the same numbers and can be held to
    // equality without a tolerance.
    auto same_as_general = [](const std::vector<float>& v) {
        std::vector<double> wide(v.begin(), v.end());
        const auto fast = lagseek::best_peak(view(v));
        const auto general = lagseek::best_peak(view(wide));
        EXPECT_EQ(fast.index, general.index) << v.size();
        EXPECT_EQ(fast.refined, general.refined) << v.size();
        EXPECT_EQ(fast.score, general.score) << v.size();
    };
    // Sizes below, at and just above one block of eight, then 125 whole blocks, then 512 blocks
    // with a tail of three.
    for (std::size_t n : {1, 7, 8, 9, 1000, 4099}) {
        std::vector<float> v(n);
        for (auto& x : v) x = g(rng);
        same_as_general(v);
        // Few distinct values: the maximum repeats within and across blocks of eight, and the
        // first of its places must win.
        for (auto& x : v) x = std::round(x);
        same_as_general(v);
    }
    // The maximum in the tail after the last whole block, and signed zeros.
    same_as_general({0, 1, 0, 1, 0, 1, 0, 1, 0, 2, 2});
    // -0.0 and 0.0 compare equal, so the first of them, index 1, is the maximum.
    same_as_general({-1, -0.0f, 0.0f, -2, -0.0f, -3, -4, -5, -6});
    // Non-finite values fall back to the general rules.
    std::vector<float> with_nan{1, 2, std::nanf(""), 5};
    EXPECT_EQ(lagseek::best_peak(view(with_nan)).index, 2u);
    std::vector<float> with_inf{1, 2, 3, 4, 5, 6, 7, 8, 9, std::numeric_limits<float>::infinity(), 0};
    EXPECT_EQ(lagseek::best_peak(view(with_inf)).index, 9u);
    same_as_general(with_inf);
}

TEST(PeakLists, SuppressedPeaksWorkedExampleAndZones) {
    // A clip of one sample makes correlation index and master index the same. The master's norm is
    // 5, so the peaks are 0.8 and 0.6; with mean 0.175 and deviation 0.3072 over all eight values
    // they score 2.0345 and 1.3834. The second score still counts the first peak.
    std::vector<double> master{0, 4, 0, 0, 0, 0, 3, 0}, clip{1};
    auto corr =
        lagseek::correlate_signals(Signal{view(master)}, Signal{view(clip)}, lagseek::thread_workspace());
    auto peaks = lagseek::suppressed_peaks(corr, 3, 1);
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_EQ(peaks[0].index, 1u);
    EXPECT_NEAR(peaks[0].refined, 1.0, 1e-6);
    EXPECT_NEAR(peaks[0].score, 2.0345, 1e-4);
    EXPECT_EQ(peaks[1].index, 6u);
    EXPECT_NEAR(peaks[1].score, 1.3834, 1e-4);
    EXPECT_TRUE(lagseek::suppressed_peaks(corr, 0, 1).empty());

    // Equal maxima: the lower index first; the other one only when beyond the window.
    std::vector<float> twin{0, 1, 0, 1, 0, 0, 0, 0, 0};
    // A window of 2 around index 1 reaches index 3 and takes the twin with it; a window of 1 ends
    // at index 2.
    auto near = lagseek::suppressed_peaks(twin, 3, 2);
    ASSERT_EQ(near.size(), 1u);
    EXPECT_EQ(near[0].index, 1u);
    auto far = lagseek::suppressed_peaks(twin, 3, 1);
    ASSERT_EQ(far.size(), 2u);
    EXPECT_EQ(far[1].index, 3u);
}

TEST(PeakLists, SeparatedPeaksStopAtTheMinimum) {
    // A single value, like a flat array, is its own minimum, so there is no peak to report.
    EXPECT_TRUE(lagseek::separated_peaks(std::vector<float>{0.5f}, 3, 1).empty());
    EXPECT_TRUE(lagseek::separated_peaks(std::vector<float>{0.2f, 0.2f, 0.2f}, 3, 1).empty());
    std::vector<float> v{0.9f, 0.1f, 0.3f, 0.1f, 0.1f, 0.8f, 0.2f};
    auto peaks = lagseek::separated_peaks(v, 5, 1);
    ASSERT_EQ(peaks.size(), 3u);  // 0.9 (zone 0..1), 0.8 (zone 4..6), then 0.3; then only minima
    EXPECT_EQ(peaks[0].index, 0u);
    EXPECT_EQ(peaks[1].index, 5u);
    EXPECT_EQ(peaks[2].index, 2u);
    EXPECT_GT(peaks[0].score, peaks[1].score);
}

TEST(PeakLists, RefinementNextToAnEarlierZoneStaysWithinHalfASample) {
    // After the peak at 0 is suppressed, index 2 wins; its neighbour 1 (inside the zone) is
    // larger and the triple is nearly straight, so an unbounded vertex lies 9.5 samples away.
    std::vector<float> v{1.0f, 0.5f, 0.499f, 0.4981f, -1, -1, -1, -1};
    auto peaks = lagseek::suppressed_peaks(v, 2, 1);
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_EQ(peaks[1].index, 2u);
    // The plain refinement is not bounded: here it lands near 11.5, beyond the eight samples. The
    // half-sample limit belongs to the peak lists.
    EXPECT_GT(lagseek::parabolic_refine(Strided<float>{v.data(), 1, v.size()}, 2), 5.0);
    EXPECT_EQ(peaks[1].refined, 2.5);
    auto sep = lagseek::separated_peaks(v, 2, 1);
    ASSERT_EQ(sep.size(), 2u);
    EXPECT_EQ(sep[1].refined, 2.5);
}

}  // namespace
