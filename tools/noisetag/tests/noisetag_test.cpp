#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "noisetag.h"

using namespace noisetag;

TEST(NoisetagCommand, UsageTable) {
    const struct {
        std::vector<std::string> args;
        Mode mode;
    } cases[] = {
        {{}, Mode::Usage},
        {{"--version"}, Mode::Version},
        {{"--version", "x"}, Mode::Usage},
        {{"--list"}, Mode::List},
        {{"--list", "x"}, Mode::Usage},
        {{"a.wav", "--version"}, Mode::Usage},
        {{"a.wav"}, Mode::Analyse},
        {{"a.wav", "--window"}, Mode::Usage},
        {{"--window", "0", "a.wav"}, Mode::Usage},
        {{"--window", "-1", "a.wav"}, Mode::Usage},
        {{"--window", "inf", "a.wav"}, Mode::Usage},
        {{"--window", " 1", "a.wav"}, Mode::Usage},
        {{"--window", "1 ", "a.wav"}, Mode::Usage},
        {{"--window", "", "a.wav"}, Mode::Usage},
        {{"--window", "1e400", "a.wav"}, Mode::Usage},
        {{"--overlap", "1", "a.wav"}, Mode::Usage},
        {{"--overlap", "-0.1", "a.wav"}, Mode::Usage},
        {{"--overlap", "nan", "a.wav"}, Mode::Usage},
        {{"-x", "a.wav"}, Mode::Usage},
        {{"-", "a.wav"}, Mode::Usage},
        {{"a.wav", "b.wav"}, Mode::Usage},
        {{"--overlap", "0", "a.wav"}, Mode::Analyse},
        {{"--overlap", "0", "--window", "0x1p-1", "a.wav"}, Mode::Analyse},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += "[" + a + "]";
        EXPECT_EQ(static_cast<int>(parse_command(c.args).mode), static_cast<int>(c.mode)) << joined;
    }
    const Command last = parse_command({"--window", "1.5", "f.wav", "--window", "3"});
    EXPECT_EQ(last.window, 3.0);
    EXPECT_EQ(last.file, "f.wav");
    EXPECT_EQ(parse_command({"--window", "0x1p-1", "a"}).window, 0.5);
}

TEST(NoisetagLabels, ListIsSortedAndSupportedFollowsWatchedOrder) {
    const auto& known = known_classes();
    EXPECT_TRUE(std::is_sorted(known.begin(), known.end()));
    EXPECT_EQ(supported_classes(), (std::vector<std::string>{"cheering", "crowd", "applause", "music", "speech",
                                                             "whistling", "clapping", "hiss"}));
}

TEST(NoisetagWindows, PlanTable) {
    // 10 s with the defaults: 12 windows, t = 0 ... 8.25.
    const Windowing ten = plan_windows(1.5, 0.5, 480000);
    ASSERT_EQ(ten.windows.size(), 12u);
    EXPECT_EQ(ten.windows.back().start, 396000);
    EXPECT_EQ(ten.windows.back().length, 72000);

    EXPECT_EQ(plan_windows(1.5, 0.5, 0).windows.size(), 0u);             // empty file
    const Windowing short_file = plan_windows(1.5, 0.5, 1000);            // shorter than a window
    ASSERT_EQ(short_file.windows.size(), 1u);
    EXPECT_EQ(short_file.windows[0].length, 1000);
    ASSERT_EQ(plan_windows(1e300, 0.5, 1000).windows.size(), 1u);          // no integer overflow
    EXPECT_EQ(plan_windows(1.0, 0.0, 96000).windows.size(), 2u);
    EXPECT_EQ(plan_windows(1.0, 0.9999999999, 96000).windows.size(), 48001u);  // hop at least 1

    EXPECT_EQ(plan_windows(1e-6, 0.5, 100).error, "window shorter than one sample");
    EXPECT_EQ(plan_windows(1e-3, 0.99999, 48000LL * 3600 * 100).error, "too many windows (17279999953)");
}

TEST(NoisetagOutput, LineHasSortedKeysAndReadableNumbers) {
    EXPECT_EQ(json_line({{"speech", 0.25}, {"hiss", 1.0}}, 0.75, 1.5),
              "{\"c\":{\"hiss\":1,\"speech\":0.25},\"d\":1.5,\"t\":0.75}\n");
    EXPECT_EQ(json_line({}, 0, 1.5), "{\"c\":{},\"d\":1.5,\"t\":0}\n");
}

namespace {

std::vector<std::pair<std::string, double>> scores_of(const std::vector<float>& x) {
    return classify(window_features(x.data(), x.size()), supported_classes());
}

std::string top(const std::vector<std::pair<std::string, double>>& s) {
    return std::max_element(s.begin(), s.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
}

}  // namespace

TEST(NoisetagClassifier, SyntheticSignals) {
    const std::size_t n = 72000;
    std::vector<float> noise(n), tone(n), silence(n, 1e-5f);
    std::mt19937 gen(7);
    std::normal_distribution<float> g(0.0f, 0.2f);
    for (std::size_t i = 0; i < n; ++i) {
        noise[i] = g(gen);
        tone[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 1800.0 * static_cast<double>(i) / kRate));
    }
    EXPECT_EQ(top(scores_of(noise)), "hiss");
    EXPECT_EQ(top(scores_of(tone)), "whistling");
    for (const auto& [label, conf] : scores_of(silence)) EXPECT_EQ(conf, 0.0) << label;
    for (const auto& [label, conf] : scores_of(noise)) {
        EXPECT_GE(conf, 0.0);
        EXPECT_LE(conf, 1.0);
    }
}
