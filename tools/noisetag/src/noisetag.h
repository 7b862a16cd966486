#pragma once
// noisetag: the sound classes of one audio file, window by window, as JSON lines.
//
// The classifier here is a small deterministic stand-in built from spectral and level
// features (see README.md); the command line, the windowing and the JSON form are the
// tool's interface.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline/cmdline.h"

namespace noisetag {

inline constexpr const char* kProtocolVersion = "noisetag 1";
inline constexpr const char* kUsage = "usage: noisetag [--window seconds] [--overlap factor] <audio-file>";
inline constexpr int kRate = 48000;
// More windows than this (all held in memory until the end) are refused.
inline constexpr std::int64_t kMaxWindows = 10000000;
// The most samples one window may hold at once: an hour at 48 kHz. A window longer than the
// signal holds the whole signal, so such a window is refused for a signal longer than that.
inline constexpr std::int64_t kMaxWindowSeconds = 3600;
inline constexpr std::int64_t kMaxWindowSamples = kMaxWindowSeconds * kRate;

// The labels the service layer watches for, in its order.
const std::vector<std::string>& watched_classes();
// Every label the classifier knows, ascending.
const std::vector<std::string>& known_classes();
// The watched labels the classifier knows, in watched order.
std::vector<std::string> supported_classes();

enum class Mode { Help, Version, List, Analyse, Usage };

struct Command {
    Mode mode = Mode::Usage;
    double window = 1.5;
    double overlap = 0.5;
    std::string file;
};

// The command line after the program name: the options and the file in any order, an option's
// value the next argument whatever it is; anything else that starts with "-" ("--" and "-"
// included) is a usage error.
Command parse_command(const std::vector<std::string>& args);

struct Window {
    std::int64_t start = 0;   // first sample (48 kHz)
    std::int64_t length = 0;  // samples
};

// The window length W and hop H of the options, in samples at 48 kHz: W = round(window *
// 48000), H = max(1, round(W * (1 - overlap))). `samples` is W as a double (it may be too
// large for any signal); `length` and `hop` are W and H as integers, held at kNever when
// larger. `error` is set when W is below one sample or not a finite number.
struct Grid {
    static constexpr std::int64_t kNever = std::int64_t{1} << 62;  // more samples than any signal
    double samples = 0;
    std::int64_t length = 0;
    std::int64_t hop = 0;
    std::string error;

    // How many windows `frames` samples hold (one for a signal shorter than a window).
    std::int64_t count(std::int64_t frames) const;
};

// W and H of the window length in seconds and the overlap factor.
Grid window_grid(double window, double overlap);

struct Windowing {
    std::vector<Window> windows;
    std::string error;  // set when the options cannot be applied to this file
};

// The analysis windows of `frames` samples at 48 kHz: windows [kH, kH + W) while they fit; a
// file shorter than one window gives one window at 0, an empty file none.
Windowing plan_windows(double window, double overlap, std::int64_t frames);

// Features of one window (see classify.cpp).
struct Features {
    double level_db = -200.0;  // RMS of the window, dBFS
    double flatness = 0.0;     // mean spectral flatness of the frames
    double high_share = 0.0;   // share of energy above 4 kHz
    double centroid_hz = 0.0;  // energy-weighted spectral centroid
    double peak_share = 0.0;   // strongest 500-5000 Hz bin's share of the frame's energy
    double steadiness = 0.0;   // share of frames whose strongest bin stays on the median one
    double modulation_db = 0.0;  // spread of the frames' levels
    double voiced = 0.0;       // share of frames with a clear pitch between 80 and 500 Hz
    double onset_rate = 0.0;   // level jumps per second
};

Features window_features(const float* x, std::size_t n);

// Confidence per supported label (in supported order) from the features.
std::vector<std::pair<std::string, double>> classify(const Features& f, const std::vector<std::string>& supported);

// One output line: {"c":{...},"d":...,"t":...} and a newline.
std::string json_line(const std::vector<std::pair<std::string, double>>& scores, double t, double d);

// The windows of a mono 48 kHz signal handed in block by block: each window is scored as
// soon as its last sample is in, and only the samples that windows still to come need are
// kept, so memory follows the window length, not the signal's. The scores are kept as
// numbers until the end (eight per window) and only then written out as lines; the lines are
// the same whatever the blocks.
class WindowScorer {
public:
    WindowScorer(double window, double overlap);
    // W and H, and the options' error ("window shorter than one sample", ...).
    const Grid& grid() const { return grid_; }
    // What a signal of `declared` samples is refused for before any is read (the text after
    // "analysis failed: "): the options' error, too many windows, a window that would hold
    // more than kMaxWindowSamples. Empty when it may be read.
    std::string refusal(std::int64_t declared) const;
    // The next `n` samples of the signal; false once the analysis has failed (a window whose
    // scores are not all numbers, or one that would hold more than kMaxWindowSamples) and
    // needs no more.
    bool feed(const float* x, std::size_t n);
    // The end of the signal: scores the one short window of a signal shorter than a window.
    // Gives the error (the text after "analysis failed: ": the options', too many windows,
    // a window too long to hold, or a window's scores that are not numbers), empty when the
    // lines are ready.
    std::string finish();
    // After finish(): the output lines in order, handed to `sink` a piece of about 64 KiB at
    // a time, whole lines each.
    void write(const std::function<void(std::string_view)>& sink) const;

private:
    Grid grid_;
    double duration_ = 0;                 // "d" of every line
    std::vector<std::string> supported_;  // labels reported
    std::vector<float> kept_;             // samples from `kept_start_` on
    std::int64_t kept_start_ = 0;
    std::int64_t next_start_ = 0;  // the next window's first sample
    std::int64_t total_ = 0;       // samples fed
    bool too_many_ = false;        // more than kMaxWindows: the rest is only counted
    std::deque<double> scores_;    // per window, one per supported label
    std::int64_t windows_ = 0;
    std::string failed_;           // set by a window whose scores are not all numbers

    // Scores the `length` samples at `x` as the next window.
    void score(const float* x, std::int64_t length);
};

// The mono 48 kHz signal of an audio file, read block by block: channels averaged, a file at
// another rate resampled by dsp::SoxrHqStream, so the samples are those of reading the whole
// file at once and resampling it with dsp::resample_soxr_hq, while memory stays bounded
// whatever the file's length, rate and channels (a block is at most 65536 samples, or one
// frame's worth, and reads at most 131072 values).
class MonoReader {
public:
    // Opens the file; throws dsp::AudioFileError when it cannot be read.
    explicit MonoReader(const std::string& path);
    MonoReader(MonoReader&&) noexcept;
    MonoReader& operator=(MonoReader&&) noexcept;
    ~MonoReader();
    // The signal's length as the file's header declares it (reading may end sooner), at most
    // Grid::kNever.
    std::int64_t declared_length() const;
    // Replaces `out` with the next samples; false, with `out` empty, once the signal has
    // ended. Throws dsp::AudioFileError when the file cannot be read and std::runtime_error
    // for a sample that is not a finite number (NaN or infinite).
    bool next(std::vector<float>& out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Reads the file at `path` block by block into `scorer` and finishes it: the error text (after
// "analysis failed: "), or empty with the scorer's lines ready. Throws what MonoReader throws.
std::string analyse_file(const std::string& path, WindowScorer& scorer);

// The program: writes its lines to `out` and its messages to `err_fd`, and returns the exit
// status (1 when `out` did not take the lines: its failure is the hook's to report).
int run(const std::vector<std::string>& args, cmdline::Output& out, int err_fd);

}  // namespace noisetag
