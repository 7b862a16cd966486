#pragma once
// The light beat detector's numeric core, without Python.
//
// Every envelope lives on one frame grid: hop 128 samples at 22050 Hz, frame i centred on
// sample i * 128 (the first and last frames see zeros beyond the signal), so a signal of L
// samples has L / 128 + 1 frames. Long signals are cut into chunks of 600 s cores with
// 20 s of context on each side; every frame of an envelope comes from exactly one core.
//
// The arithmetic follows the reference analysis it stands in for (centred 2048-sample
// frames under a periodic Hann window, a Slaney mel bank of 128 bands, power in decibels
// clamped 80 dB under each chunk's peak, half-wave rectified mel flux; the dynamic-
// programming beat tracker with a per-frame tempo), with the same precision at each step:
// float32 signals give float32 spectra, float64 signals stay in double.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace light {

inline constexpr std::int64_t kRate = 22050;
inline constexpr std::int64_t kHop = 128;
inline constexpr std::size_t kFftSize = 2048;
inline constexpr std::size_t kBins = kFftSize / 2 + 1;
inline constexpr std::size_t kMels = 128;
inline constexpr double kFps = 22050.0 / 128.0;
inline constexpr std::int64_t kChunkFrames = 103359;  // int(600 s * kFps)
inline constexpr std::int64_t kOverlapFrames = 3445;  // int(20 s * kFps)

// Frames of a signal of `samples` samples.
std::int64_t frame_count(std::size_t samples);

// One chunk of a frame grid: its core starts at frame s, its computation sees frames
// [a, b). The core ends at min(s + kChunkFrames, b).
struct Chunk {
    std::int64_t s = 0, a = 0, b = 0;
    std::int64_t core_end() const { return s + kChunkFrames < b ? s + kChunkFrames : b; }
};

// The chunk whose core starts at `s` (s < n_frames).
Chunk chunk_at(std::int64_t s, std::int64_t n_frames);
// Every chunk of a grid of `n_frames` frames, in order (none when n_frames <= 0).
std::vector<Chunk> chunks(std::int64_t n_frames);

// Onset strength of `y` on the frame grid, computed chunk by chunk: out has
// frame_count(y.size()) values. `threads` bounds the worker threads (1: the caller only).
template <class T>
void onset_envelope(std::span<const T> y, std::span<float> out, std::size_t threads);

// Both of the above from one transform per frame: the onset envelope, and the band
// energies below (each core frame of a chunk is the same frame as in the whole signal).
template <class T>
void onset_and_band_energies(std::span<const T> y, std::span<float> out, std::span<double> sub,
                             std::span<double> low, std::size_t threads);

// Power summed over the sub-bass bins (4-9, 43-97 Hz) and the low bins (0-13, below
// 150 Hz) of every frame, each in T and stored as double.
template <class T>
void band_energies(std::span<const T> y, std::span<double> sub, std::span<double> low, std::size_t threads);

// The 95th percentile (linear interpolation) of a stretch; supplied by the caller.
using Percentile95 = std::function<double(std::span<const double>)>;

// Turns the band energies into the sub-bass flux (rises only, restarting at each chunk
// core) and the low-band envelope, each core divided by the larger of its own 95th
// percentile and a tenth of the recording's, plus 1e-12.
void normalise_bands(std::span<const double> sub, std::span<const double> low, std::span<float> flux,
                     std::span<float> low_env, const Percentile95& p95);

// Dynamic-programming beat tracking of a normalised onset curve `x` (the envelope divided
// by its sample standard deviation) with `fpb` frames per beat (one value, or one per
// frame; each an integer-valued number >= 1). K is the precision of the local and
// cumulative scores: float only when both the curve and the tempo are float32. Returns the
// beat frames in increasing order.
template <class K>
std::vector<std::int64_t> track_beats(std::span<const K> x, std::span<const K> fpb, double tightness);

// Worker threads for a job of `frames` frames: up to 4, one per 4096 frames, never more
// than the machine has.
std::size_t worker_threads(std::int64_t frames);

}  // namespace light
