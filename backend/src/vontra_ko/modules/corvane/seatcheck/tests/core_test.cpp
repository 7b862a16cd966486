// Envelope and correlation arithmetic: rounding of positions, admissible overlaps, the
// bounded searches against a walk over every position, and the RMS frames.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core.h"

namespace sc = vontra::seatcheck;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> random_envelope(std::mt19937& rng, std::size_t n) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> v(n);
    for (double& x : v) x = u(rng);
    return v;
}

// The search as stated: every shift of the window, admissible or not.
double best_over_every_position(const std::vector<double>& clip, const std::vector<double>& ref,
                                std::int64_t lo, std::int64_t hi, std::int64_t min_len) {
    double best = -1.0;
    bool found = false;
    for (std::int64_t p = lo; p <= hi; ++p) {
        const sc::Overlap o = sc::overlap_at(clip.size(), ref.size(), p);
        if (o.length < min_len) continue;
        const double v = sc::pearson(clip.data() + o.clip_start, ref.data() + o.ref_start, o.length);
        if (v > best) {
            best = v;
            found = true;
        }
    }
    return found ? best : kNaN;
}

}  // namespace

TEST(SeatcheckRoundClamped, HalvesToEvenOnTheExactProduct) {
    struct Case {
        double x;
        std::int64_t expected;
    };
    const Case cases[] = {{0.625 * 4, 2},
                          {0.875 * 4, 4},
                          {-0.625 * 4, -2},
                          {22050.0 / 100, 220},
                          {22150.0 / 100, 222},
                          {12.5 * 25, 312},
                          {12.54 * 25, 314},
                          {0.5, 0},
                          {-0.5, 0},
                          {1.5, 2},
                          {-2.5, -2}};
    for (const Case& c : cases) EXPECT_EQ(sc::round_clamped(c.x, sc::kPositionLimit), c.expected) << c.x;
    EXPECT_EQ(sc::round_clamped(1e300, sc::kPositionLimit), sc::kPositionLimit);
    EXPECT_EQ(sc::round_clamped(-1e300, sc::kWindowLimit), -sc::kWindowLimit);
    EXPECT_EQ(sc::round_clamped(9.3e18, sc::kWindowLimit), sc::kWindowLimit);  // beyond int64 itself
}

TEST(SeatcheckOverlap, AdmissiblePositionsAreExactlyThoseWithALongEnoughOverlap) {
    for (std::int64_t clip_len = 0; clip_len <= 9; ++clip_len)
        for (std::int64_t ref_len = 0; ref_len <= 9; ++ref_len)
            for (std::int64_t min_len = 2; min_len <= 11; ++min_len) {
                const sc::Positions ok = sc::admissible_positions(clip_len, ref_len, min_len);
                for (std::int64_t p = -15; p <= 15; ++p) {
                    const bool inside = !ok.empty() && ok.lo <= p && p <= ok.hi;
                    EXPECT_EQ(inside, sc::overlap_at(clip_len, ref_len, p).length >= min_len)
                        << clip_len << " " << ref_len << " " << min_len << " " << p;
                }
            }
}

TEST(SeatcheckPearson, FlatStretchesNaNAndExtremes) {
    const std::vector<double> ramp = {1, 2, 3, 4, 5};
    const std::vector<double> down = {5, 4, 3, 2, 1};
    const std::vector<double> flat = {0.5, 0.5, 0.5, 0.5, 0.5};
    const std::vector<double> with_nan = {1, 2, kNaN, 4, 5};
    // Small whole numbers: every sum exact; sqrt(10) on each side, their product and the
    // quotient round once each, within 4u of ±1: the 4 ulps DOUBLE_EQ allows.
    EXPECT_DOUBLE_EQ(sc::pearson(ramp.data(), ramp.data(), 5), 1.0);
    EXPECT_DOUBLE_EQ(sc::pearson(ramp.data(), down.data(), 5), -1.0);
    EXPECT_EQ(sc::pearson(flat.data(), ramp.data(), 5), 0.0);
    EXPECT_EQ(sc::pearson(ramp.data(), flat.data(), 5), 0.0);
    EXPECT_TRUE(std::isnan(sc::pearson(with_nan.data(), ramp.data(), 5)));
    // A NaN norm is not 0.0, but a flat partner still is: 0.0.
    EXPECT_EQ(sc::pearson(with_nan.data(), flat.data(), 5), 0.0);
    EXPECT_EQ(sc::pearson(ramp.data(), ramp.data(), 0), 0.0);
}

TEST(SeatcheckSearch, BoundedWindowEqualsTheWalkOverEveryPosition) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> len(0, 40), pos(-60, 60), width(-3, 25), need(2, 30);
    for (int trial = 0; trial < 3000; ++trial) {
        const auto clip = random_envelope(rng, len(rng));
        const auto ref = random_envelope(rng, len(rng));
        const std::int64_t centre = pos(rng), tol = width(rng), min_len = need(rng);
        const double got = sc::best_ncc(clip, ref, centre - tol, centre + tol, min_len);
        const double want = best_over_every_position(clip, ref, centre - tol, centre + tol, min_len);
        if (std::isnan(want))
            EXPECT_TRUE(std::isnan(got)) << trial;
        else
            EXPECT_EQ(got, want) << trial;
    }
}

