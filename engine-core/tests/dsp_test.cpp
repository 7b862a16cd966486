#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <tuple>

#include "engine/dsp/biquad.h"
#include "engine/dsp/envelope.h"
#include "engine/dsp/limiter.h"
#include "support.h"

namespace engine::dsp {
namespace {

using biquad::Coeffs;

std::string hex(float f) {
    return fmt::format("{:08x}", std::bit_cast<uint32_t>(f));
}

// The output of dsp_oracle.py in `mode` on `input`.
std::string oracle(const char* mode, const std::string& input) {
    test::TempDir dir;
    test::write_file(dir / "in.txt", input);
    EXPECT_EQ(
        test::run({test::python(), test::script("dsp_oracle.py").string(), mode, (dir / "in.txt").string()},
                  dir / "out.txt"),
        0);
    return test::read_file(dir / "out.txt");
}

// Random designs, at the edges and inside, against Python's math in the documented order.
TEST(Biquad, DesignsMatchTheDoubleComputationBitForBit) {
    std::mt19937 rng(17);
    auto uni = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    const char* kinds[] = {"lowpass", "highpass", "peaking", "lowshelf", "highshelf"};
    std::string input;
    std::vector<std::string> ours;
    for (int i = 0; i < 10000; ++i) {
        const char* kind = kinds[i % 5];
        float freq = std::exp(uni(std::log(5.0f), std::log(30000.0f)));
        float q = uni(0.05f, 12.0f);
        float gain = uni(-30.0f, 30.0f);
        float slope = uni(0.1f, 2.0f);
        if (i < 25) {  // edges: clamped frequencies, q and slope at or below 0, zero gain
            const float freqs[] = {0.0f, -5.0f, 23999.9999f, 30000.0f, 1000.0f};
            freq = freqs[i / 5];
            q = i % 2 ? 0.0f : -1.0f;
            slope = i % 3 ? 1.0f : 0.0f;
            gain = 0.0f;
        }
        const float fs = 48000.0f;
        input += fmt::format("{} {} {} {} {} {}\n", kind, hex(freq), hex(q), hex(gain), hex(slope), hex(fs));
        Coeffs c;
        switch (i % 5) {
            case 0:
                c = biquad::lowpass(freq, q, fs);
                break;
            case 1:
                c = biquad::highpass(freq, q, fs);
                break;
            case 2:
                c = biquad::peaking(freq, q, gain, fs);
                break;
            case 3:
                c = biquad::lowshelf(freq, gain, slope, fs);
                break;
            default:
                c = biquad::highshelf(freq, gain, slope, fs);
        }
        ours.push_back(fmt::format("{} {} {} {} {}", hex(c.b0), hex(c.b1), hex(c.b2), hex(c.a1), hex(c.a2)));
    }
    const std::string out = oracle("designs", input);
    size_t at = 0, mismatches = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        const size_t nl = out.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        if (out.substr(at, nl - at) != ours[i] && ++mismatches < 5) ADD_FAILURE() << i << ": " << ours[i];
        at = nl + 1;
    }
    EXPECT_EQ(mismatches, 0u);

