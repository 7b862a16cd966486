#include "core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(LightChunks, CoresTileTheGridWithContextOnEachSide) {
    const auto c = light::chunks(250000);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].s, 0);
    EXPECT_EQ(c[0].a, 0);
    EXPECT_EQ(c[0].b, 106804);
    EXPECT_EQ(c[1].s, 103359);
    EXPECT_EQ(c[1].a, 99914);
    EXPECT_EQ(c[1].b, 210163);
    EXPECT_EQ(c[2].a, 203273);
    EXPECT_EQ(c[2].b, 250000);
    EXPECT_TRUE(light::chunks(0).empty());
    // 600 s of audio: the second core is the single last frame.
    const auto two = light::chunks(light::frame_count(13230000));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].core_end() - two[1].s, 1);
}

TEST(LightOnset, SilenceGivesZerosAndAClickGivesOneRise) {
    std::vector<float> y(22050, 0.0f);
    std::vector<float> out(light::frame_count(y.size()));
    light::onset_envelope<float>(y, out, 2);
    for (float v : out) EXPECT_EQ(v, 0.0f);
    y[11025] = 1.0f;
    light::onset_envelope<float>(y, out, 2);
    // The click first enters frame 79 (centred 1023 samples before it or less); the flux
    // reports a rise into frame t at frame t + 8.
    const std::int64_t first = (11025 - 1023 + 127) / 128;
    std::size_t onset = 0;
    while (onset < out.size() && out[onset] == 0.0f) ++onset;
    EXPECT_EQ(static_cast<std::int64_t>(onset), first + 8);
}

TEST(LightTracker, RegularPulseGivesEveryBeat) {
    const std::size_t n = 4000;
    std::vector<double> x(n, 0.0);
    for (std::size_t i = 40; i < n; i += 80) x[i] = 1.0;
    const std::vector<double> fpb{80.0};
    const auto beats = light::track_beats<double>(x, fpb, 2000.0);
    // After the first beat (pulled one frame early by the smoothing's edge), every beat sits
    // on a pulse, up to the last one.
    ASSERT_EQ(beats.size(), 50u);
    EXPECT_EQ(beats.front(), 39);
    for (std::size_t k = 1; k < beats.size(); ++k) EXPECT_EQ(beats[k], static_cast<std::int64_t>(40 + 80 * k));
}

}  // namespace
