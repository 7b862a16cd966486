#include "core.h"

#include <gtest/gtest.h>
#include "testing/roundoff.h"

#include <cmath>
#include <numeric>
#include <vector>

namespace {

using hallsense::BinRange;

TEST(BandBins, OneHertzBinsAt48k) {
    const auto bands = hallsense::band_bins(48000, 48000.0);
    // 1000 Hz: 891..1122 Hz; 63 Hz: 57..70; 80 Hz: 72..89 (71 Hz in no band); 112 Hz in two.
    EXPECT_EQ(bands[12].first, 891u);
    EXPECT_EQ(bands[12].last, 1123u);
    EXPECT_EQ(bands[0].first, 57u);
    EXPECT_EQ(bands[0].last, 71u);
    EXPECT_EQ(bands[1].first, 72u);
    EXPECT_EQ(bands[2].last, 113u);
    EXPECT_EQ(bands[3].first, 112u);
    EXPECT_EQ(bands[20].last, 7072u);
}

TEST(BandBins, CentreAboveNyquistEmptiesTheBand) {
    const auto at12k = hallsense::band_bins(12000, 12000.0);
    EXPECT_EQ(at12k[20].first, at12k[20].last);
    const auto at8k = hallsense::band_bins(8000, 8000.0);
    EXPECT_EQ(at8k[18].first, 3564u);
    EXPECT_EQ(at8k[18].last, 4001u);
    EXPECT_EQ(at8k[19].first, at8k[19].last);
}

TEST(Smoothing, FaintBandHighUpALoudCurveKeepsItsValue) {
    // 1000 bins at 60 dB, then bins at -100 dB far higher: a plain running sum would lose
    // them entirely (minus infinity); the compensated totals keep -100 dB.
    std::vector<double> freqs, values;
    for (int i = 1; i <= 1000; ++i) {
        freqs.push_back(i);
        values.push_back(60.0);
    }
    for (int i = 0; i < 10; ++i) {
        freqs.push_back(100000.0 + i);
        values.push_back(-100.0);
    }
    const auto out = hallsense::smooth_fractional_octave(freqs, values, 3);
    // The powers' running totals are double-double, within some n·u² of their 1e9 total
    // (1e-20), 1e-11 of the last window's 1e-9: 5e-11 dB; pow and log10 add a few u of the
    // level. 1e-9 dB holds both, and a window that took in one bin too many is 37 dB away.
    EXPECT_NEAR(out.back(), -100.0, 1e-9);
    EXPECT_NEAR(out.front(), 60.0, 1e-9);
}

TEST(DecayFit, NonFiniteGoodnessFailsTheGate) {
    // A flat stretch has no variance: r^2 is NaN, which must not pass as a good fit.
    hallsense::LineFit flat{-1e-300, -10.0, std::nan("")};
    EXPECT_FALSE(hallsense::decay_from_fit(flat).has_value());
    hallsense::LineFit good{-75.0, 0.0, 0.99};
    EXPECT_EQ(*hallsense::decay_from_fit(good), 0.8);  // -60 / -75, one correctly rounded division
    hallsense::LineFit rising{1.0, 0.0, 1.0};
    EXPECT_FALSE(hallsense::decay_from_fit(rising).has_value());
}

TEST(DecayFit, LineThroughExactPoints) {
    std::vector<double> t(50), y(50);
    for (int i = 0; i < 50; ++i) {
        t[i] = i / 1000.0;
        y[i] = -5.0 - 75.0 * t[i];
    }
    const auto fit = hallsense::fit_line(t, y);
    // y's roundings (u of |y| < 9) move the slope by at most 9u·Σ|dt|/Σdt² (some 70·9u), and the
    // sums of 50 terms are within 50u of sizes near 75·Σdt²: together under 1e-12 of the slope
    // and the intercept, which 1e-9 holds with room for the means' own roundings.
    EXPECT_NEAR(fit.slope, -75.0, 1e-9);
    EXPECT_NEAR(fit.intercept, -5.0, 1e-9);
    // The residuals of a line through rounded points are some dozens of ulps of y, so their
    // squares some 1e-27 of the total: r^2 is 1 up to its own rounding.
    EXPECT_NEAR(fit.r_squared, 1.0, 2 * roundoff::kU);
}

TEST(Transfer, SegmentCountsAndBins) {
    std::vector<double> x(40000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37 * i) + 0.1 * std::cos(1.3 * i);
    EXPECT_EQ(hallsense::default_segment_length(48000.0, 40000), 10000u);
    EXPECT_EQ(hallsense::default_segment_length(44101.0, 100000), 22050u);
    EXPECT_EQ(hallsense::default_segment_length(10.0, 32), 8u);
    const auto t = hallsense::estimate_transfer(x, x, 48000.0, 10000);
    ASSERT_EQ(t.freqs_hz.size(), 5001u);
    EXPECT_EQ(t.freqs_hz[1], 4.8);  // 1 · 48000 / 10000, one correctly rounded division
    // The same spectra on both sides: conj(X)·X is |X|^2 exactly, the transfer 1 and its level 0.
    for (std::size_t k = 1; k < t.mag_db.size(); ++k) EXPECT_EQ(t.mag_db[k], 0.0);
}

TEST(DecayGate, CoherenceOfTheMidBandEdgesIncluded) {
    // The gate reads only the transfer handed in: bins at exactly 500 and 2000 Hz count, and a
    // mean of exactly 0.5 is refused. A pair that passes it (a microphone equal to the feed)
    // stops at a later gate: its response is a single impulse with no decay to fit.
    std::vector<double> x(8000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37 * i) * std::cos(0.0123 * i * i);
    hallsense::Transfer t;
    t.freqs_hz = {400.0, 500.0, 2000.0, 2100.0};
    t.mag_db = {0.0, 0.0, 0.0, 0.0};
    t.coherence = {1.0, 0.4, 0.6, 1.0};
    EXPECT_EQ(hallsense::estimate_decay(x, x, 8000.0, t).gate, hallsense::DecayGate::Coherence);
    t.coherence = {0.0, 0.4, 0.7, 0.0};
    EXPECT_EQ(hallsense::estimate_decay(x, x, 8000.0, t).gate, hallsense::DecayGate::FitRange);
    t.freqs_hz = {400.0, 450.0, 2100.0, 2200.0};
    EXPECT_EQ(hallsense::estimate_decay(x, x, 8000.0, t).gate, hallsense::DecayGate::Coherence);
}

TEST(Parallel, LongInputsGiveThePartsValues) {
    // Long enough to run on several threads: each block's row equals the block measured alone,
    // and a pair against itself is flat and fully coherent.
    std::vector<double> x(1 << 21);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = std::sin(0.37 * i) + 0.5 * std::sin(0.011 * i * (i % 7));
    const auto all = hallsense::block_band_energies(x, 4000, 8000.0);
    ASSERT_EQ(all.blocks, x.size() / 4000);
    for (std::size_t b : {std::size_t{0}, all.blocks / 2, all.blocks - 1}) {
        const auto one =
            hallsense::block_band_energies(std::span<const double>(x).subspan(b * 4000, 4000), 4000, 8000.0);
        EXPECT_EQ(one.totals[0], all.totals[b]);
        for (std::size_t j = 0; j < hallsense::kBands; ++j)
            EXPECT_EQ(one.energies[j], all.energies[b * 21 + j]);
    }
    const auto t = hallsense::estimate_transfer(x, x, 8000.0, 4096);
    for (std::size_t k = 1; k < t.mag_db.size(); ++k) {
        // The same spectra on both sides: conj(X)·X is |X|^2 exactly, the transfer 1 and its
        // level 0.
        EXPECT_EQ(t.mag_db[k], 0.0);
        EXPECT_NEAR(t.coherence[k], 1.0, 3 * roundoff::kU);  // its square and two quotients round
    }
}

}  // namespace
