/*
 * Holds the resampler to fixed librosa values, exact output lengths and a bit-for-bit rerun of
 * librosa's soxr calls, and checks the averaging of interleaved channels. The fixed values come
 * from a sine, while the bit-for-bit test feeds seeded noise to the raw soxr calls, the one-shot
 * function and the stream. The stream is driven in a set order: push a piece, pull until nothing
 * comes, and after the last piece finish and pull again.
 */
#include "dsp/resample.h"
#include "dsp/channels.h"

#include <gtest/gtest.h>
#include "testing/draws.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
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
    // At 8000 Hz each output sample advances the 1000 Hz tone by 1/8 cycle. Sample 100 lies at
    // 12.5 cycles, so the values follow -0.5 * sin(k * pi / 4): about 0, -0.354, -0.5, -0.354.
    // Starting at 100 stays clear of the start, where the filter reaches back before the first
    // input sample.
    const float expected[] = {-4.470348358154297e-08f, -0.3535533547401428f, -0.5000000596046448f,
                              -0.3535533845424652f};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(y[100 + i], expected[i], 1e-5f) << i;
}

TEST(Resample, OutputLengthIsCeilOfScaledLength) {
    // Fractions round up: 1001 * 8000 / 48000 = 166.83 gives 167, and 3 * 8000 / 44100 = 0.54
    // still gives one sample. Empty input gives empty output.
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

// librosa.resample's own calls through python-soxr, the reference: chunks of max(1000, 48000 *
// orig / target) input samples into one output buffer of floor(n * target / orig) + 1
// samples, one flush, then cut or zero-padded to ceil(n * target / orig).
std::vector<float> librosa_calls(const std::vector<float>& x, double from, double to) {
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t rs = soxr_create(from, to, 1, &err, &io, &quality, nullptr);
    const auto capacity = static_cast<std::size_t>(static_cast<double>(x.size()) * to / from + 1);
    const auto chunk = static_cast<std::size_t>(std::max(1000.0, 48000 * from / to));
    std::vector<float> y(capacity);
    std::size_t produced = 0, done = 0;
    for (std::size_t at = 0; at < x.size(); at += chunk) {
        soxr_process(rs, x.data() + at, std::min(chunk, x.size() - at), nullptr, y.data() + produced,
                     capacity - produced, &done);
        produced += done;
    }
    // A null input tells soxr that the signal has ended, which releases the samples its filter
    // still holds back.
    soxr_process(rs, nullptr, 0, nullptr, y.data() + produced, capacity - produced, &done);
    produced += done;
    soxr_delete(rs);
    y.resize(produced);
    // Cuts any surplus or pads a shortfall with zeros: 1001 samples from 48000 to 16000 Hz end at
    // ceil(333.67) = 334.
    y.resize(static_cast<std::size_t>(std::ceil(static_cast<double>(x.size()) * (to / from))), 0.0f);
    return y;
}

// resample_soxr_hq, and the stream whatever the pieces it is fed and emptied in, give the
// samples of librosa's calls, also where a rate of 1 Hz or 25 Hz makes each input sample
// thousands of output samples and librosa's chunks tens of millions.
TEST(Resample, StreamInPiecesGivesLibrosasSamples) {
    // Several lengths leave a short last chunk in librosa_calls: 8000 * 2 + 5 samples at 8000 Hz
    // go in as 8000, 8000 and 5, and 1000 * 2 + 7 at 500 Hz as 1000, 1000 and 7, because of the
    // 1000-sample minimum.
    const struct {
        double from, to;
        std::size_t n;
    } cases[] = {{44100, 48000, 44100 * 3 + 1}, {8000, 48000, 8000 * 2 + 5}, {500, 48000, 1000 * 2 + 7},
                 {96000, 48000, 96000 + 17},     {48000, 16000, 1001},         {22050, 48000, 3},
                 {1, 48000, 40},                 {25, 48000, 1500},            {44100, 48000, 0}};
    const std::size_t pieces[] = {1, 7, 999, 1000, 1001, 65537};
    const std::size_t pulls[] = {65536, 1, 4096, 100000, 333};
    for (const auto& c : cases) {
        // Seeding with the length gives each case the same noise on every run, so a failure can be
        // repeated.
        std::mt19937 gen(static_cast<std::uint32_t>(c.n));
        draws::Normal<float> noise(0.0f, 0.2f);
        std::vector<float> x(c.n);
        for (float& v : x) v = noise(gen);
        const auto reference = librosa_calls(x, c.from, c.to);
        const auto whole = dsp::resample_soxr_hq(x.data(), x.size(), c.from, c.to);
        ASSERT_EQ(whole.size(), reference.size()) << c.from << " " << c.n;
        // memcmp demands identical bits, with no tolerance and no equality between 0.0 and -0.0.
        // The empty check keeps a possibly null data() away from it.
        const auto same = [&](const std::vector<float>& y) {
            return y.size() == reference.size() &&
                   (y.empty() || std::memcmp(y.data(), reference.data(), y.size() * sizeof(float)) == 0);
        };
        EXPECT_TRUE(same(whole)) << c.from << " " << c.n;

        dsp::SoxrHqStream stream(c.from, c.to);
        std::vector<float> y;
        // One counter steps through both size lists, advancing on every push and every pull, so
        // that piece and pull sizes meet in changing combinations.
        std::size_t k = 0;
        // Drains the stream into y until a pull returns 0; got starts at 1 only to enter the loop.
        // The final comparison needs pull to append to y. A failed ASSERT_LE leaves this lambda,
        // not the whole test.
        const auto pull_all = [&] {
            for (std::size_t got = 1; got > 0; ++k) {
                const std::size_t most = pulls[k % std::size(pulls)];
                got = stream.pull(y, most);
                ASSERT_LE(got, most);
            }
        };
        for (std::size_t at = 0; at < x.size(); ++k) {
            const std::size_t n = std::min(pieces[k % std::size(pieces)], x.size() - at);
            stream.push(x.data() + at, n);
            at += n;
            pull_all();
        }
        // Without a second drain after finish, the end of the signal would be missing from y. For
        // the empty case these two calls are all the stream gets.
        stream.finish();
        pull_all();
        EXPECT_TRUE(same(y)) << c.from << " " << c.n << ": " << y.size() << " samples";
    }
}

TEST(Resample, RefusesNonFiniteInput) {
    std::vector<float> x(100, 0.0f);
    x[50] = NAN;
    try {
        dsp::resample_soxr_hq(x.data(), x.size(), 48000, 8000);
        // Reached only when nothing was thrown. The try block, unlike a plain EXPECT_THROW, lets
        // the message be checked too.
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Audio buffer is not finite everywhere");
    }
}

TEST(ChannelMean, AveragesInFloatInChannelOrder) {
    const float x[] = {1.0f, 0.5f, 0.25f, -0.25f, 0.1f, 0.2f, 0.3f, 1e8f, 1.0f};
    float out[3];
    dsp::channel_mean(x, 3, 3, out);
    // The expected values repeat the float sums from left to right, so exact equality is required.
    // In the last frame 1e8f absorbs both neighbours, since floats of that size lie 8 apart.
    EXPECT_EQ(out[0], (1.0f + 0.5f + 0.25f) / 3.0f);
    EXPECT_EQ(out[1], (-0.25f + 0.1f + 0.2f) / 3.0f);
    EXPECT_EQ(out[2], ((0.3f + 1e8f) + 1.0f) / 3.0f);
}

}  // namespace
