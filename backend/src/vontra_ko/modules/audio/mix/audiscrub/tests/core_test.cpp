/*
 * Exercises the numeric kernels directly from C++, with no Python involved, on inputs small enough
 * to work out by hand. The tests follow the order of processing: finding the lag, cancelling the
 * echo, fitting gains, smoothing them, then grading and post-filtering. Each test builds its own
 * data and shares no state with the others, and the random inputs use fixed seeds. Exact
 * comparison is used where values are copied, counted or exactly representable, and a tolerance
 * where rounding enters.
 */
#include "core.h"

#include <gtest/gtest.h>
#include "testing/draws.h"
#include "testing/roundoff.h"

#include <cmath>
#include <random>
#include <vector>

namespace {

using audiscrub::Group;

// At 100 Hz the window runs from one second before the loudest second to two seconds after it.
// Second 5 gives 400 to 800; second 0 would begin at -100 and moves to 0; second 9 would end at
// 1200 and moves back to 600 to 1000. Feeds shorter than four seconds are used whole.
TEST(LagWindow, FourSecondsAroundTheLoudestSecondShiftedInsideTheFeed) {
    const std::int64_t sr = 100;
    struct Case {
        std::size_t seconds10ths, loud;
        std::size_t start, end;
    } cases[] = {
        {100, 0, 0, 400}, {100, 5, 400, 800}, {100, 9, 600, 1000}, {25, 1, 0, 250}, {7, 0, 0, 70},
    };
    for (const Case& c : cases) {
        // The length is given in tenths of a second, ten samples each at this rate, so 7 makes a
        // feed shorter than one second.
        std::vector<float> ref(c.seconds10ths * 10, 0.1f);
        for (std::size_t i = c.loud * 100; i < std::min(ref.size(), (c.loud + 1) * 100); ++i) ref[i] = 1.0f;
        const auto [start, end] = audiscrub::lag_window<float>(ref, ref.size(), sr);
        EXPECT_EQ(start, c.start) << c.seconds10ths << " " << c.loud;
        EXPECT_EQ(end, c.end) << c.seconds10ths << " " << c.loud;
    }
    // Equal seconds: the first one sets the window.
    std::vector<float> flat(1000, 0.5f);
    EXPECT_EQ(audiscrub::lag_window<float>(flat, 1000, sr).first, 0u);
}

TEST(LagSamples, EmptyWindowIsRefused) {
    std::vector<float> mic, ref(10, 1.0f);
    EXPECT_THROW(audiscrub::lag_samples<float>({mic.data(), 0, 1}, ref, 100), audiscrub::InvalidInput);
}

TEST(Aec, BlockLengthFollowsTheRate) {
    // The values fit 32 ms rounded to the nearest sample: 44100 Hz gives 1411.2 and so 1411, 11025
    // Hz gives 352.8 and so 353. The last two rates sit on either side of a half, at 64.48 and
    // 64.512.
    const std::pair<std::int64_t, std::size_t> table[] = {{48000, 1536}, {44100, 1411}, {16000, 512},
                                                          {11025, 353},  {2015, 64},    {2016, 65}};
    for (auto [sr, n] : table) EXPECT_EQ(audiscrub::aec_block_length(sr), n) << sr;
}

TEST(Aec, ShortInputIsCopiedAndSilenceNeverResets) {
    std::vector<float> d(100, 0.25f), x(100, 0.5f);
    // At 2000 Hz a block is 64 samples, so 50 rows contain no whole block and must come back
    // unchanged.
    auto r = audiscrub::aec<float>({d.data(), 50, 2}, std::span<const float>(x).first(50), 2000, 6.0);
    EXPECT_EQ(r.resets, 0);
    EXPECT_EQ(r.out, d);
    // Forty whole blocks of silence do reach the filter; zero energy on both sides must not count
    // as divergence.
    std::vector<float> zeros(64 * 40, 0.0f);
    r = audiscrub::aec<float>({zeros.data(), zeros.size(), 1}, zeros, 2000, 6.0);
    EXPECT_EQ(r.resets, 0);
    EXPECT_EQ(r.out, zeros);
}

TEST(Nnls, SolvesAndHonoursTheBound) {
    // Column-major 3 x 2: [[1, 0], [1, 0], [0, 1]].
    const double a[] = {1, 1, 0, 0, 0, 1};
    // Without the bound the solutions would be (1.5, 1), (-1, -1) and (1, -2). The negative parts
    // must come back as exact zeros, which is why those are compared without a tolerance.
    const double b1[] = {2, 1, 1}, b2[] = {-1, -1, -1}, b3[] = {1, 1, -2};
    std::vector<double> g;
    ASSERT_TRUE(audiscrub::nnls(a, 3, 2, b1, g));
    // Least squares on a 3 x 2 matrix of condition √2 through Householder steps: within
    // 6mn·u·κ of the solution's size (Higham 20.3), and κ²·u of the residual's share.
    const double bound = (6 * 3 * 2 * std::sqrt(2.0) + 2) * roundoff::kU * 1.5;
    EXPECT_NEAR(g[0], 1.5, bound);
    EXPECT_NEAR(g[1], 1.0, bound);
    ASSERT_TRUE(audiscrub::nnls(a, 3, 2, b2, g));
    EXPECT_EQ(g, (std::vector<double>{0, 0}));
    ASSERT_TRUE(audiscrub::nnls(a, 3, 2, b3, g));
    EXPECT_NEAR(g[0], 1.0, bound);
    EXPECT_EQ(g[1], 0.0);
}

TEST(Nnls, StopsAtTheIterationLimit) {
    std::mt19937 gen(4);
    draws::Normal<double> dist;
    const std::size_t m = 40, n = 8;
    std::vector<double> a(m * n), b(m);
    for (auto& v : a) v = dist(gen);
    for (auto& v : b) v = dist(gen);
    std::vector<double> g;
    EXPECT_TRUE(audiscrub::nnls(a.data(), m, n, b.data(), g, 300));
    // The same problem that converges within 300 iterations must report failure when allowed only
    // one.
    EXPECT_FALSE(audiscrub::nnls(a.data(), m, n, b.data(), g, 1));
}

TEST(FitGains, GeometryAndWindows) {
    // Five seconds at 62.5 frames per second is 312.5, giving a step of 312, and ten seconds gives
    // a window of 625. The window grows to 626 once the second argument reaches 620, and a tiny
    // rate still yields a step of at least 1.
    EXPECT_EQ(audiscrub::fit_geometry(62.5, 11).first, 312);
    EXPECT_EQ(audiscrub::fit_geometry(62.5, 11).second, 625);
    EXPECT_EQ(audiscrub::fit_geometry(62.5, 619).second, 625);
    EXPECT_EQ(audiscrub::fit_geometry(62.5, 620).second, 626);
    EXPECT_EQ(audiscrub::fit_geometry(0.01, 1).first, 1);
    // Windows are centred on their segment and kept within 20 to 1000. Segment 1 has its middle at
    // 468, so it starts at 468 - 312 = 156; segment 2 would end at 1093 and is shifted back to
    // 375.
    const std::pair<std::int64_t, std::int64_t> expected[] = {{20, 645}, {156, 781}, {375, 1000}, {375, 1000}};
    for (std::int64_t s = 0; s < 4; ++s) EXPECT_EQ(audiscrub::fit_window(s, 312, 625, 20, 1000), expected[s]) << s;
}

TEST(FitGains, NonConvergenceLeavesZeros) {
    const std::size_t frames = 200, bands = 1;
    std::mt19937 gen(9);
    std::uniform_real_distribution<double> dist(0.1, 1.0);
    std::vector<float> px(frames);
    for (auto& v : px) v = static_cast<float>(dist(gen));
    const Group groups[] = {{0, 0}, {1, 2}};
    const auto sums = audiscrub::prefix_sums(px.data(), frames, bands);
    std::vector<float> rb(2 * frames);
    for (std::size_t r = 0; r < 2; ++r) audiscrub::regressor(sums, frames, bands, groups[r], rb.data() + r * frames);
    std::vector<double> pe(frames);
    // The target is an exact mix of both regressors plus a constant 0.01, which must not leak into
    // the recovered gains.
    for (std::size_t t = 0; t < frames; ++t) pe[t] = 0.5 * rb[t] + 2.0 * rb[frames + t] + 0.01;
    const auto fit = audiscrub::fit_gains(pe.data(), rb.data(), frames, bands, groups, 10.0);
    EXPECT_NEAR(fit.gains[0], 0.5, 1e-6);
    EXPECT_NEAR(fit.gains[1], 2.0, 1e-6);
    // With a single solver iteration allowed, the gains must be zero and not a half-finished
    // solution.
    const auto stuck = audiscrub::fit_gains(pe.data(), rb.data(), frames, bands, groups, 10.0, 1);
    for (float v : stuck.gains) EXPECT_EQ(v, 0.0f);
}

TEST(SmoothGain, FallsFastRisesSlowly) {
    const float gain[] = {1, 0, 0, 1};
    const auto s = audiscrub::smooth_gain<float>(gain, 4, 1);
    // A fall keeps a quarter of the previous value: 1, 0.25, 0.0625. A rise keeps three quarters:
    // 0.75 * 0.0625 + 0.25 * 1 = 0.296875.
    EXPECT_EQ(s, (std::vector<float>{1.0f, 0.25f, 0.0625f, 0.296875f}));
}

}  // namespace

