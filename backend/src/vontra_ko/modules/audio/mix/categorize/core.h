#pragma once
// Crowd sample labelling without Python: a sample's kind (cheer, roar, whistle), crowd size
// (club, festival) and distance (near, far) from the power spectra of back-to-back 50 ms
// Hann-windowed frames of its mono mix-down. The file is streamed frame by frame; the
// measures accumulate per bin and per frame, so memory stays small whatever the length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vfft/fft.h"

namespace categorize {

inline constexpr double kFrameSec = 0.05;
inline constexpr double kWhistleMinHz = 2000.0;
inline constexpr double kWhistlePeakBandHz = 300.0;
inline constexpr double kWhistlePeakEnergyRatio = 0.6;
inline constexpr double kRoarMaxCentroidHz = 1200.0;
inline constexpr double kRoarMinDurationSec = 4.0;
inline constexpr double kFestivalRmsDbfs = -30.0;
inline constexpr double kHfSplitHz = 4000.0;
inline constexpr double kNearHfRatio = 0.15;
inline constexpr double kSilencePeakAmplitude = 1e-6;
inline constexpr double kRmsFloor = 1e-9;

// The three labels; size and distance are null only in the fallback ("cheer", none, none).
struct Labels {
    const char* kind = "cheer";
    const char* size = nullptr;
    const char* distance = nullptr;
    bool fallback() const { return size == nullptr; }
};

// Samples per frame: round(FRAME_SEC * sr), halves to even, at least 1.
std::size_t frame_length(double sr);

// One analysis: mono samples are fed in order, then finish() gives the labels. The whole
// frames of each piece are analysed in place, spread over up to `threads` threads in fixed
// chunks whose partial sums are added in frame order, so the labels never depend on the
// thread count.
class Analysis {
public:
    explicit Analysis(double sr, std::size_t threads = 1);
    // Mono samples.
    void add(const double* mono, std::size_t n) { add_interleaved(mono, n, 1, 1.0); }
    // `frames` instants of `channels` interleaved samples; each sample is value * scale on
    // the +-1.0 full scale, an instant is the mean of its channels. T is double or int16_t.
    template <typename T>
    void add_interleaved(const T* data, std::size_t frames, std::size_t channels, double scale);
    Labels finish();

private:
    struct Partial {
        std::vector<double> bin_power;
        double total = 0.0;
        double centroid_sum = 0.0;
        double hf = 0.0;
        double peak = 0.0;
    };
    template <typename T>
    void run_frames(const T* first, std::size_t frames, std::size_t channels, double scale);
    template <typename T>
    void frames_into(const T* first, std::size_t count, std::size_t channels, double scale, double* levels,
                     Partial& out, vfft::Buffer<double>& work, vfft::Buffer<double>& spectrum) const;

    double sr_;
    std::size_t threads_;
    std::size_t len_;
    std::size_t bins_;
    std::vector<double> window_;
    std::vector<double> freqs_;
    std::vector<double> pending_;  // samples of a frame not yet complete
    std::size_t total_samples_ = 0;
    double peak_ = 0.0;       // largest magnitude in the analysed frames
    double tail_peak_ = 0.0;  // and after them
    // Per bin: power summed over frames. Per frame: level in dB.
    std::vector<double> bin_power_;
    std::vector<double> rms_db_;
    double total_power_ = 0.0;
    double centroid_sum_ = 0.0;
    double hf_power_ = 0.0;
};

// Labels of the audio file at `path`, channels mixed down to their mean. Throws
// dsp::AudioFileError when the file cannot be opened or read.
Labels classify_file(const std::string& path, const std::string& display_name, std::size_t threads = 1);

}  // namespace categorize
