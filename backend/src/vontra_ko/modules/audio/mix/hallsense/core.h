#pragma once
// The room probe's numbers, free of Python: third-octave block energies and the room
// signature, the Welch transfer estimate with its coherence, fractional-octave smoothing,
// the decay time from a deconvolved impulse response, and the band means of the room
// features. Inputs are validated by the caller (the binding); everything here is pure and
// may run on any thread.
#include <array>
#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace hallsense {

inline constexpr std::size_t kBands = 21;
// Nominal third-octave centres, 63 Hz to 6.3 kHz.
inline constexpr std::array<double, kBands> kCentersHz{
    63.0,  80.0,   100.0,  125.0,  160.0,  200.0,  250.0,  315.0,  400.0,  500.0, 630.0,
    800.0, 1000.0, 1250.0, 1600.0, 2000.0, 2500.0, 3150.0, 4000.0, 5000.0, 6300.0};
// Half a third of an octave, 2^(1/6): a band reaches from c / factor to c * factor.
inline constexpr double kBandFactor = 1.122462048309373;
inline constexpr double kCoherenceThreshold = 0.5;
inline constexpr double kDeconvRegularization = 1e-6;
inline constexpr std::size_t kMinReliableBins = 3;
inline constexpr double kMinReliableBandFraction = 0.5;

using Curve = std::array<double, kBands>;

// The bins [first, last) of a transform of block_size points that fall in one band.
struct BinRange {
    std::size_t first = 0;
    std::size_t last = 0;
};
// Per band, its bins: k * sr / block_size within [c / factor, c * factor], none when the
// centre lies above sr / 2.
std::array<BinRange, kBands> band_bins(std::size_t block_size, double sr);

// Per whole block of block_size samples: the power of the Hann-windowed block's one-sided
// spectrum in each band (row-major, blocks x 21) and over all bins. Long recordings are
// transformed on several threads; each block's values are those it has alone.
struct BlockEnergies {
    std::size_t blocks = 0;
    std::vector<double> energies;
    std::vector<double> totals;
};
BlockEnergies block_band_energies(std::span<const double> audio, std::size_t block_size, double sr);

// The microphone's level against the feed per band, in dB, over the given rows of two
// energy matrices (blocks x 21), normalised to its mean over the bands from 500 Hz to
// 2 kHz; NaN where undefined (every band when no band of that region is measurable).
Curve signature_curve(std::span<const double> ref_energy, std::span<const double> mic_energy,
                      std::span<const std::size_t> rows);

// The room signature of a pair of equal length. curve and spread hold NaN where a band is
// unmeasured; a signature of n_blocks 0 is the empty one.
struct Signature {
    Curve curve;
    Curve spread;
    std::size_t n_blocks = 0;
    std::size_t n_total = 0;
};
Signature spectral_signature(std::span<const double> ref, std::span<const double> mic, std::size_t block_size,
                             double sr, double loud_percentile);

// The Welch segment length used when none is given: max(8, min(round(sr / 2), n // 4)).
std::size_t default_segment_length(double sr, std::size_t n);

// Welch averages over Hann-windowed, mean-removed segments of L samples stepping by
// L - L // 2, accumulated segment by segment (two transforms each, no per-segment spectra
// kept), turned into the transfer magnitude in dB and the magnitude-squared coherence. A long
// pair is summed in a fixed number of consecutive parts, on several threads when there are
// cores to spare; the values never depend on how many ran.
struct Transfer {
    std::vector<double> freqs_hz;
    std::vector<double> mag_db;
    std::vector<double> coherence;
};
Transfer estimate_transfer(std::span<const double> ref, std::span<const double> mic, double sr,
                           std::size_t segment_length);

// Whether a frequency grid is finite, not negative and strictly rising.
bool rising_grid(std::span<const double> freqs);
// The power mean of the valid levels (not NaN, not +inf) within [f / factor, f * factor]
// around each bin, in dB, with factor = 2^(1 / (2 * fraction)). Band totals come from
// compensated (double-double) running sums, so a faint band high up a loud curve keeps its
// value.
std::vector<double> smooth_fractional_octave(std::span<const double> freqs, std::span<const double> values,
                                             double fraction);

// The mean of values over the reliable bins of [lo, hi] (coherence above the threshold and a
// finite magnitude), or nothing when fewer than 3 bins, or fewer than half the band's bins,
// are reliable.
std::optional<double> band_mean(const Transfer& transfer, std::span<const double> values, double lo,
                                double hi);

// Why a decay estimate gave no time; Measured when it gave one.
enum class DecayGate {
    Measured,
    Coherence,       // mean coherence over 500-2000 Hz missing or not above the threshold
    Regularization,  // a reference constant over the analysed span
    NoBlock,         // no whole 10 ms block within the horizon, or all of them silent
    SignalToNoise,   // peak block less than 35 dB above the noise
    Truncation,      // the response has not died away within the horizon
    EmptyDecay,      // decay curve empty or not positive at its start
    FitRange,        // too few samples between -5 and -25 dB, or too short a stretch
    Fit,             // rising or flat decay, or too crooked a line
};
struct Decay {
    std::optional<double> seconds;
    DecayGate gate = DecayGate::Measured;
};
// The decay time of the room path from ref to mic (a pair of equal length, at least 32
// samples), gated by the coherence of `transfer`, the Welch estimate of the whole pair.
Decay estimate_decay(std::span<const double> ref, std::span<const double> mic, double sr,
                     const Transfer& transfer);

// The least-squares line through (t, y), centred, with its coefficient of determination.
struct LineFit {
    double slope = 0;
    double intercept = 0;
    double r_squared = 0;
};
LineFit fit_line(std::span<const double> t, std::span<const double> y);
// The fit gate of a decay: a time for a falling line of r^2 >= 0.9 (a non-finite r^2, from a
// flat stretch, fails), else nothing.
std::optional<double> decay_from_fit(const LineFit& fit);

}  // namespace hallsense