namespace {

TEST(Grading, UnprocessedBlocksAndRemoval) {
    const std::size_t span = 4800;
    struct Case {
        std::size_t blocks;
        std::int64_t bad;
        double removed;
        bool refused;
        // Six bad blocks in 600 pass and seven are marked diverged; refusal starts above a tenth,
        // at 61. One bad block in ten is still tolerated. Removal below 0.1 dB reads low_gain, but
        // divergence takes precedence when both apply.
        const char* verdict;
    } cases[] = {
        {600, 6, 3.0, false, nullptr},     {600, 7, 3.0, false, "diverged"}, {600, 60, 3.0, false, "diverged"},
        {600, 61, 3.0, true, "diverged"},  {10, 1, 3.0, false, nullptr},     {10, 2, 3.0, true, "diverged"},
        {600, 0, 0.1, false, nullptr},     {600, 0, 0.0999, false, "low_gain"},
        {600, 7, 0.0, false, "diverged"},
    };
    for (const Case& c : cases) {
        const std::size_t rows = c.blocks * span + 100;  // a short block at the end counts for nothing
        EXPECT_EQ(audiscrub::too_many_to_clean(rows, span, c.bad), c.refused) << c.blocks << " " << c.bad;
        const char* v = audiscrub::verdict(rows, span, c.bad, c.removed);
        EXPECT_EQ(v == nullptr, c.verdict == nullptr) << c.blocks << " " << c.bad << " " << c.removed;
        if (v && c.verdict) {
            EXPECT_STREQ(v, c.verdict);
        }
    }
}

TEST(Grading, LouderBlocksGoOutUnprocessed) {
    // Two channels, blocks of 4 rows: block 1 is 7 dB louder, block 2 holds a NaN, the short
    // last block 3 dB louder.
    std::vector<float> d(2 * 14, 0.5f), residual(2 * 14, 0.25f);
    for (std::size_t i = 8; i < 16; ++i) residual[i] = 0.5f * std::pow(10.0f, 7.0f / 20.0f);
    residual[17] = NAN;
    for (std::size_t i = 24; i < 28; ++i) residual[i] = 0.5f * std::pow(10.0f, 3.0f / 20.0f);
    const std::vector<float> before = residual;
    // The limit is a power ratio of 10^0.6, or 6 dB, so 7 dB is replaced and 3 dB stays. The NaN
    // sits in one channel only, yet both channels of its block are restored.
    EXPECT_EQ(audiscrub::replace_diverged_blocks({d.data(), 14, 2}, residual.data(), 4, std::pow(10.0, 0.6)), 2);
    for (std::size_t i = 0; i < 28; ++i) {
        const bool replaced = i >= 8 && i < 24;
        EXPECT_EQ(residual[i], replaced ? d[i] : before[i]) << i;
    }
}

TEST(Postfilter, MovingAverage3x3RepeatsEdges) {
    const float in[] = {1, 2, 3, 4, 5, 6};  // 2 x 3
    float out[6];
    audiscrub::moving_average3x3(in, 2, 3, out);
    // Rows extended to 1,1,4,4 columns-wise and columns to 1,1,2,3,3: means of nine values.
    const float expected[] = {(1 + 1 + 2 + 1 + 1 + 2 + 4 + 4 + 5) / 9.0f, (1 + 2 + 3) * 2 / 9.0f + (4 + 5 + 6) / 9.0f,
                              (2 + 3 + 3 + 2 + 3 + 3 + 5 + 6 + 6) / 9.0f, 0, 0, 0};
    // Only the first row is checked against hand-made means, 21 / 9 for the first cell; the zeros
    // in `expected` are placeholders.
    EXPECT_FLOAT_EQ(out[0], expected[0]);
    EXPECT_FLOAT_EQ(out[1], expected[1]);
    EXPECT_FLOAT_EQ(out[2], expected[2]);
    std::vector<float> same(in, in + 6);
    // Running in place must match the separate output, so averaged values must not feed into later
    // means.
    audiscrub::moving_average3x3(same.data(), 2, 3, same.data());
    for (int i = 0; i < 6; ++i) EXPECT_EQ(same[i], out[i]);
}

TEST(Postfilter, NoBandOrNoGroupIsRefused) {
    std::vector<float> e(400, 0.1f), x(400, 0.1f);
    const double edges[] = {44.5, 56, 71};
    const std::int64_t ms[] = {0, 16, 32};
    // Half of 89 Hz is 44.5, the lowest edge, so no band fits below it. The second call has usable
    // bands but a single delay bound, which cannot form a group.
    EXPECT_THROW(audiscrub::postfilter({e.data(), 400, 1}, x, 89, edges, ms), audiscrub::InvalidInput);
    const std::int64_t one[] = {0};
    EXPECT_THROW(audiscrub::postfilter({e.data(), 400, 1}, x, 8000, edges, one), audiscrub::InvalidInput);
}

}  // namespace
