/*
 * Checks integrated loudness and the gain derived from it, using generated sines, silence and
 * constant signals. Reference figures from pyloudnorm pin the filters, channel sum and gating,
 * while the other tests cover results of minus infinity, the refusals with their exact messages,
 * and a round trip from measurement through gain to a second measurement.
 */
#include "dsp/loudness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

std::vector<double> sine(std::size_t n, double freq, double amp, double rate) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = amp * std::sin(2 * M_PI * freq * (static_cast<double>(i) / rate));
    return x;
}

// Reference values from pyloudnorm.Meter(48000).integrated_loudness.
TEST(Loudness, MatchesPyloudnorm) {
    const auto s = sine(48000, 1000, 0.5, 48000);
    EXPECT_NEAR(dsp::integrated_loudness(s.data(), s.size(), 1, 48000), -9.065647507886748, 1e-6);

    std::vector<float> s32(s.begin(), s.end());
    // The tolerance is wider than for double because each filter stage rounds its output to float.
    EXPECT_NEAR(dsp::integrated_loudness(s32.data(), s32.size(), 1, 48000), -9.065647577064544, 1e-5);

    std::vector<double> stereo;
    for (double v : s) {
        stereo.push_back(v);
        stereo.push_back(0.25 * v);
    }
    // The length is given in frames, not in the vector's size. The right channel at a quarter of
    // the amplitude adds 1/16 of the power, or 10 * log10(1.0625) = 0.26 dB over the mono result.
    EXPECT_NEAR(dsp::integrated_loudness(stereo.data(), s.size(), 2, 48000), -8.802358120663255, 1e-6);

    // 2 s at -9 LUFS then 2 s some 54 dB quieter: the relative gate drops the quiet half.
    auto loud = sine(96000, 440, 0.5, 48000);
    const auto quiet = sine(96000, 440, 1e-3, 48000);
    loud.insert(loud.end(), quiet.begin(), quiet.end());
    // The quiet half, near -63, passes the absolute gate and only the relative one removes it.
    // Three blocks straddling the change stay in with 3/4, 1/2 and 1/4 of the loud power, so the
    // mean is 18.5/20 of it, about 0.34 dB below the loud part alone.
    EXPECT_NEAR(dsp::integrated_loudness(loud.data(), loud.size(), 1, 48000), -10.094878513698085, 1e-6);
}

TEST(Loudness, SilenceAndSignalsBelowTheAbsoluteGateAreMinusInfinity) {
    const std::vector<double> zeros(16000, 0.0);
    EXPECT_EQ(dsp::integrated_loudness(zeros.data(), zeros.size(), 1, 16000), -INFINITY);
    const auto faint = sine(16000, 1000, 1e-4, 16000);  // about -83 LUFS
    EXPECT_EQ(dsp::integrated_loudness(faint.data(), faint.size(), 1, 16000), -INFINITY);
}

TEST(Loudness, RefusesShortInputAndTooManyChannels) {
    // Large enough for the six-channel call below, which passes 3200 frames so that the length is
    // valid and only the channel count can be refused.
    const std::vector<float> x(6 * 3200, 0.1f);
    EXPECT_NO_THROW(dsp::integrated_loudness(x.data(), 3200, 1, 8000));  // exactly one block
    try {
        dsp::integrated_loudness(x.data(), 3199, 1, 8000);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Audio must have length greater than the block size.");
    }
    try {
        dsp::integrated_loudness(x.data(), 3200, 6, 8000);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Audio must have five channels or less.");
    }
    EXPECT_THROW(dsp::k_weighting(0), std::domain_error);
}

TEST(Loudness, RefusesBlockCountsPyloudnormCannotTake) {
    // The count of 400 ms blocks is NaN for a NaN rate, beyond 2^63 for a tiny rate and
    // infinite for a subnormal one; pyloudnorm's int() and np.arange refuse the first two and
    // overflow on the third.
    const std::vector<float> x(16000, 0.1f);
    using Refusal = std::pair<double, const char*>;
    // A NaN rate gets past the length check because comparisons with NaN are false, and is caught
    // at the block count. At 1e-300 the count is about 1.6e305, still finite but far over the
    // limit.
    for (const auto& [rate, message] : {Refusal{NAN, "cannot convert float NaN to integer"},
                                       Refusal{1e-300, "Maximum allowed size exceeded"}}) {
        try {
            dsp::integrated_loudness(x.data(), x.size(), 1, rate);
            ADD_FAILURE() << rate;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
    EXPECT_THROW(dsp::integrated_loudness(x.data(), x.size(), 1, 5e-324), std::overflow_error);
}

TEST(Loudness, GainReachesTheTarget) {
    const auto s = sine(32000, 500, 0.3, 16000);
    const double measured = dsp::integrated_loudness(s.data(), s.size(), 1, 16000);
    const double gain = dsp::loudness_gain(measured, -23.0);
    std::vector<double> out(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = gain * s[i];
    // Scaling shifts the loudness of each block by the same number of decibels, and the relative
    // gate moves with it, so the same blocks are kept and the target is met almost exactly.
    EXPECT_NEAR(dsp::integrated_loudness(out.data(), out.size(), 1, 16000), -23.0, 1e-9);
}

}  // namespace
