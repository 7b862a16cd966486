#pragma once
// Windowed delay measurement between two recordings of the same sound, without Python.
//
// `delay` measures how far one stretch lags another by whitened (phase-only) FFT
// cross-correlation with a sub-sample correction, refusing matches whose peak does not
// stand out; `measure` lays fixed windows along two signals and measures each, with an
// optional finer pass on a one-second core around every window's centre.
//
// Sign: a positive lag d means that what `ref` holds at sample t, `other` holds at
// sample t + d (`other` is late).
//
// Sample counts arrive as integer-valued doubles (the half-to-even roundings of seconds
// times the rate), so that absurdly large counts stay representable; they become integers
// only once they are known to be bounded by a signal length.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace creeptest {

// The acceptance thresholds of a correlation peak.
struct Thresholds {
    double min_peak_to_rms = 8.0;       // peak against the rms away from the peak
    double min_peak_to_sidelobe = 2.0;  // peak against the strongest sidelobe
};

// The arithmetic mean of a stretch (the caller supplies numpy's pairwise summation).
using MeanFn = double (*)(std::span<const double>);

// Lag of `other` behind `ref` in samples (a whole lag plus a correction within +-0.5),
// searched up to `max_lag` samples either way; nullopt when the stretches are silent or
// constant or the peak fails its tests. Reads the inputs only.
std::optional<double> delay(std::span<const double> ref, std::span<const double> other, double max_lag,
                            const Thresholds& thresholds, MeanFn mean);

// Window layout of one measurement, in samples (integer-valued).
struct Layout {
    double window = 0;   // >= 32
    double hop = 0;      // >= 1
    double max_lag = 0;  // >= 0
    double core = 0;     // the refinement core before clamping: the rate rounded half to even
};

// One accepted window: its centre (start + window / 2, in samples of both signals) and the
// measured lag in samples (coarse, or the whole coarse lag plus the core's correction).
struct Entry {
    std::int64_t center = 0;
    double lag = 0;
};

struct Measurement {
    std::vector<Entry> entries;  // in the order of the window starts
    std::size_t attempted = 0;   // windows laid out, accepted or not
};

// The number of windows laid out along `n` common samples: starts 0, hop, 2 hop, ...
// while start + window <= n.
std::size_t window_count(std::size_t n, double window, double hop);

// Measures every window along the two signals; entries in the order of the starts. Windows
// are measured on the calling thread and on helper threads while the process has idle
// cores (the result does not depend on how many).
Measurement measure(std::span<const double> ref, std::span<const double> other, const Layout& layout,
                    bool refine_core, const Thresholds& thresholds, MeanFn mean);

}  // namespace creeptest
