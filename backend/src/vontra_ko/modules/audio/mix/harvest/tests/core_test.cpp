#include "core.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vontra::harvest;

namespace {

// Windows 1.0 s long every 0.5 s; every score of a kind row the same unless set.
struct Series {
    explicit Series(std::size_t n) : times(n), rows{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0),
                                                    std::vector<double>(n, 0.0)} {
        for (std::size_t i = 0; i < n; ++i) times[i] = 0.5 * static_cast<double>(i);
    }
    std::vector<Moment> moments(const std::vector<std::size_t>& hits) const {
        std::vector<std::uint8_t> flags(times.size(), 0);
        for (std::size_t h : hits) flags[h] = 1;
        return find_moments(times, 1.0, flags, {rows[0], rows[1], rows[2]});
    }
    std::vector<double> times;
    std::vector<double> rows[3];
};

std::vector<std::size_t> range(std::size_t from, std::size_t to) {
    std::vector<std::size_t> out;
    for (std::size_t i = from; i < to; ++i) out.push_back(i);
    return out;
}

}  // namespace

TEST(Moments, OneBridgedWindowJoinsARunAndTwoEndIt) {
    Series s(30);
    for (auto& v : s.rows[2]) v = 0.8;
    s.rows[2][12] = 0.0;  // the bridged window counts in no mean
    auto m = s.moments({10, 11, 13, 14});
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].begin, 5.0);
    EXPECT_EQ(m[0].end, 8.0);
    EXPECT_EQ(m[0].kind, 2);
    EXPECT_EQ(m[0].confidence, 0.8);
    EXPECT_TRUE(s.moments({10, 11, 14, 15}).empty());  // two runs of 1.5 s each
}

TEST(Moments, ARunWhoseKindChangesIsCutIntoItsParts) {
    Series s(40);
    for (std::size_t i = 0; i < 40; ++i) (i < 20 ? s.rows[0] : s.rows[2])[i] = 0.9;
    auto m = s.moments(range(10, 30));
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].kind, 0);
    EXPECT_EQ(m[0].begin, 5.0);
    EXPECT_EQ(m[0].end, 10.5);
    EXPECT_EQ(m[1].kind, 2);
    EXPECT_EQ(m[1].begin, 10.0);
    EXPECT_EQ(m[1].end, 15.5);
}

TEST(Moments, ControlValuesTakeTheNearestWindowOrOneWhenFar) {
    const std::vector<double> amb{0.0, 0.5, 1.0, 3.0}, ctrl{0.0, 1.0}, values{0.25, 0.75};
    // 0.5 lies halfway between both control windows: the earlier one; 3.0 is 2 s away.
    EXPECT_EQ(control_values(amb, 1.0, ctrl, values), (std::vector<double>{0.25, 0.25, 0.75, 1.0}));
    EXPECT_EQ(control_values(amb, 1.0, {}, {}), std::vector<double>(4, 0.0));
}

TEST(Moments, HighestRowIsTheFirstMaximum) {
    EXPECT_EQ(highest_of({0.5, 0.5, 0.2}), 0);
    EXPECT_EQ(highest_of({0.1, 0.5, 0.5}), 1);
    EXPECT_EQ(highest_of({NAN, 0.9, 0.1}), 0);
    EXPECT_EQ(highest_of({0.2, NAN, 0.3}), 2);
}

TEST(Windows, LoudRunsInMusicGapsBecomeWindows) {
    const std::vector<double> crowd{-30, -10, -10, -10, -30, -10, -10, -30};
    const std::vector<double> beats{2.5};  // in windows 4 (quiet) and 5 (loud)
    WindowParams p{2.0, 1.0, 0.5, 12.0, 6.0};
    auto f = find_windows(crowd, std::nullopt, beats, -30.0, std::nullopt, p);
    EXPECT_EQ(*f.loud_threshold, -24.0);
    EXPECT_EQ(f.loud_windows, 5);
    EXPECT_EQ(f.loud_in_music_gaps, 4);  // window 5 spans [2.5, 3.5)
    ASSERT_EQ(f.windows.size(), 1u);
    EXPECT_EQ(f.windows[0].start_sec, 0.5);
    EXPECT_EQ(f.windows[0].end_sec, 2.5);
    EXPECT_EQ(f.windows[0].crowd_db, -10.0);
    EXPECT_FALSE(f.windows[0].primary_db);
    EXPECT_TRUE(has_beat(beats, 2.5, 3.5));
    EXPECT_FALSE(has_beat(beats, 1.5, 2.5));
}