    // Values the documentation states.
    const Coeffs lp = biquad::lowpass(1000, 0.7071f, 48000);
    EXPECT_EQ(lp, (Coeffs{0.0039161234f, 0.007832247f, 0.0039161234f, -1.8153396f, 0.8310041f}));
    const Coeffs unity = biquad::peaking(1234, 2, 0, 48000);
    EXPECT_EQ(unity.b0, 1.0f);  // gain 0 dB: b = a, so after the division b0 = 1
    EXPECT_EQ(unity.b1, unity.a1);
    EXPECT_EQ(unity.b2, unity.a2);
    EXPECT_EQ(biquad::lowpass(30000, 1, 48000), biquad::lowpass(23999.9999f, 1, 48000));
    EXPECT_TRUE(std::isnan(biquad::peaking(std::nanf(""), 1, 3, 48000).b0));
}

// The filter step in single precision against scipy's lfilter (which associates differently,
// so within a tolerance).
TEST(Biquad, FilterAgreesWithScipy) {
    const Coeffs c = biquad::peaking(2500, 1.4f, 9, 48000);
    std::mt19937 rng(3);
    std::vector<float> x(3000);
    for (float& v : x) v = std::uniform_real_distribution<float>(-1, 1)(rng);
    biquad::Filter f{c};
    std::vector<float> y;
    for (float v : x) y.push_back(f.process(v));
    std::string input = fmt::format("{} {} {} {} {}\n", c.b0, c.b1, c.b2, c.a1, c.a2);
    for (float v : x) input += fmt::format("{} ", v);
    std::istringstream s(oracle("lfilter", input));
    double worst = 0;
    for (float v : y) {
        double r;
        ASSERT_TRUE(s >> r);
        worst = std::max(worst, std::fabs(v - r));
    }
    EXPECT_LT(worst, 2e-5);
}

TEST(Limiter, PeaksAreCaughtExactlyWhenTheyLeaveTheDelayLine) {
    // A single 2.0: the gain falls in a straight line, 1 - n/144 after call n, to exactly 0.5
    // when the sample leaves the delay line 72 calls later (as exactly 1.0), then recovers
    // with the 50 ms release.
    limiter::Limiter lim(72, 0.0, 3.0, 50.0, 48000.0);
    std::vector<float> gains, outs;
    for (int n = 0; n < 300; ++n) {
        const auto [l, r] = lim.process(n == 0 ? 2.0f : 0.0f, n == 0 ? -2.0f : 0.0f);
        gains.push_back(lim.gain());
        outs.push_back(l);
        if (n == 72) {
            EXPECT_EQ(r, -1.0f);
        }
    }
    for (int n = 0; n <= 72; ++n) EXPECT_NEAR(gains[n], 1.0 - n / 144.0, 1e-7) << n;
    EXPECT_EQ(gains[72], 0.5f);
    for (int n = 0; n < 300; ++n) EXPECT_EQ(outs[n], n == 72 ? 1.0f : 0.0f) << n;
    const double release = 1 - std::exp(-1.0 / 2400);
    EXPECT_NEAR(gains[73], 0.5 + 0.5 * release, 1e-7);
    for (int n = 74; n < 300; ++n) EXPECT_GT(gains[n], gains[n - 1]);

    // Full scale never exceeds 1.0; a NaN side is ignored by the gain; infinity drives the
    // gain to 0; clearing restores a new limiter.
    limiter::Limiter one(72, 0.0, 3.0, 50.0, 48000.0);
    float most = 0;
    for (int i = 0; i < 500; ++i)
        most = std::max(most, std::fabs(one.process(i % 7 ? 0.5f : 1.0f, -1.0f).second));
    EXPECT_EQ(most, 1.0f);
    limiter::Limiter side(72, 0.0, 3.0, 50.0, 48000.0);
    side.process(std::nanf(""), 4.0f);
    for (int i = 0; i < 71; ++i) side.process(0, 0);
    const auto [l, r] = side.process(0, 0);
    EXPECT_TRUE(std::isnan(l));
    EXPECT_EQ(r, 1.0f);
    limiter::Limiter inf(72, 0.0, 3.0, 50.0, 48000.0);
    for (int i = 0; i < 73; ++i) inf.process(i == 0 ? std::numeric_limits<float>::infinity() : 0.0f, 0);
    EXPECT_EQ(inf.gain(), 0.0f);
    inf.clear();
    EXPECT_EQ(inf.gain(), 1.0f);
    EXPECT_EQ(inf.process(0.25f, 0).first, 0.0f);  // the delay line is empty again
    EXPECT_EQ(limiter::Limiter(500, 0.0, 3.0, 50.0, 48000.0).lookahead(), 72u);
}

TEST(Limiter, BlocksOfAnyLengthGiveTheSamplesOneCallAtATimeGives) {
    // Loud bursts with quiet gaps longer than the look-ahead, a NaN and an infinity, through
    // blocks that end inside and across the passes and tiles.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> loud(-4.0f, 4.0f), quiet(-0.5f, 0.5f);
    std::vector<float> l(3000), r(3000);
    for (size_t i = 0; i < l.size(); ++i) {
        const bool burst = (i / 400) % 2 == 1;
        l[i] = burst ? loud(rng) : quiet(rng);
        r[i] = burst ? loud(rng) : quiet(rng);
    }
    l[1234] = std::nanf("");
    r[2345] = std::numeric_limits<float>::infinity();
    limiter::Limiter one(72, 0.0, 3.0, 50.0, 48000.0), blocks(72, 0.0, 3.0, 50.0, 48000.0);
    std::vector<float> bl = l, br = r;
    const size_t sizes[] = {1, 31, 32, 33, 255, 256, 257, 700, 5};
    for (size_t at = 0, s = 0; at < bl.size(); ++s) {
        const size_t n = std::min(sizes[s % std::size(sizes)], bl.size() - at);
        blocks.process_block(bl.data() + at, br.data() + at, n);
        at += n;
    }
    for (size_t i = 0; i < l.size(); ++i) {
        const auto [ol, orr] = one.process(l[i], r[i]);
        ASSERT_EQ(std::bit_cast<uint32_t>(ol), std::bit_cast<uint32_t>(bl[i])) << i;
        ASSERT_EQ(std::bit_cast<uint32_t>(orr), std::bit_cast<uint32_t>(br[i])) << i;
    }
}

TEST(Limiter, TargetsAreTheMinimumOverTheWholeLookAhead) {
    // Against the limiter written out plainly: every sample's target the minimum over all the
    // history entries, whatever the level (light to heavy reduction, slow swells, bursts, peaks
    // just above the ceiling), then a quiet stretch long enough for the release to stop moving
    // the gain just below 1.0, and a last burst; for the mixer's limiter and for shorter
    // look-aheads and attacks (weights that reach 1 before the oldest entry).
    struct Row {
        size_t lookahead;
        double attack_ms;
        size_t frames;
    };
    for (const Row row : {Row{72, 3.0, 60000}, Row{33, 0.5, 50000}, Row{7, 0.05, 50000}}) {
        const size_t L = row.lookahead;
        const float ceiling = static_cast<float>(std::pow(10.0, -3.0 / 20));
        const float release = static_cast<float>(1 - std::exp(-1 / (50.0 / 1000 * 48000)));
        const double ramp = std::max(std::min(static_cast<double>(L), std::round(row.attack_ms * 48)), 1.0);
        std::vector<float> w(L + 1);
        for (size_t k = 0; k <= L; ++k) {
            w[k] = static_cast<float>(std::min(static_cast<double>(k) / ramp, 1.0));
        }
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        const size_t quiet = row.frames - 41000, last = row.frames - 1000;
        auto level_at = [&](size_t i) {
            if (i < 2000) return 0.8f + 0.6f * static_cast<float>(std::sin(i / 150.0));
            if (i < 4000) return (i / 250) % 3 == 0 ? 12.0f : 0.5f + static_cast<float>(i % 997) / 300;
            if (i < 6000) return ceiling * (1.0f + 1e-6f * static_cast<float>(i % 13));
            return i < quiet ? 2.0f : i < last ? 0.3f : 4.0f;
        };
        std::vector<float> l(row.frames), r(row.frames);
        for (size_t i = 0; i < l.size(); ++i) {
            l[i] = level_at(i) * noise(rng);
            r[i] = level_at(i) * noise(rng);
        }
        std::vector<float> need(L, 1.0f), delay_l(L, 0.0f), delay_r(L, 0.0f);
        float gain = 1.0f, settled = 1.0f;
        limiter::Limiter lim(L, -3.0, row.attack_ms, 50.0, 48000.0);
        std::vector<float> bl = l, br = r;
        lim.process_block(bl.data(), br.data(), bl.size());
        for (size_t i = 0; i < l.size(); ++i) {
            const float a = std::fabs(l[i]), b = std::fabs(r[i]);
            const float peak = b > a ? b : a;
            need.push_back(peak > ceiling ? ceiling / peak : 1.0f);
            delay_l.push_back(l[i]);
            delay_r.push_back(r[i]);
            float target = 1.0f;
            for (size_t k = 0; k <= L; ++k) {
                const float h = need[i + k];
                target = std::min(target, h + w[k] * (1.0f - h));
            }
            if (target < gain) {
                gain = target;
            } else if (!(gain == 1.0f && target == 1.0f)) {
                gain = gain + (target - gain) * release;
            }
            const auto bits = [](float v) { return std::bit_cast<uint32_t>(v); };
            ASSERT_EQ(bits(gain * delay_l[i]), bits(bl[i])) << L << ":" << i;
            ASSERT_EQ(bits(gain * delay_r[i]), bits(br[i])) << L << ":" << i;
            if (i == last - 1) settled = gain;
        }
        EXPECT_LT(settled, 1.0f) << L;
        EXPECT_EQ(settled + (1.0f - settled) * release, settled) << L;
    }
}

TEST(Limiter, SideBySideEachGivesItsOwnSamples) {
    // Ten limiters of different settings on different signals (at rest, reducing lightly and
    // heavily, recovering long enough to settle below 1.0), run side by side in blocks of
    // uneven sizes, against each one run on its own.
    struct Row {
        size_t lookahead;
        double ceiling_db, attack_ms, release_ms;
        float level;
    };
    const Row rows[] = {{72, 0, 3, 50, 0.5f},   {72, -12, 3, 50, 0.9f}, {72, -1, 3, 50, 3.0f},
                        {33, -6, 0.5, 5, 2.0f}, {7, -3, 0.05, 200, 8.0f}, {72, 0, 3, 50, 1.2f},
                        {72, -3, 3, 0.01, 4.0f}, {1, 0, 3, 50, 1.5f},   {72, -20, 1, 20, 0.3f},
                        {50, -2, 2, 80, 0.0f}};
    constexpr size_t kFrames = 40000;
    std::vector<limiter::Limiter> together, alone;
    std::vector<std::vector<float>> tl, tr, al, ar;
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (const Row& row : rows) {
        together.emplace_back(row.lookahead, row.ceiling_db, row.attack_ms, row.release_ms, 48000.0);
        alone.emplace_back(row.lookahead, row.ceiling_db, row.attack_ms, row.release_ms, 48000.0);
        std::vector<float> l(kFrames), r(kFrames);
        for (size_t i = 0; i < kFrames; ++i) {
            const float level = i < 4000 || i > 36000 ? row.level : 0.05f;  // a long quiet middle
            l[i] = level * noise(rng);
            r[i] = level * noise(rng);
        }
        tl.push_back(l);
        tr.push_back(r);
        al.push_back(l);
        ar.push_back(r);
    }
    const size_t sizes[] = {512, 1, 300, 256, 257, 700, 31, 4096};
    for (size_t at = 0, s = 0; at < kFrames; ++s) {
        const size_t n = std::min(sizes[s % std::size(sizes)], kFrames - at);
        std::vector<limiter::Limiter*> lims;
        std::vector<float*> lefts, rights;
        for (size_t j = 0; j < std::size(rows); ++j) {
            lims.push_back(&together[j]);
            lefts.push_back(tl[j].data() + at);
            rights.push_back(tr[j].data() + at);
            alone[j].process_block(al[j].data() + at, ar[j].data() + at, n);
        }
        limiter::Limiter::process_blocks(lims.data(), lefts.data(), rights.data(), lims.size(), n);
        at += n;
    }
    for (size_t j = 0; j < std::size(rows); ++j) {
        for (size_t i = 0; i < kFrames; ++i) {
            ASSERT_EQ(std::bit_cast<uint32_t>(tl[j][i]), std::bit_cast<uint32_t>(al[j][i])) << j << ":" << i;
            ASSERT_EQ(std::bit_cast<uint32_t>(tr[j][i]), std::bit_cast<uint32_t>(ar[j][i])) << j << ":" << i;
        }
        EXPECT_EQ(together[j].gain(), alone[j].gain()) << j;
    }
}

TEST(Envelope, ScaleMultipliesInTheGainsOfGainAt) {
    // Spans across points, through equal positions, up to the end of the int64 range.
    const envelope::Envelope e({{10, 0.5f}, {10, 0.25f}, {40, 1.5f}, {41, 0.0f}, {100, 2.0f},
                                {INT64_MAX - 3, 0.75f}});
    // A long segment: positions whose distance from its first point is counted in 32 bits,
    // ones across that limit and ones beyond it.
    const envelope::Envelope wide({{0, 0.1f}, {3'000'000'000, 0.9f}, {INT64_MAX, 0.3f}});
    const envelope::Envelope ramp({{0, 0.0f}, {1000, 1.0f}});
    const std::tuple<const envelope::Envelope*, int64_t, size_t> rows[] = {
        {&e, -20, 200}, {&e, 9, 3}, {&e, 40, 2}, {&e, 99, 1}, {&e, INT64_MAX - 10, 20},
        {&wide, -3, 256}, {&wide, INT32_MAX - 100, 256}, {&wide, 2'999'999'900, 256},
        {&wide, INT64_MAX - 300, 256}, {&ramp, -5, 300}};
    for (const auto& [env, s0, n] : rows) {
        std::vector<float> v(n, 3.0f);
        env->scale(s0, n, v.data());
        for (size_t i = 0; i < n; ++i) {
            const int64_t s = s0 > INT64_MAX - static_cast<int64_t>(i) ? INT64_MAX : s0 + static_cast<int64_t>(i);
            ASSERT_EQ(std::bit_cast<uint32_t>(v[i]), std::bit_cast<uint32_t>(3.0f * env->gain_at(s))) << s0 << "+" << i;
        }
    }
}

TEST(Envelope, GainsAndTheUnityTest) {
    const envelope::Envelope ramp({{2000, 1.0f}, {1000, 0.0f}});
    const std::pair<int64_t, float> rows[] = {
        {999, 1.0f}, {1000, 0.0f}, {1500, 0.5f}, {2000, 1.0f}, {5000, 1.0f}};
    for (const auto& [s, g] : rows) EXPECT_EQ(ramp.gain_at(s), g) << s;
    const envelope::Envelope single({{500, 0.25f}});
    EXPECT_EQ(single.gain_at(499), 1.0f);
    EXPECT_EQ(single.gain_at(500), 0.25f);
    EXPECT_EQ(single.gain_at(501), 1.0f);
    const envelope::Envelope twice({{10, 0.5f}, {10, 0.25f}, {20, 0.25f}});
    EXPECT_EQ(twice.gain_at(10), 0.25f);  // the later of two equal positions
    EXPECT_EQ(envelope::Envelope().gain_at(7), 1.0f);
    const envelope::Envelope far({{INT64_MIN, 0.0f}, {INT64_MAX, 1.0f}});
    EXPECT_EQ(far.gain_at(0), 0.5f);  // differences taken exactly, then rounded

    // The unity test never claims unity where the gain differs, over random envelopes.
    std::mt19937_64 rng(9);
    auto uni = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    size_t unity_spans = 0;
    for (int round = 0; round < 2000; ++round) {
        std::vector<envelope::Point> pts;
        for (int k = static_cast<int>(uni(0, 4)); k > 0; --k) {
            pts.push_back({uni(0, 400), uni(0, 2) == 0 ? 0.5f : 1.0f});
        }
        const envelope::Envelope e(pts);
        const int64_t s0 = uni(-50, 450), s1 = s0 + uni(0, 60);
        bool all_one = true;
        for (int64_t s = s0; s <= s1; ++s) all_one = all_one && e.gain_at(s) == 1.0f;
        if (e.unity_over(s0, s1)) {
            ++unity_spans;
            EXPECT_TRUE(all_one) << round;
        }
    }
    EXPECT_GT(unity_spans, 300u);
}

}  // namespace
}  // namespace engine::dsp
