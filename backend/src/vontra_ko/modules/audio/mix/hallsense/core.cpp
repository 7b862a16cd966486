/*
 * Compares a reference signal with a microphone signal to describe the sound path between them: a
 * per-band level curve, a transfer function with its coherence, and a decay time.
 * spectral_signature measures both signals block by block, keeps the loud reference blocks and
 * averages those into a curve. estimate_transfer has to run before band_mean and estimate_decay,
 * which use its coherence to decide what can be relied on. The functions share no mutable state,
 * and the long transform loops are cut into fixed parts. What cannot be measured comes back as
 * NaN, an empty optional or a refusal reason.
 */
#include "core.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>

#include "pykit/pairwise.h"
#include "pykit/parallel.h"
#include "vfft/fft.h"

namespace hallsense {
namespace {

// Marks a band or bin without a usable value; later steps filter it out with isfinite or isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The reference region of a curve: the bands from 500 Hz to 2 kHz.
constexpr std::size_t kMidFirst = 9;
// Inclusive, so seven bands set the reference level.
constexpr std::size_t kMidLast = 15;

// Python's round() of a non-negative finite double, half to even, as a count.
std::size_t round_count(double x) {
    // nearbyint follows the current rounding mode, which by default sends halves to even: 2.5
    // gives 2 and 3.5 gives 4.
    return static_cast<std::size_t>(std::nearbyint(x));
}

// The periodic Hann window of n points, written as 0.5 - 0.5 cos(2 pi i / n).
std::vector<double> periodic_hann(std::size_t n) {
    std::vector<double> w(n);
    // Dividing by n and not n - 1 makes the window periodic: four points give 0, 0.5, 1, 0.5, and
    // the next 0 belongs to the following period.
    for (std::size_t i = 0; i < n; ++i)
        w[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
    return w;
}

double bin_frequency(std::size_t k, double sr, std::size_t n) {
    return static_cast<double>(k) * sr / static_cast<double>(n);
}

// Long inputs are cut into this many consecutive parts, whatever the machine, so that the
// order of every sum, and so every value, is the same on any number of threads.
constexpr std::size_t kParts = 8;
// Below this many samples of transform work a call stays on its own thread.
constexpr std::size_t kParallelSamples = std::size_t{1} << 20;

std::size_t threads_for(std::size_t samples) {
    if (samples < kParallelSamples) return 1;
    // hardware_concurrency() may return 0, hence the lower bound of 1. More threads than parts
    // would have nothing to do.
    return std::min<std::size_t>(kParts, std::max(1u, std::thread::hardware_concurrency()));
}

// The first index of part p of `count` items cut into kParts nearly equal parts.
std::size_t part_start(std::size_t count, std::size_t p) {
    // Ten items give starts 0, 2, 4, 5, 6, 7, 8, 9. For p = kParts the result is count itself, so
    // part_start(p + 1) also serves as the end of the last part. With fewer than kParts items the
    // later parts are empty.
    return count / kParts * p + std::min(p, count % kParts);
}

}  // namespace

// Finds by binary search the half-open range of bins inside each band, edges included. A band that
// gets no range keeps its initial value.
std::array<BinRange, kBands> band_bins(std::size_t block_size, double sr) {
    std::array<BinRange, kBands> bands{};
    const std::size_t bins = block_size / 2 + 1;
    // Bin frequencies rise with k, so each bound is a partition point.
    auto first_at_least = [&](double f) {
        std::size_t lo = 0, hi = bins;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (bin_frequency(mid, sr, block_size) >= f)
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo;
    };
    // The strict comparison returns the bin after the upper edge, so a bin lying exactly on that
    // edge still belongs to the band.
    auto first_above = [&](double f) {
        std::size_t lo = 0, hi = bins;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (bin_frequency(mid, sr, block_size) > f)
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo;
    };
    for (std::size_t j = 0; j < kBands; ++j) {
        const double c = kCentersHz[j];
        // A band centred above half the sample rate is left out, even if its lower part would
        // still hold bins.
        if (!(c <= sr / 2)) continue;
        const std::size_t first = first_at_least(c / kBandFactor);
        const std::size_t last = first_above(c * kBandFactor);
        // A narrow band can fall between two bins: with bins 100 Hz apart, a band from 110 to 190
        // Hz contains none and first equals last.
        if (first < last) bands[j] = {first, last};
    }
    return bands;
}

// Gives one row of band energies and one total per whole block, from windowed power spectra.
// Samples after the last whole block are ignored: 10500 samples in blocks of 4096 give 2 blocks.
// block_size must not be zero.
BlockEnergies block_band_energies(std::span<const double> audio, std::size_t block_size, double sr) {
    BlockEnergies out;
    out.blocks = audio.size() / block_size;
    out.energies.assign(out.blocks * kBands, 0.0);
    out.totals.assign(out.blocks, 0.0);
    if (out.blocks == 0) return out;

    const auto bands = band_bins(block_size, sr);
    const std::vector<double> window = periodic_hann(block_size);
    const std::size_t bins = block_size / 2 + 1;
    // Each block fills its own row, so the parts may run in any order.
    auto part = [&](std::size_t p) {
        // Each part has its own buffers because parts may run at the same time. The padded size
        // leaves room for the block_size / 2 + 1 complex values that the in-place transform writes
        // over the samples.
        vfft::Buffer<double> buf(vfft::padded_real_size(block_size));
        std::vector<double> power(bins);
        for (std::size_t b = part_start(out.blocks, p); b < part_start(out.blocks, p + 1); ++b) {
            const double* seg = audio.data() + b * block_size;
            double* x = buf.data();
            for (std::size_t i = 0; i < block_size; ++i) x[i] = seg[i] * window[i];
            vfft::rfft_inplace(x, block_size);
            const std::complex<double>* spectrum = buf.complex_data();
            for (std::size_t k = 0; k < bins; ++k)
                power[k] = spectrum[k].real() * spectrum[k].real() + spectrum[k].imag() * spectrum[k].imag();
            // The total covers every bin, including those outside all bands, so it can be larger
            // than the sum of the row.
            out.totals[b] = pykit::buffered_sum(power.data(), bins);
            for (std::size_t j = 0; j < kBands; ++j) {
                const BinRange r = bands[j];
                if (r.last > r.first)
                    out.energies[b * kBands + j] =
                        pykit::buffered_sum(power.data() + r.first, r.last - r.first);
            }
        }
    };
    pykit::run_parallel(kParts, threads_for(out.blocks * block_size), part);
    return out;
}

// Turns the chosen rows into a mic-to-reference level per band in dB, shifted so that the finite
// mid bands average 0. Both energy tables need kBands values for each row named.
Curve signature_curve(std::span<const double> ref_energy, std::span<const double> mic_energy,
                      std::span<const std::size_t> rows) {
    // Powers are summed over the blocks first (row by row, as a column sum), the ratio after.
    Curve ref_sum{}, mic_sum{};
    for (std::size_t row : rows)
        for (std::size_t j = 0; j < kBands; ++j) {
            // Summing before dividing weights each block by its energy; averaging per-block dB
            // values would let quiet, noisy blocks count as much as loud ones.
            ref_sum[j] += ref_energy[row * kBands + j];
            mic_sum[j] += mic_energy[row * kBands + j];
        }
    Curve curve;
    curve.fill(kNaN);
    // A band with no energy on either side stays NaN, since its ratio or logarithm would not be
    // finite.
    for (std::size_t j = 0; j < kBands; ++j)
        if (ref_sum[j] > 0 && mic_sum[j] > 0) curve[j] = 10.0 * std::log10(mic_sum[j] / ref_sum[j]);
    double mid_total = 0;
    std::size_t mid_count = 0;
    for (std::size_t j = kMidFirst; j <= kMidLast; ++j)
        if (std::isfinite(curve[j])) {
            mid_total += curve[j];
            ++mid_count;
        }
    // Without a finite mid band there is no reference level, so the whole curve is given up, even
    // bands that had a value.
    if (mid_count == 0) {
        curve.fill(kNaN);
        return curve;
    }
    const double mid_mean = mid_total / static_cast<double>(mid_count);
    // This removes the overall gain: a mic signal twice as large adds 6.02 dB to every band and to
    // the mean alike. NaN bands stay NaN.
    for (double& v : curve) v -= mid_mean;
    return curve;
}

// Blocks are chosen by the loudness of the reference alone and the same rows are then read from
// both signals. The two must be aligned, and mic must hold at least as many whole blocks as ref.
// loud_percentile runs from 0 to 100.
Signature spectral_signature(std::span<const double> ref, std::span<const double> mic, std::size_t block_size,
                             double sr, double loud_percentile) {
    Signature sig;
    // Filled first so that each early return below gives NaN and not zeros, which would read as a
    // flat curve.
    sig.curve.fill(kNaN);
    sig.spread.fill(kNaN);
    sig.n_total = ref.size() / block_size;
    if (sig.n_total == 0) return sig;

    const BlockEnergies r = block_band_energies(ref, block_size, sr);
    const BlockEnergies m = block_band_energies(mic, block_size, sr);
    const double peak = *std::max_element(r.totals.begin(), r.totals.end());
    if (peak == 0) return sig;

    // The percentile of the block totals, interpolated linearly between sorted neighbours.
    std::vector<double> sorted = r.totals;
    std::sort(sorted.begin(), sorted.end());
    // Five blocks at percentile 60 give rank 2.4, so the threshold lies four tenths of the way
    // from sorted[2] to sorted[3].
    const double rank = loud_percentile / 100.0 * static_cast<double>(sorted.size() - 1);
    const std::size_t below = static_cast<std::size_t>(std::floor(rank));
    const std::size_t above = static_cast<std::size_t>(std::ceil(rank));
    const double threshold =
        sorted[below] + (rank - static_cast<double>(below)) * (sorted[above] - sorted[below]);

    std::vector<std::size_t> kept;
    std::vector<double> kept_mic;
    for (std::size_t b = 0; b < r.blocks; ++b) {
        const double t = r.totals[b];
        // If most blocks are silent the percentile itself can be 0, so a block must also have
        // power and lie within 60 dB of the loudest one.
        if (t >= threshold && t > 0 && t >= peak * 1e-6) {
            kept.push_back(b);
            kept_mic.push_back(m.totals[b]);
        }
    }
    // A mic signal with no power in the kept blocks has no ratio to form, so n_blocks is not set
    // and the curves stay NaN.
    if (kept.empty() || pykit::buffered_sum(kept_mic.data(), kept_mic.size()) == 0) return sig;

    sig.n_blocks = kept.size();
    sig.curve = signature_curve(r.energies, m.energies, kept);
    // Nine blocks guarantee at least three for each part; with fewer, the spread stays NaN.
    if (kept.size() >= 9) {
        // Three consecutive parts, the larger ones first.
        const std::size_t base = kept.size() / 3, extra = kept.size() % 3;
        std::array<Curve, 3> parts;
        std::size_t start = 0;
        for (std::size_t p = 0; p < 3; ++p) {
            // Eleven kept blocks are split 4, 4, 3. They were collected in time order, so each
            // part covers one stretch of the recording.
            const std::size_t size = base + (p < extra ? 1 : 0);
            parts[p] = signature_curve(r.energies, m.energies,
                                       std::span<const std::size_t>(kept).subspan(start, size));
            start += size;
        }
        // The spread is the range of the three curves in dB: 1.0, 1.5 and 0.8 give 0.7. A low
        // value means the band stayed steady over time. One missing part leaves the band NaN.
        for (std::size_t j = 0; j < kBands; ++j) {
            const double a = parts[0][j], b = parts[1][j], c = parts[2][j];
            if (std::isfinite(a) && std::isfinite(b) && std::isfinite(c))
                sig.spread[j] = std::max({a, b, c}) - std::min({a, b, c});
        }
    }
    return sig;
}

// Half a second, but at most a quarter of the signal: at 48 kHz a 60 s signal gives 24000 and a 1
// s signal 12000. The floor of 8 applies when n is below 32, and may then exceed n.
std::size_t default_segment_length(double sr, std::size_t n) {
    const std::size_t quarter = n / 4;
    const double half_rate = sr / 2;
    // Comparing as doubles first keeps a huge rate away from the cast in round_count.
    const std::size_t length =
        half_rate >= static_cast<double>(quarter) ? quarter : std::min(quarter, round_count(half_rate));
    return std::max<std::size_t>(8, length);
}

// Averages the windowed spectra of overlapping segments, then derives magnitude and coherence from
// the sums. The shorter signal must hold at least segment_length samples: n - L / 2 is unsigned,
// and without a whole segment the average would divide by zero.
Transfer estimate_transfer(std::span<const double> ref, std::span<const double> mic, double sr,
                           std::size_t segment_length) {
    const std::size_t n = std::min(ref.size(), mic.size());
    const std::size_t L = segment_length;
    // Segments overlap by L / 2. With L = 1024 and n = 4096 the step is 512 and there are 7
    // segments, the last ending exactly at sample 4096. An odd L of 9 gives a step of 5.
    const std::size_t step = L - L / 2;
    const std::size_t segments = (n - L / 2) / step;
    const std::size_t bins = L / 2 + 1;
    const std::vector<double> window = periodic_hann(L);

    // Per part of the segments, running sums of |X|^2, |Y|^2 and conj(X) Y; the parts are
    // added in order afterwards.
    struct Sums {
        std::vector<double> xx, yy;
        std::vector<std::complex<double>> xy;
    };
    std::vector<Sums> parts(kParts);
    auto part = [&](std::size_t p) {
        Sums& acc = parts[p];
        // Sized before the loop so that a part without segments still holds zeros for the final
        // addition.
        acc.xx.assign(bins, 0.0);
        acc.yy.assign(bins, 0.0);
        acc.xy.assign(bins, 0.0);
        vfft::Buffer<double> xb(vfft::padded_real_size(L)), yb(vfft::padded_real_size(L));
        for (std::size_t s = part_start(segments, p); s < part_start(segments, p + 1); ++s) {
            const double* xs = ref.data() + s * step;
            const double* ys = mic.data() + s * step;
            // Removing each segment's mean keeps a constant offset from leaking through the window
            // into the lowest bins.
            const double xm = pykit::buffered_mean(xs, L), ym = pykit::buffered_mean(ys, L);
            double* x = xb.data();
            double* y = yb.data();
            for (std::size_t i = 0; i < L; ++i) {
                x[i] = (xs[i] - xm) * window[i];
                y[i] = (ys[i] - ym) * window[i];
            }
            vfft::rfft_inplace(x, L);
            vfft::rfft_inplace(y, L);
            const std::complex<double>* X = xb.complex_data();
            const std::complex<double>* Y = yb.complex_data();
            for (std::size_t k = 0; k < bins; ++k) {
                const double xr = X[k].real(), xi = X[k].imag(), yr = Y[k].real(), yi = Y[k].imag();
                acc.xx[k] += xr * xr + xi * xi;
                acc.yy[k] += yr * yr + yi * yi;
                acc.xy[k] += std::complex<double>(xr * yr + xi * yi, xr * yi - xi * yr);  // conj(X) * Y
            }
        }
    };
    pykit::run_parallel(kParts, threads_for(segments * L), part);
    std::vector<double>& sxx = parts[0].xx;
    std::vector<double>& syy = parts[0].yy;
    std::vector<std::complex<double>>& sxy = parts[0].xy;
    for (std::size_t p = 1; p < kParts; ++p)
        for (std::size_t k = 0; k < bins; ++k) {
            sxx[k] += parts[p].xx[k];
            syy[k] += parts[p].yy[k];
            sxy[k] += parts[p].xy[k];
        }

    // The density scale of a Welch estimate: the mean over segments, per unit of rate and of
    // window power. It cancels in the record, but keeps the values in the library's range.
    double window_power = 0;
    for (double w : window) window_power += w * w;
    const double scale = 1.0 / (sr * window_power) / static_cast<double>(segments);

    Transfer out;
    out.freqs_hz.resize(bins);
    out.mag_db.resize(bins);
    out.coherence.resize(bins);
    for (std::size_t k = 0; k < bins; ++k) {
        const double pxx = sxx[k] * scale, pyy = syy[k] * scale;
        const std::complex<double> pxy = sxy[k] * scale;
        out.freqs_hz[k] = bin_frequency(k, sr, L);
        // Dividing the cross spectrum by the reference power lets mic noise unrelated to the
        // reference average out. A zero cross spectrum gives minus infinity, which band_mean
        // rejects with isfinite.
        out.mag_db[k] = pxx > 0 ? 20.0 * std::log10(std::abs(pxy) / pxx) : kNaN;
        const double product = pxx * pyy;
        double c = 0;
        // A bin without power in either signal gets coherence 0, so it counts as unreliable and
        // not as undefined.
        if (product > 0) {
            const double m = std::abs(pxy);
            c = m * m / pxx / pyy;
        }
        // Rounding can push the ratio slightly above 1. With a single segment each bin with power
        // gives about 1 whatever the signals, so the value says something only over several
        // segments.
        out.coherence[k] = std::clamp(c, 0.0, 1.0);
    }
    return out;
}

// True when the frequencies are finite, not negative and strictly rising, the order that the
// moving edges in smooth_fractional_octave depend on. An empty grid passes.
bool rising_grid(std::span<const double> freqs) {
    for (std::size_t i = 0; i < freqs.size(); ++i) {
        if (!std::isfinite(freqs[i]) || freqs[i] < 0) return false;
        if (i > 0 && !(freqs[i] - freqs[i - 1] > 0)) return false;
    }
    return true;
}

// Replaces each value by the mean power, in dB, of the bins within half a fraction of an octave on
// either side. Running totals turn each window into a subtraction, so the time grows linearly with
// the bins. With fraction 3 the factor is about 1.122, so the value at 1000 Hz averages 891 to
// 1122 Hz.
std::vector<double> smooth_fractional_octave(std::span<const double> freqs, std::span<const double> values,
                                             double fraction) {
    const std::size_t n = freqs.size();
    const double factor = std::pow(2.0, 1.0 / (2.0 * fraction));
    // Running totals with a leading zero; the power totals as double-double (hi, lo) pairs.
    std::vector<double> hi(n + 1, 0.0), lo(n + 1, 0.0);
    std::vector<std::size_t> counts(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        // One NaN or plus infinity would spoil every later running total, so both are left out.
        // Minus infinity stays in as a valid bin of zero power.
        const bool valid = !std::isnan(v) && v != kInf;
        const double p = valid ? std::pow(10.0, v / 10.0) : 0.0;
        // Double-double addition: the two-sum of the high part and the new power, its error
        // joined to the low part, then renormalised so that lo stays below half an ulp of hi.
        const double s = hi[i] + p;
        // A window is the difference of two large totals, so plain doubles could lose a quiet bin
        // that follows loud ones: 1e20 + 1 is 1e20 in one double, while the pair keeps the 1.
        const double bp = s - hi[i];
        const double err = (hi[i] - (s - bp)) + (p - bp) + lo[i];
        hi[i + 1] = s + err;
        lo[i + 1] = err - (hi[i + 1] - s);
        counts[i + 1] = counts[i] + (valid ? 1 : 0);
    }
    std::vector<double> out(n);
    std::size_t left = 0, right = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Both edges rise with the bin, so two running pointers find them.
        const double low_edge = freqs[i] / factor, high_edge = freqs[i] * factor;
        while (left < n && freqs[left] < low_edge) ++left;
        // right must not fall behind left, or the unsigned difference of the counts would wrap
        // around.
        right = std::max(right, left);
        while (right < n && freqs[right] <= high_edge) ++right;
        const std::size_t valid = counts[right] - counts[left];
        // NaN comes out only if the whole window is invalid; a lone invalid bin is filled from its
        // neighbours.
        if (valid == 0) {
            out[i] = kNaN;
            continue;
        }
        const double total = (hi[right] - hi[left]) + (lo[right] - lo[left]);
        // Cancellation can leave a tiny negative total, whose logarithm would be NaN.
        const double mean = std::max(total, 0.0) / static_cast<double>(valid);
        out[i] = 10.0 * std::log10(mean);
    }
    return out;
}

// Averages values over the reliable bins from lo to hi, both edges included. values must run
// parallel to the bins of transfer; reliability is judged from transfer and not from values.
std::optional<double> band_mean(const Transfer& transfer, std::span<const double> values, double lo,
                                double hi) {
    std::size_t in_band = 0;
    std::vector<double> picked;
    for (std::size_t k = 0; k < transfer.freqs_hz.size(); ++k) {
        const double f = transfer.freqs_hz[k];
        if (!(f >= lo && f <= hi)) continue;
        ++in_band;
        if (transfer.coherence[k] > kCoherenceThreshold && std::isfinite(transfer.mag_db[k]))
            picked.push_back(values[k]);
    }
    if (picked.size() < kMinReliableBins) return std::nullopt;
    // The share is taken of all bins in the band, so a few good bins cannot speak for a mostly
    // incoherent band.
    if (static_cast<double>(picked.size()) < static_cast<double>(in_band) * kMinReliableBandFraction)
        return std::nullopt;
    return pykit::buffered_mean(picked.data(), picked.size());
}

// Ordinary least squares around the means, which keeps the sums small. It needs at least two
// different values of t, since their spread is the divisor of the slope.
LineFit fit_line(std::span<const double> t, std::span<const double> y) {
    const std::size_t n = t.size();
    const double tm = pykit::buffered_mean(t.data(), n), ym = pykit::buffered_mean(y.data(), n);
    double stt = 0, sty = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dt = t[i] - tm;
        stt += dt * dt;
        sty += dt * (y[i] - ym);
    }
    LineFit fit;
    fit.slope = sty / stt;
    fit.intercept = ym - fit.slope * tm;
    double ss_res = 0, ss_tot = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double r = y[i] - (fit.slope * t[i] + fit.intercept);
        ss_res += r * r;
        ss_tot += (y[i] - ym) * (y[i] - ym);
    }
    // With constant y this is not a meaningful ratio and may be NaN; decay_from_fit refuses such a
    // fit.
    fit.r_squared = 1.0 - ss_res / ss_tot;
    return fit;
}

