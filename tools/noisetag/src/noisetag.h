#pragma once
// noisetag: the sound classes of one audio file, window by window, as JSON lines.
//
// The classifier here is a small deterministic stand-in built from spectral and level
// features (see README.md); the command line, the windowing and the JSON form are the
// tool's interface.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace noisetag {

inline constexpr const char* kProtocolVersion = "noisetag 1";
inline constexpr const char* kUsage = "usage: noisetag [--window seconds] [--overlap factor] <audio-file>";
inline constexpr int kRate = 48000;
// More windows than this (all held in memory until the end) are refused.
inline constexpr std::int64_t kMaxWindows = 10000000;

// The labels the service layer watches for, in its order.
const std::vector<std::string>& watched_classes();
// Every label the classifier knows, ascending.
const std::vector<std::string>& known_classes();
// The watched labels the classifier knows, in watched order.
std::vector<std::string> supported_classes();

enum class Mode { Version, List, Analyse, Usage };

struct Command {
    Mode mode = Mode::Usage;
    double window = 1.5;
    double overlap = 0.5;
    std::string file;
};

// Reads a whole option value as the C library does in the C locale (strtod_l, so hex
// forms count); nothing for an empty text, a leading blank, trailing text or a value that
// is not finite.
std::optional<double> parse_value(const std::string& text);

// The command line after the program name.
Command parse_command(const std::vector<std::string>& args);

struct Window {
    std::int64_t start = 0;   // first sample (48 kHz)
    std::int64_t length = 0;  // samples
};

struct Windowing {
    std::vector<Window> windows;
    std::string error;  // set when the options cannot be applied to this file
};

// The analysis windows of `frames` samples at 48 kHz: W = round(window * 48000),
// H = max(1, round(W * (1 - overlap))), windows [kH, kH + W) while they fit; a file shorter
// than one window gives one window at 0, an empty file none.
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

// Mono 48 kHz samples of the audio file at `path` (channels averaged); throws
// std::runtime_error with the reader's description when the file cannot be read.
std::vector<float> read_mono_48k(const std::string& path);

// The whole analysis of a mono 48 kHz signal: the output text, or an error (the text after
// "analysis failed: ").
struct Analysis {
    std::string output;
    std::string error;
};
Analysis analyse(const std::vector<float>& mono, double window, double overlap);

// The program: writes to the given descriptors and returns the exit status.
int run(const std::vector<std::string>& args, int out_fd, int err_fd);

}  // namespace noisetag
