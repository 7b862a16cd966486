#include "dsp/resample.h"
#include "dsp/channels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace {

std::vector<float> sine_f32(std::size_t n, double freq, double amp, double rate) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(amp * std::sin(2 * M_PI * freq * (static_cast<double>(i) / rate)));
    return x;
}

TEST(Resample, MatchesLibrosaLengthAndSamples) {
    // librosa.resample(0.5 * sin(2 pi 1000 t) as float32, orig_sr=48000, target_sr=8000).
    const auto x = sine_f32(48000, 1000, 0.5, 48000);
    const auto y = dsp::resample_soxr_hq(x.data(), x.size(), 48000, 8000);
    ASSERT_EQ(y.size(), 8000u);
    const float expected[] = {-4.470348358154297e-08f, -0.3535533547401428f, -0.5000000596046448f,
                              -0.3535533845424652f};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(y[100 + i], expected[i], 1e-5f) << i;
}

TEST(Resample, OutputLengthIsCeilOfScaledLength) {
    const struct {
        std::size_t n;
        double from, to;
        std::size_t expected;
    } cases[] = {{44100, 44100, 16000, 16000},
                 {1001, 48000, 8000, 167},
                 {7, 8000, 48000, 42},
                 {0, 48000, 8000, 0},
                 {3, 44100, 8000, 1}};
    for (const auto& c : cases) {
        const std::vector<float> x(c.n, 0.25f);
        EXPECT_EQ(dsp::resample_soxr_hq(x.data(), x.size(), c.from, c.to).size(), c.expected) << c.n;
    }
}

TEST(Resample, RefusesNonFiniteInput) {
    std::vector<float> x(100, 0.0f);
    x[50] = NAN;
    try {
        dsp::resample_soxr_hq(x.data(), x.size(), 48000, 8000);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Audio buffer is not finite everywhere");
    }
}

TEST(ChannelMean, AveragesInFloatInChannelOrder) {
    const float x[] = {1.0f, 0.5f, 0.25f, -0.25f, 0.1f, 0.2f, 0.3f, 1e8f, 1.0f};
    float out[3];
    dsp::channel_mean(x, 3, 3, out);
    EXPECT_EQ(out[0], (1.0f + 0.5f + 0.25f) / 3.0f);
    EXPECT_EQ(out[1], (-0.25f + 0.1f + 0.2f) / 3.0f);
    EXPECT_EQ(out[2], ((0.3f + 1e8f) + 1.0f) / 3.0f);
}

}  // namespace
