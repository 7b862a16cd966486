/*
 * Checks the crowd sample labels on synthetic signals whose answer follows from their pitch, level
 * and length. Each signal is fed to a fresh Analysis in growing pieces, and the result is
 * flattened to a "kind/size/distance" string for comparison. The cases cover frame rounding, the
 * label thresholds, independence from the thread count, input with nothing to measure and a
 * missing file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "core.h"

namespace {

using categorize::Analysis;
using categorize::Labels;

std::vector<double> sine(double hz, double amp, double sr, double sec) {
    std::vector<double> x(static_cast<std::size_t>(std::llround(sr * sec)));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = amp * std::sin(2 * std::numbers::pi * hz * i / sr);
    return x;
}

// Feeds the samples in uneven pieces, as the file reader's blocks would arrive.
Labels run(const std::vector<double>& x, double sr, std::size_t threads = 1) {
    Analysis a(sr, threads);
    std::size_t at = 0;
    // Steps run 1, 4, 13, 40, 121, 364, so with 400-sample frames the first frame is completed
    // only by the sixth piece. An empty input skips the loop and goes straight to finish().
    for (std::size_t step = 1; at < x.size(); step = step * 3 + 1) {
        const std::size_t n = std::min(step, x.size() - at);
        a.add(x.data() + at, n);
        at += n;
    }
    return a.finish();
}

std::string text(const Labels& l) {
    auto s = [](const char* p) { return std::string(p ? p : "None"); };
    return s(l.kind) + "/" + s(l.size) + "/" + s(l.distance);
}

TEST(Categorize, FrameLengthRoundsHalfToEven) {
    // 22050 Hz gives 1102.5, which goes to the even 1102; 30 Hz gives 1.5, which goes to 2; 10 Hz
    // gives 0.5, which rounds to 0 and is raised to 1.
    const std::pair<double, std::size_t> cases[] = {{48000, 2400}, {44100, 2205}, {22050, 1102},
                                                    {11025, 551},  {8000, 400},   {30, 2},
                                                    {10, 1},       {1, 1}};
    for (auto [sr, len] : cases) EXPECT_EQ(categorize::frame_length(sr), len) << sr;
}

TEST(Categorize, SineTable) {
    EXPECT_EQ(text(run(sine(3000, 0.5, 8000, 5), 8000)), "whistle/festival/far");
    EXPECT_EQ(text(run(sine(6000, 0.1, 16000, 1), 16000)), "whistle/festival/near");
    // Amplitude 0.01 is about -43 dBFS RMS, under the -30 festival limit. The next case differs
    // only in lasting 3 s, short of the 4 s a roar needs.
    EXPECT_EQ(text(run(sine(200, 0.01, 8000, 5), 8000)), "roar/club/far");
    EXPECT_EQ(text(run(sine(200, 0.01, 8000, 3), 8000)), "cheer/club/far");
    // Below 4 kHz no bin reaches the whistle band: a high sine is no whistle.
    EXPECT_EQ(text(run(sine(1400, 0.5, 3000, 5), 3000)), "cheer/festival/far");
}

TEST(Categorize, ThreadCountDoesNotChangeTheLabels) {
    std::vector<double> x = sine(2500, 0.05, 8000, 7);
    // The quadratic phase gives a repeatable, noise-like signal, so many bins hold power and the
    // order of summation could matter.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += 0.02 * std::sin(0.37 * i * i);
    const std::string one = text(run(x, 8000, 1));
    EXPECT_EQ(one, "whistle/festival/far");
    EXPECT_EQ(text(run(x, 8000, 4)), one);
}

TEST(Categorize, NothingToMeasureFallsBack) {
    EXPECT_TRUE(run({}, 48000).fallback());
    // A constant 1e-6 sits exactly on the silence limit and still counts as silent. The next input
    // is 2399 samples long, one short of a whole frame.
    EXPECT_TRUE(run(std::vector<double>(48000, 1e-6), 48000).fallback());
    EXPECT_TRUE(run(sine(440, 0.5, 48000, 2399.0 / 48000), 48000).fallback());
}

TEST(Categorize, SoundAfterTheLastWholeFrameHasNoPower) {
    // The only whole frame is silent and the sound lies in the 100 samples after it. The input is
    // therefore not silent as a whole, and gets real labels instead of the fallback.
    std::vector<double> x(2400 + 100, 0.0);
    for (std::size_t i = 2400; i < x.size(); ++i) x[i] = 0.5;
    EXPECT_EQ(text(run(x, 48000)), "cheer/club/far");
}

TEST(Categorize, MissingFileThrows) {
    EXPECT_THROW(categorize::classify_file("/nonexistent/x.wav", "'x.wav'"), std::exception);
}

}  // namespace