// Extends the fitted line to a 60 dB drop: a slope of -30 dB per second gives 2 seconds. Both
// tests are written negated so that a NaN slope or fit quality is refused too.
std::optional<double> decay_from_fit(const LineFit& fit) {
    if (!(fit.slope < 0)) return std::nullopt;
    if (!(fit.r_squared >= 0.9)) return std::nullopt;
    return -60.0 / fit.slope;
}

// Recovers the impulse response by regularised division of the spectra, integrates its energy
// backwards and fits a line to the level. Each check returns its own gate, so the caller learns
// which condition failed. mic_in must hold at least as many samples as are used from ref_in, and
// transfer should describe the same pair of signals.
Decay estimate_decay(std::span<const double> ref_in, std::span<const double> mic_in, double sr,
                     const Transfer& transfer) {
    auto refuse = [](DecayGate gate) { return Decay{std::nullopt, gate}; };

    std::vector<double> mid_coherence;
    for (std::size_t k = 0; k < transfer.freqs_hz.size(); ++k)
        if (transfer.freqs_hz[k] >= 500 && transfer.freqs_hz[k] <= 2000)
            mid_coherence.push_back(transfer.coherence[k]);
    if (mid_coherence.empty() ||
        pykit::buffered_mean(mid_coherence.data(), mid_coherence.size()) <= kCoherenceThreshold)
        return refuse(DecayGate::Coherence);

    // At most the first 60 s are used, which bounds the transform: 2,880,000 samples at 48 kHz.
    const double sixty = 60.0 * sr;
    const std::size_t n = sixty >= static_cast<double>(ref_in.size())
                              ? ref_in.size()
                              : std::min(ref_in.size(), round_count(sixty));
    // Doubling the length with zeros keeps positive and negative delays apart in the circular
    // result; without it late echoes would wrap onto early ones.
    const std::size_t size = vfft::next_fast_len(2 * n, false);
    const std::size_t bins = size / 2 + 1;

    // Mean-removed spectra of the first n samples, zero-extended to the transform length.
    auto spectrum = [&](std::span<const double> in) {
        vfft::Buffer<double> buf(vfft::padded_real_size(size));
        const double mean = pykit::buffered_mean(in.data(), n);
        double* x = buf.data();
        for (std::size_t i = 0; i < n; ++i) x[i] = in[i] - mean;
        // Clears up to buf.size() and not just size, so the transform padding is zeroed as well.
        std::fill(x + n, x + buf.size(), 0.0);
        vfft::rfft_inplace(x, size);
        return buf;
    };
    const vfft::Buffer<double> xb = spectrum(ref_in);
    vfft::Buffer<double> yb = spectrum(mic_in);
    const std::complex<double>* X = xb.complex_data();
    std::complex<double>* Y = yb.complex_data();

    std::vector<double> power(bins);
    for (std::size_t k = 0; k < bins; ++k) power[k] = X[k].real() * X[k].real() + X[k].imag() * X[k].imag();
    const double regularization = kDeconvRegularization * pykit::buffered_mean(power.data(), bins);
    // Only a reference without power gives zero here, and the division below would then be 0 / 0.
    if (regularization == 0) return refuse(DecayGate::Regularization);
    // Where the reference is weak the added term holds the quotient down instead of letting noise
    // blow up. It is scaled to the mean power, so the result does not depend on the playback
    // level. Y is overwritten and becomes the response after the inverse transform.
    for (std::size_t k = 0; k < bins; ++k) Y[k] = Y[k] * std::conj(X[k]) / (power[k] + regularization);
    vfft::irfft_inplace(yb.data(), size);
    const double* impulse = yb.data();

    const double ten = 10.0 * sr;
    // The response is examined for 10 s or a quarter of the input, whichever is shorter: 30 s of
    // input gives 7.5 s.
    const std::size_t horizon = ten >= static_cast<double>(n / 4) ? n / 4 : std::min(n / 4, round_count(ten));
    // Blocks of 10 ms, 480 samples at 48 kHz, smooth the energy enough to locate the peak and the
    // end of the decay.
    const std::size_t block = std::max<std::size_t>(1, round_count(0.01 * sr));
    const std::size_t blocks = horizon / block;
    if (blocks == 0) return refuse(DecayGate::NoBlock);

    // Noise power per sample: the median square of the circular response's tail over the
    // median of a one-degree chi-square variable.
    std::vector<double> tail(horizon);
    // The end of the circular response holds negative delays, where a sound that follows its cause
    // leaves nothing but noise.
    for (std::size_t i = 0; i < horizon; ++i) {
        const double v = impulse[size - horizon + i];
        tail[i] = v * v;
    }
    const std::size_t h = horizon / 2;
    // Only the middle element has to be in place, with nothing larger before it, so a full sort is
    // not needed. A median also ignores a few stray peaks that would raise a mean.
    std::nth_element(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(h), tail.end());
    double median = tail[h];
    // For an even count the other middle value is the largest of the lower half, and the two are
    // averaged.
    if (horizon % 2 == 0)
        median =
            (*std::max_element(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(h)) + median) / 2;
    const double noise = median / 0.4549364231;

    std::vector<double> energy(horizon);
    for (std::size_t i = 0; i < horizon; ++i) energy[i] = impulse[i] * impulse[i];
    std::vector<double> block_energy(blocks);
    for (std::size_t b = 0; b < blocks; ++b)
        block_energy[b] = pykit::buffered_mean(energy.data() + b * block, block);
    const std::size_t peak = static_cast<std::size_t>(
        std::max_element(block_energy.begin(), block_energy.end()) - block_energy.begin());
    const double peak_mean = block_energy[peak];
    if (peak_mean == 0) return refuse(DecayGate::NoBlock);
    // The factor is 10 to the power -3.5, so the peak block must stand at least 35 dB above the
    // noise.
    if (noise > peak_mean * 0.00031622776601683794) return refuse(DecayGate::SignalToNoise);

    // A block counts as decay if it is within 80 dB of the peak and above four times the noise,
    // about 6 dB over it.
    const double floor = std::max(peak_mean * 1e-8, 4 * noise);
    // Keeps the last block above the floor, not the first dip below it, so a gap before a late
    // echo does not end the decay.
    std::size_t last_significant = peak;
    for (std::size_t b = 0; b < blocks; ++b)
        if (block_energy[b] > floor) last_significant = b;
    const std::size_t end = std::min((last_significant + 1) * block, horizon);
    // If the decay runs to the end of the horizon and the last block is still within 30 dB of the
    // peak, its tail was cut off and the slope would come out wrong.
    if (end + block >= horizon && block_energy.back() > peak_mean * 0.001)
        return refuse(DecayGate::Truncation);

    // Schroeder integration of the noise-compensated energy from the peak block on.
    const std::size_t start = peak * block;
    if (end <= start) return refuse(DecayGate::EmptyDecay);
    std::vector<double> decay(end - start);
    double running = 0;
    // Going backwards, one pass gives at each sample the energy still to come. Noise is subtracted
    // per sample, since its steady sum would otherwise bend the curve and lengthen the decay.
    for (std::size_t i = end - start; i-- > 0;) {
        running += energy[start + i] - noise;
        decay[i] = running;
    }
    // Where the noise estimate exceeds the remaining energy the sum can be negative, which has no
    // logarithm.
    for (double& d : decay) d = std::max(d, 0.0);
    if (!(decay[0] > 0)) return refuse(DecayGate::EmptyDecay);

    std::vector<double> t, db;
    for (std::size_t i = 0; i < decay.size(); ++i) {
        const double level = 10.0 * std::log10(decay[i] / decay[0]);
        // The top 5 dB hold the direct sound and the lower end is closest to the noise, so the
        // line is fitted between. A zero in decay gives minus infinity and is skipped here.
        if (level >= -25 && level <= -5) {
            t.push_back(static_cast<double>(i) / sr);
            db.push_back(level);
        }
    }
    // The count is tested first, so back() and front() are not reached on an empty list. The 20 ms
    // minimum rejects a drop too brief to give a slope at high sample rates.
    if (t.size() < 32 || t.back() - t.front() < 0.02) return refuse(DecayGate::FitRange);
    const std::optional<double> seconds = decay_from_fit(fit_line(t, db));
    if (!seconds) return refuse(DecayGate::Fit);
    return {seconds, DecayGate::Measured};
}

}  // namespace hallsense
