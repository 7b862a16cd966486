// The correlation curve against a direct per-lag Pearson, the peak picking and the window
// search over hand-written curves.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include "testing/draws.h"
#include "testing/roundoff.h"

#include "core.h"

namespace sm = vontra::seatmend;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using V = std::vector<double>;

// Pearson correlation of clip with ref[k .. k + m - 1], each centred on its own mean, by
// direct sums in long double; 0.0 where either side is flat.
double direct(const std::vector<double>& clip, const std::vector<double>& ref, std::size_t k) {
    const std::size_t m = clip.size();
    long double mc = 0, mr = 0;
    for (std::size_t l = 0; l < m; ++l) {
        mc += clip[l];
        mr += ref[k + l];
    }
    mc /= m;
    mr /= m;
    long double num = 0, sc = 0, sr = 0;
    for (std::size_t l = 0; l < m; ++l) {
        const long double a = clip[l] - mc, b = ref[k + l] - mr;
        num += a * b;
        sc += a * a;
        sr += b * b;
    }
    const long double denom = std::sqrt(sc) * std::sqrt(sr);
    return denom > 1e-12L ? static_cast<double>(num / denom) : 0.0;
}

// How far the curve's value at lag k may lie from direct(): the transforms' correlation error
// over the window's and the clip's centred norms, and the window sums' (pearson_bound_of).
double curve_bound(const std::vector<double>& clip, const std::vector<double>& ref, std::size_t k) {
    const std::size_t m = clip.size(), r = ref.size();
    auto centred_norm = [](const double* x, std::size_t n, double& largest) {
        long double mean = 0, sum = 0;
        for (std::size_t i = 0; i < n; ++i) mean += x[i];
        mean /= n;
        largest = 0;
        for (std::size_t i = 0; i < n; ++i) {
            sum += (x[i] - mean) * (x[i] - mean);
            largest = std::max(largest, std::fabs(x[i]));
        }
        return static_cast<double>(std::sqrt(sum));
    };
    double largest_c = 0, largest_w = 0, largest_r = 0;
    const double norm_c = centred_norm(clip.data(), m, largest_c);
    const double norm_w = centred_norm(ref.data() + k, m, largest_w);
    const double norm_r = centred_norm(ref.data(), r, largest_r);
    if (norm_c == 0 || norm_w == 0) return 0.0;  // a flat side: 0 exactly
    const double error = roundoff::correlation_error(norm_r, norm_c, 2.0 * static_cast<double>(r + m));
    return error / (norm_w * norm_c) + roundoff::pearson_bound_of(static_cast<double>(m), largest_c, norm_c, largest_w, norm_w);
}

std::vector<double> lognormal(std::mt19937& rng, std::size_t n, double scale) {
    draws::Lognormal<double> d(0.0, 0.6);
    std::vector<double> v(n);
    for (double& x : v) x = scale * d(rng);
    return v;
}

std::vector<std::pair<std::int64_t, double>> as_pairs(const std::vector<sm::Peak>& peaks) {
    std::vector<std::pair<std::int64_t, double>> out;
    for (const sm::Peak& p : peaks) out.emplace_back(p.lag, p.value);
    return out;
}

}  // namespace

TEST(Curve, MatchesDirectPearsonAtEveryLag) {
    std::mt19937 rng(7);
    for (auto [r, m] : {std::pair{1u, 1u}, {2u, 2u}, {50u, 50u}, {300u, 17u}, {1000u, 999u}, {4097u, 300u}}) {
        std::vector<double> ref = lognormal(rng, r, 1.0);
        std::vector<double> clip = lognormal(rng, m, 3.0);
        const std::vector<double> curve = sm::ncc_full_curve(clip, ref);
        ASSERT_EQ(curve.size(), r - m + 1) << r << " and " << m;
        for (std::size_t k = 0; k < curve.size(); ++k)
            ASSERT_NEAR(curve[k], direct(clip, ref, k), curve_bound(clip, ref, k)) << r << " and " << m << ", lag " << k;
    }
}

TEST(Curve, CopiesGiveOneAndMinusOne) {
    std::mt19937 rng(3);
    const std::vector<double> ref = lognormal(rng, 2000, 1.0);
    std::vector<double> up(ref.begin() + 700, ref.begin() + 1100), down = up;
    for (double& x : up) x = 2.5 * x + 40.0;
    for (double& x : down) x = -0.5 * x + 1.0;
    EXPECT_NEAR(sm::ncc_full_curve(up, ref)[700], 1.0, curve_bound(up, ref, 700));
    EXPECT_NEAR(sm::ncc_full_curve(down, ref)[700], -1.0, curve_bound(down, ref, 700));
}

TEST(Curve, DegenerateInputs) {
    const std::vector<double> ref{1, 5, 2, 8, 3};
    EXPECT_TRUE(sm::ncc_full_curve({}, ref).empty());
    EXPECT_TRUE(sm::ncc_full_curve(std::vector<double>(6, 1.0), ref).empty());
    // A constant clip: every lag, all zeros (the shifted mean is exact).
    for (double c : {0.1, 0.7}) {
        std::mt19937 rng(1);
        const std::vector<double> big = lognormal(rng, 3000, 1e4);
        for (std::size_t m : {3u, 1000u}) {
            const std::vector<double> curve = sm::ncc_full_curve(std::vector<double>(m, c), big);
            ASSERT_EQ(curve.size(), 3000 - m + 1);
            for (double v : curve) ASSERT_EQ(v, 0.0);
        }
    }
    // A silent reference window holds exactly 0.0.
    std::vector<double> silent{3, 1, 0, 0, 0, 0, 4, 2};
    const std::vector<double> curve = sm::ncc_full_curve(V{1, 2, 5}, silent);
    EXPECT_EQ(curve[2], 0.0);
    EXPECT_EQ(curve[3], 0.0);
    EXPECT_NE(curve[0], 0.0);
}