class Scan : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("harvest_core_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A float WAV at 48 kHz whose samples are `value(frame, channel)`.
    template <class F>
    std::string wav(std::int64_t frames, int channels, F value) {
        const std::string path = (dir_ / "crowd.wav").string();
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(sf, nullptr);
        std::vector<float> pcm;
        for (std::int64_t i = 0; i < frames; ++i)
            for (int c = 0; c < channels; ++c) pcm.push_back(value(i, c));
        sf_writef_float(sf, pcm.data(), frames);
        sf_close(sf);
        return path;
    }

    // (frames of each block, first squared mean of each block) until the scan ends.
    std::vector<std::size_t> blocks(const std::string& path, std::vector<double>* firsts = nullptr) {
        LevelScan scan(dsp::AudioReader::open_file(path, "crowd.wav"), 48000, 24000);
        std::vector<std::size_t> sizes;
        while (scan.read_next() && scan.long_enough()) {
            sizes.push_back(scan.block_squares().size());
            if (firsts) firsts->push_back(scan.block_squares()[0]);
        }
        return sizes;
    }

    fs::path dir_;
};

TEST_F(Scan, BlocksOverlapByHalfAndAShortLastBlockEndsTheScan) {
    auto constant = [](std::int64_t, int) { return 0.25f; };
    EXPECT_TRUE(blocks(wav(19200, 1, constant)).empty());
    EXPECT_EQ(blocks(wav(24000, 1, constant)), std::vector<std::size_t>{24000});
    EXPECT_EQ(blocks(wav(480000, 1, constant)).size(), 19u);
    const auto sizes = blocks(wav(480001, 1, constant));
    ASSERT_EQ(sizes.size(), 20u);
    EXPECT_EQ(sizes.back(), 24001u);
    EXPECT_TRUE(blocks(wav(0, 2, constant)).empty());
}

TEST_F(Scan, EachBlockHoldsItsOwnFramesAsSquaredChannelMeans) {
    // Left counts frames, right is its opposite plus 0.5: the mean is 0.25 everywhere but
    // the first frame of each block is told apart by a marker.
    auto value = [](std::int64_t i, int c) {
        const float marker = i % 24000 == 0 ? static_cast<float>(i / 24000) / 64.0f : 0.0f;
        return c == 0 ? marker : 0.5f;
    };
    std::vector<double> firsts;
    const auto sizes = blocks(wav(24000 * 41 + 7, 2, value), &firsts);
    ASSERT_EQ(sizes.size(), 41u);  // the last one holds 24007 frames
    for (std::size_t k = 0; k < firsts.size(); ++k) {
        const double mono = (static_cast<double>(k) / 64.0 + 0.5) / 2;
        EXPECT_EQ(firsts[k], mono * mono) << k;
    }
}

TEST_F(Scan, LevelsAreFlooredDecibelsOfTheRms) {
    for (auto [value, level] : {std::pair{0.25f, 20 * std::log10(0.25)}, std::pair{0.0f, -180.0}}) {
        LevelScan scan(dsp::AudioReader::open_file(wav(48000, 2, [value = value](std::int64_t, int) { return value; }), "c"),
                       48000, 24000);
        ASSERT_TRUE(scan.read_next());
        // The rms of a constant 0.25 is exact; both sides take 20·log10(0.25), the test's maybe
        // folded by the compiler (correctly rounded), the scan's by libm (within 2 ulps): the
        // product's rounding more, within the 4 ulps DOUBLE_EQ allows.
        EXPECT_DOUBLE_EQ(scan.level(1e-9), level);
    }
}