TEST(SeatcheckSearch, HugeWindowsStayCheap) {
    std::mt19937 rng(3);
    const auto clip = random_envelope(rng, 20), ref = random_envelope(rng, 50);
    const double every = best_over_every_position(clip, ref, -100, 100, 10);
    EXPECT_EQ(sc::best_ncc(clip, ref, -sc::kWindowLimit, sc::kWindowLimit, 10), every);
    const sc::Shift s =
        sc::best_shift(clip, ref, 0, sc::shift_range(20, 50, 0, sc::kWindowLimit, 10), -1.0, 10);
    EXPECT_EQ(s.ncc, every);
}

TEST(SeatcheckSearch, ExactAntiCorrelationNeverCountsAsFound) {
    // Centred on their means both are +-1: the correlation is exactly -4 / (2 * 2).
    const std::vector<double> clip = {0, 2, 0, 2};
    const std::vector<double> ref = {2, 0, 2, 0};
    EXPECT_TRUE(std::isnan(sc::best_ncc(clip, ref, 0, 0, 2)));
    EXPECT_EQ(sc::ncc_at(clip, ref, 0, 2), -1.0);
    EXPECT_TRUE(std::isnan(sc::ncc_at(clip, ref, 3, 2)));  // one frame of overlap
}

TEST(SeatcheckBestShift, TiesGoToTheMostNegativeShiftAndZeroIsLeftOut) {
    // A periodic reference: shifts -4, 0 and +4 match the clip equally well.
    std::vector<double> ref;
    for (int i = 0; i < 40; ++i) ref.push_back(i % 4 == 0 ? 1.0 : 0.0);
    const std::vector<double> clip(ref.begin() + 10, ref.begin() + 22);
    const sc::Shifts around = sc::shift_range(clip.size(), ref.size(), 10, 5, 6);
    const sc::Shift s = sc::best_shift(clip, ref, 10, around, -1.0, 6);
    EXPECT_EQ(s.d, -4);
    EXPECT_EQ(s.ncc, 1.0);  // three ones in twelve: every sum exact, both norms sqrt(2.25) = 1.5
    // Only equal to the starting best: nothing takes over.
    const sc::Shift none = sc::best_shift(clip, ref, 10, around, s.ncc, 6);
    EXPECT_EQ(none.d, 0);
    // A window of 0 tries nothing.
    EXPECT_EQ(sc::best_shift(clip, ref, 9, sc::shift_range(clip.size(), ref.size(), 9, 0, 6), -1.0, 6).d, 0);
}

TEST(SeatcheckBestShift, PartsCombinedInOrderGiveTheWholeScan) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> cut(1, 9);
    for (int trial = 0; trial < 200; ++trial) {
        // Rounded values, so that equal correlations occur.
        auto ref = random_envelope(rng, 120);
        for (double& v : ref) v = std::round(v * 4);
        const std::vector<double> clip(ref.begin() + 40, ref.begin() + 70);
        const sc::Shifts all = sc::shift_range(clip.size(), ref.size(), 45, 30, 15);
        const sc::Shift whole = sc::best_shift(clip, ref, 45, all, -1.0, 15);
        sc::Shift combined{0, -1.0};
        for (std::int64_t first = all.first; first <= all.last;) {
            const sc::Shifts part{first, std::min(all.last, first + cut(rng) - 1)};
            const sc::Shift s = sc::best_shift(clip, ref, 45, part, -1.0, 15);
            if (s.d != 0 && s.ncc > combined.ncc) combined = s;
            first = part.last + 1;
        }
        EXPECT_EQ(combined.d, whole.d) << trial;
        EXPECT_EQ(combined.ncc, whole.ncc) << trial;
    }
}

TEST(SeatcheckRmsFrames, StridedFloatAndDoubleInput) {
    // Interleaved stereo read as its left channel: frames of 3 samples, the tail dropped.
    const std::vector<float> stereo = {3, 9, 4, 9, 0, 9, -2, 9, 2, 9, 1, 9, 5, 9};
    std::vector<double> out(2);
    sc::rms_frames(stereo.data(), 2, 2, 3, out.data());
    // Exact sums of squares, then the same division and square root, each correctly rounded.
    EXPECT_EQ(out[0], std::sqrt(25.0 / 3));
    EXPECT_EQ(out[1], std::sqrt(9.0 / 3));
    const std::vector<double> constant(12, -0.25);
    std::vector<double> flat(4);
    sc::rms_frames(constant.data(), 1, 4, 3, flat.data());
    for (double v : flat) EXPECT_EQ(v, 0.25);
}