TEST(Curve, QuietWindowsAfterLoudMaterialStayBounded) {
    // Loud material, then a long section at a tiny level, then loud again; the clip is a
    // copy of loud frames. No quiet lag may beat the true peak or leave [-1, 1].
    std::mt19937 rng(11);
    std::vector<double> ref = lognormal(rng, 60000, 1.0);
    std::vector<double> quiet = lognormal(rng, 10000, 3e-7);
    std::copy(quiet.begin(), quiet.end(), ref.begin() + 20000);
    const std::vector<double> clip(ref.begin() + 45000, ref.begin() + 48000);
    const std::vector<double> curve = sm::ncc_full_curve(clip, ref);
    for (double v : curve) ASSERT_LE(std::fabs(v), sm::kMaxMagnitude);
    EXPECT_EQ(sm::argmax(curve, 0, curve.size() - 1), 45000u);
    for (std::size_t k = 20000; k + 3000 <= 30000; k += 97)
        EXPECT_NEAR(curve[k], direct(clip, ref, k), 1e-6) << k;
}

TEST(Curve, PreparedReferenceGivesTheSameBits) {
    std::mt19937 rng(5);
    const std::vector<double> ref = lognormal(rng, 5000, 1.0);
    const sm::Reference prepared(ref);
    for (std::size_t m : {10u, 400u, 5000u}) {
        const std::vector<double> clip = lognormal(rng, m, 1.0);
        EXPECT_EQ(prepared.curve(clip), sm::ncc_full_curve(clip, ref));
    }
}

TEST(Peaks, SeparationTiesAndStops) {
    std::vector<double> curve(30, 0.1);
    curve[10] = 0.9;
    curve[9] = curve[11] = 0.8;
    curve[14] = 0.5;
    curve[7] = 0.6;
    using P = std::vector<std::pair<std::int64_t, double>>;
    EXPECT_EQ(as_pairs(sm::top_peaks(curve, 3, 3)), (P{{10, 0.9}, {14, 0.5}, {0, 0.1}}));
    EXPECT_EQ(as_pairs(sm::top_peaks(curve, 2, 0)), (P{{10, 0.9}, {9, 0.8}}));
    EXPECT_EQ(as_pairs(sm::top_peaks(curve, 2, -5)), (P{{10, 0.9}, {9, 0.8}}));  // treated as 0
    EXPECT_TRUE(sm::top_peaks(curve, 0, 1).empty());
    EXPECT_EQ(sm::top_peaks(curve, 1, 1).size(), 1u);
    // Equal maxima: the lower lag first; zones are cut at the ends.
    EXPECT_EQ(as_pairs(sm::top_peaks(V{0.5, 0.2, 0.5}, 2, 1)), (P{{0, 0.5}, {2, 0.5}}));
    EXPECT_EQ(as_pairs(sm::top_peaks(V{0.2, 0.3, 0.9}, 2, 1)), (P{{2, 0.9}, {0, 0.2}}));
    // Stops: no positive value, a NaN first, an infinity.
    EXPECT_TRUE(sm::top_peaks(V{0.0, -0.3}, 2, 1).empty());
    EXPECT_TRUE(sm::top_peaks(V{0.9, kNaN, 0.2}, 2, 1).empty());
    EXPECT_EQ(as_pairs(sm::top_peaks(V{0.9, 0.1, 0.1, 0.1, kInf}, 2, 1)), (P{}));
    EXPECT_EQ(as_pairs(sm::top_peaks(V{0.9, 0.0, 0.0, kNaN}, 2, 1)), (P{}));
    EXPECT_EQ(as_pairs(sm::top_peaks(V{0.9, 0.0, 0.0, 0.0}, 2, 1)), (P{{0, 0.9}}));
}

TEST(Window, BoundsAndTies) {
    const std::vector<double> curve{0.1, 0.7, 0.3, 0.7, 0.2};
    auto lag = [&](std::int64_t lo, std::int64_t hi) {
        const auto p = sm::window_argmax(curve, lo, hi);
        return p ? p->lag : -1;
    };
    EXPECT_EQ(lag(0, 4), 1);
    EXPECT_EQ(lag(2, 4), 3);
    EXPECT_EQ(lag(2, 2), 2);
    EXPECT_EQ(lag(-10, 0), 0);  // partly before lag 0
    EXPECT_EQ(lag(4, 99), 4);   // partly beyond the last lag
    EXPECT_EQ(lag(5, 9), -1);
    EXPECT_EQ(lag(-9, -1), -1);
    EXPECT_EQ(lag(3, 2), -1);  // a negative half-width
    constexpr std::int64_t big = std::int64_t{1} << 62;
    EXPECT_EQ(lag(-big, big), 1);
    EXPECT_EQ(lag(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()), 1);
    EXPECT_FALSE(sm::window_argmax(V{}, 0, 3));
    EXPECT_EQ(sm::window_argmax(V{0.1, kNaN, 0.9}, 0, 2)->lag, 1);
}
