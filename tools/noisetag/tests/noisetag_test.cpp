#include <gtest/gtest.h>
#include "testing/draws.h"
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "dsp/audio_file.h"
#include "dsp/channels.h"
#include "dsp/resample.h"
#include "noisetag.h"

using namespace noisetag;

TEST(NoisetagCommand, UsageTable) {
    // `file` is the file an Analyse row names.
    const struct {
        std::vector<std::string> args;
        Mode mode;
        std::string file = {};
    } cases[] = {
        {{}, Mode::Usage},
        {{"--version"}, Mode::Version},
        {{"--help"}, Mode::Help},
        {{"--help", "a.wav"}, Mode::Usage},
        {{"--version", "x"}, Mode::Usage},
        {{"--list"}, Mode::List},
        {{"--list", "x"}, Mode::Usage},
        {{"a.wav", "--version"}, Mode::Usage},
        {{"a.wav"}, Mode::Analyse, "a.wav"},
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
        {{"--overlap", "0", "a.wav"}, Mode::Analyse, "a.wav"},
        {{"--overlap", "0", "--window", "0x1p-1", "a.wav"}, Mode::Analyse, "a.wav"},
        // An option's value is the next argument, never an option or the end of options.
        {{"--window", "--overlap", "0.5", "a.wav"}, Mode::Usage},
        {{"--window", "--", "a.wav"}, Mode::Usage},
        {{"--overlap", "-", "a.wav"}, Mode::Usage},
        // Anything else that starts with "-" is a usage error, "--" included: a file named like
        // an option is given as ./-i.wav.
        {{"--", "-i.wav"}, Mode::Usage},
        {{"--"}, Mode::Usage},
        {{"a.wav", "--"}, Mode::Usage},
        {{"./-i.wav"}, Mode::Analyse, "./-i.wav"},
        {{"--version", "--"}, Mode::Usage},
        // An empty argument is a file named so (its opening fails, naming it "").
        {{""}, Mode::Analyse, ""},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += "[" + a + "]";
        const Command cmd = parse_command(c.args);
        EXPECT_EQ(static_cast<int>(cmd.mode), static_cast<int>(c.mode)) << joined;
        if (c.mode == Mode::Analyse) {
            EXPECT_EQ(cmd.file, c.file) << joined;
        }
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

// W and H in samples for extreme options: nothing overflows an integer, and a window whose
// sample count is no finite number is refused (its "d" would print as null).
TEST(NoisetagWindows, GridTable) {
    constexpr std::int64_t never = Grid::kNever;
    const struct {
        double window, overlap;
        const char* error;
        std::int64_t length, hop;
    } cases[] = {
        {1.5, 0.5, "", 72000, 36000},
        {1.0, 0.9999999999999999, "", 48000, 1},
        {1e-3, 0.99, "", 48, 1},
        {2e5, 0.5, "", 9600000000, 4800000000},
        {1e300, 0.5, "", never, never},
        {3.7e303, 0.0, "", never, never},
        {1e-6, 0.5, "window shorter than one sample", 0, 0},
        {5e-324, 0.0, "window shorter than one sample", 0, 0},
        {1e304, 0.5, "window too long", 0, 0},
        {1.7976931348623157e308, 0.0, "window too long", 0, 0},
    };
    for (const auto& c : cases) {
        const Grid g = window_grid(c.window, c.overlap);
        EXPECT_EQ(g.error, c.error) << c.window;
        if (g.error.empty()) {
            EXPECT_EQ(g.length, c.length) << c.window;
            EXPECT_EQ(g.hop, c.hop) << c.window;
        }
    }
    const Grid g = window_grid(1.5, 0.5);
    EXPECT_EQ(g.count(0), 0);
    EXPECT_EQ(g.count(71999), 1);
    EXPECT_EQ(g.count(107999), 1);
    EXPECT_EQ(g.count(108000), 2);
    EXPECT_EQ(window_grid(1e300, 0.5).count(never), 1);
    EXPECT_EQ(window_grid(1e-3, 0.99).count(never), never - 47);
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
    draws::Normal<float> g(0.0f, 0.2f);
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

namespace {

namespace fs = std::filesystem;

// Today's whole-file reading, kept here as the reference of the block-by-block reader: every
// frame, channels averaged, then the whole signal resampled at once.
std::vector<float> whole_file_mono(const std::string& path) {
    dsp::AudioData a = dsp::read_audio_file(path, path);
    std::vector<float> mono(a.frames);
    if (a.frames > 0) dsp::channel_mean(a.samples.data(), a.frames, static_cast<std::size_t>(a.channels), mono.data());
    if (a.sample_rate != kRate && !mono.empty()) return dsp::resample_soxr_hq(mono.data(), mono.size(), a.sample_rate, kRate);
    return mono;
}

// The lines of the whole signal at once: every planned window scored, as the tool did.
std::string whole_signal_lines(const std::vector<float>& mono, double window, double overlap) {
    const Windowing plan = plan_windows(window, overlap, static_cast<std::int64_t>(mono.size()));
    if (!plan.error.empty()) return "error: " + plan.error;
    const double d = std::nearbyint(window * kRate) / kRate;
    std::string out;
    for (const Window& w : plan.windows)
        out += json_line(classify(window_features(mono.data() + w.start, static_cast<std::size_t>(w.length)),
                                  supported_classes()),
                         static_cast<double>(w.start) / kRate, d);
    return out;
}

std::string lines_of(WindowScorer& scorer, const std::string& error) {
    if (!error.empty()) return "error: " + error;
    std::string out;
    scorer.write([&](std::string_view piece) { out += piece; });
    return out;
}

// Noise, a tone and a quiet stretch, so that every feature moves.
std::vector<float> test_signal(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    draws::Normal<float> g(0.0f, 0.15f);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double tone = 0.3 * std::sin(2 * M_PI * 700.0 * static_cast<double>(i) / 44100.0);
        x[i] = (i / 30000) % 3 == 2 ? 1e-4f * g(gen) : g(gen) + static_cast<float>(tone);
    }
    return x;
}

class NoisetagFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("noisetag_test_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, int rate, int channels, int format, std::size_t frames) {
        const std::string path = (dir_ / name).string();
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = format;
        SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(sf, nullptr) << name << ": " << sf_strerror(nullptr);
        if (sf == nullptr) return path;
        const std::vector<float> x = test_signal(frames * static_cast<std::size_t>(channels), static_cast<std::uint32_t>(rate));
        EXPECT_EQ(sf_writef_float(sf, x.data(), static_cast<sf_count_t>(frames)), static_cast<sf_count_t>(frames));
        sf_close(sf);
        return path;
    }

    fs::path dir_;
};

}  // namespace

// A file's name in a message keeps its control characters escaped: a newline cannot split the
// line, nor an escape character drive the terminal. Files that do not open, that are no audio,
// and that hold a sample that is no number.
TEST_F(NoisetagFiles, MessagesShowTheFileNameEscaped) {
    const std::string shown_dir = (dir_ / "").string();
    const std::string nan_wav = (dir_ / "nan\x1b[2J.wav").string();
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* sf = sf_open(nan_wav.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    const float samples[3] = {0.0f, NAN, 0.0f};
    sf_writef_float(sf, samples, 3);
    sf_close(sf);
    std::ofstream(dir_ / "text\r.wav") << "not audio\n";
    const struct {
        std::string file, message;
    } cases[] = {
        {"gone\n.wav", "Error opening \"" + shown_dir + "gone\\n.wav\": "},
        {"text\r.wav", "Error opening \"" + shown_dir + "text\\r.wav\": "},
        {"nan\x1b[2J.wav",
         "Error reading \"" + shown_dir + "nan\\u{1b}[2J.wav\": the sample at frame 1 is not a finite number\n"},
    };
    for (const auto& c : cases) {
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        ASSERT_TRUE(out && err);
        cmdline::Output lines(fileno(out));
        EXPECT_EQ(run({(dir_ / c.file).string()}, lines, fileno(err)), 3) << c.file;
        std::rewind(err);
        std::string text(4096, '\0');
        text.resize(std::fread(text.data(), 1, text.size(), err));
        std::fclose(out);
        std::fclose(err);
        EXPECT_EQ(text.rfind("noisetag: analysis failed: " + c.message, 0), 0u) << text;
        EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
        EXPECT_EQ(text.find_first_of("\r\x1b"), std::string::npos) << text;
    }
}

// The block-by-block reader gives the bytes of reading and resampling the whole file at once,
// for lengths around its read blocks (65536 frames at 48 kHz) and the resampler's chunks (one
// second, at least 1000 samples), and so the same lines.
TEST_F(NoisetagFiles, BlocksGiveTheWholeFileSamplesAndLines) {
    const struct {
        const char* name;
        int rate, channels, format;
        std::size_t frames;
    } cases[] = {
        {"m48.wav", 48000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 65536 * 2 + 17},
        {"s48.wav", 48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 65536},
        {"s44.wav", 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100 * 3 + 1},
        {"m44.wav", 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100 * 2},
        {"c22.wav", 22050, 3, SF_FORMAT_WAV | SF_FORMAT_PCM_32, 22050 * 2 - 1},
        {"m8.wav", 8000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000 * 5 + 123},
        {"m500.wav", 500, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1000 * 3 + 7},
        {"s96.flac", 96000, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 96000 + 5000},
        {"s32.ogg", 32000, 2, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 32000 * 2 + 11},
        {"tiny44.wav", 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 10},
        // Blocks bounded by what they become and by what they read: a frame at 1 Hz is 48000
        // samples; a thousand channels make blocks of 131 frames.
        {"m1.wav", 1, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 5},
        {"c1024.wav", 48000, 1024, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 300},
        {"c1000.wav", 44100, 1000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1000},
        {"empty44.wav", 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0},
    };
    for (const auto& c : cases) {
        const std::string path = write(c.name, c.rate, c.channels, c.format, c.frames);
        const std::vector<float> whole = whole_file_mono(path);
        MonoReader reader(path);
        std::vector<float> blocks, block;
        while (reader.next(block)) blocks.insert(blocks.end(), block.begin(), block.end());
        ASSERT_EQ(blocks.size(), whole.size()) << c.name;
        EXPECT_TRUE(whole.empty() || std::memcmp(blocks.data(), whole.data(), whole.size() * sizeof(float)) == 0) << c.name;
        for (const auto& [window, overlap] : {std::pair{1.5, 0.5}, std::pair{0.37, 0.9}}) {
            WindowScorer scorer(window, overlap);
            const std::string error = analyse_file(path, scorer);
            EXPECT_EQ(lines_of(scorer, error), whole_signal_lines(whole, window, overlap)) << c.name << " " << window;
        }
    }
}

// A window longer than the signal holds all of it, up to an hour; the length the header
// declares decides before any sample is read.
TEST(NoisetagScorer, AWindowHoldsAtMostAnHour) {
    const std::string too_long = "window too long: it would hold more than 3600 s of sound at once";
    EXPECT_EQ(WindowScorer(1e5, 0.5).refusal(kMaxWindowSamples), "");
    EXPECT_EQ(WindowScorer(1e5, 0.5).refusal(kMaxWindowSamples + 1), too_long);
    EXPECT_EQ(WindowScorer(3600, 0.5).refusal(10 * kMaxWindowSamples), "");
    EXPECT_EQ(WindowScorer(3600.0001, 0.5).refusal(10 * kMaxWindowSamples), too_long);
    EXPECT_EQ(WindowScorer(1e-6, 0.5).refusal(kMaxWindowSamples), "window shorter than one sample");
    EXPECT_EQ(WindowScorer(1.5, 0.5).refusal(Grid::kNever), "too many windows (128102389400759)");
}

// Whatever the blocks the signal comes in, the lines are those of the whole signal at once.
TEST(NoisetagScorer, LinesDoNotDependOnTheBlocks) {
    const struct {
        std::size_t length;
        double window, overlap;
    } cases[] = {
        {200000, 1.5, 0.5},   {200000, 1.0, 0.0},  {200000, 0.37, 0.9}, {200000, 0.01, 0.9},
        {72000, 1.5, 0.5},    {71999, 1.5, 0.5},   {200000, 10, 0.5},   {200000, 1e300, 0.5},
        {0, 1.5, 0.5},        {1, 1.5, 0.5},       {200000, 1e-6, 0.5}, {200000, 1e304, 0.5},
    };
    for (const auto& c : cases) {
        const std::vector<float> x = test_signal(c.length, 3);
        const std::string expected = c.window == 1e304 ? "error: window too long" : whole_signal_lines(x, c.window, c.overlap);
        for (const std::size_t block : {std::size_t{1} << 20, std::size_t{65537}, std::size_t{4096}, std::size_t{7}}) {
            WindowScorer scorer(c.window, c.overlap);
            for (std::size_t at = 0; at < x.size(); at += block) scorer.feed(x.data() + at, std::min(block, x.size() - at));
            const std::string error = scorer.finish();
            EXPECT_EQ(lines_of(scorer, error), expected) << c.length << " " << c.window << " " << c.overlap << " " << block;
        }
    }
}
