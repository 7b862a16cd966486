// audiscrub_core: feed delay, echo canceller, band gains and the removal measurement.
#include "core.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>

#include "pykit/pairwise.h"
#include "vfft/fft.h"

namespace audiscrub {

namespace {

using cd = std::complex<double>;

// Plain complex products (numpy's formulas, without the C library's NaN recovery).
inline cd mul_conj(cd a, cd b) {  // a * conj(b)
    return {a.real() * b.real() + a.imag() * b.imag(), a.imag() * b.real() - a.real() * b.imag()};
}
inline double norm2(cd a) {
    return a.real() * a.real() + a.imag() * a.imag();
}

// The first index of the largest value, numpy's argmax: the first NaN wins.
template <class F>
std::size_t first_max(std::size_t count, F value) {
    // Strict comparison keeps the earliest of equal values: 3, 7, 7 gives index 1. A count of zero
    // also returns 0, so callers must rule that case out themselves where it matters.
    std::size_t best = 0;
    double best_value = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < count; ++i) {
        const double v = value(i);
        if (std::isnan(v)) return i;
        if (i == 0 || v > best_value) {
            best = i;
            best_value = v;
        }
    }
    return best;
}

}  // namespace

// ---- feed delay --------------------------------------------------------------------------------

template <class T>
std::pair<std::size_t, std::size_t> lag_window(std::span<const T> ref, std::size_t mic_rows, std::int64_t sr) {
    // Picks about four seconds to analyse, starting one second before the loudest whole second of
    // the reference. The result is a half-open range of samples, start to end. The rate must be
    // positive, as it divides the length here.
    const auto rate = static_cast<std::size_t>(sr);
    const std::size_t whole = ref.size() / rate;
    std::int64_t start = 0;
    if (whole >= 1) {
        const std::size_t loudest = first_max(whole, [&](std::size_t i) {
            double sum = 0.0;
            for (std::size_t j = i * rate, e = j + rate; j < e; ++j) {
                const double v = ref[j];
                sum += v * v;
            }
            return sum / static_cast<double>(rate);
        });
        const auto center = static_cast<std::int64_t>(loudest) * sr;
        // With ten seconds of reference and second 5 the loudest, the window starts at second 4;
        // with second 9 the loudest, min(8, 6) pulls it back to 6 so that four full seconds
        // remain. A reference under four seconds makes the second term negative, and the outer max
        // turns that into 0.
        start = std::max<std::int64_t>(0, std::min(center - sr, static_cast<std::int64_t>(ref.size()) - 4 * sr));
    }
    // The end follows the microphone's length, not the reference's. Raising it to at least start
    // keeps end - start from wrapping around in unsigned arithmetic when the microphone stops
    // before the window begins; the caller then sees an empty window.
    const auto end = std::min<std::int64_t>(static_cast<std::int64_t>(mic_rows), start + 4 * sr);
    return {static_cast<std::size_t>(start), static_cast<std::size_t>(std::max(end, start))};
}

// Finds the delay as the peak of the cross-correlation between the channel mean of the microphone
// and the reference, computed through one FFT pair. A positive result means the microphone holds
// the reference that many samples later; a negative one means it holds it earlier. Throws
// InvalidInput when either side has no samples in the window.
template <class T>
std::int64_t lag_samples(Frame2<T> mic, std::span<const T> ref, std::int64_t sr) {
    const auto [start, end] = lag_window(ref, mic.rows, sr);
    const std::size_t ld = end - start;
    const std::size_t lx = start < ref.size() ? std::min(ref.size(), end) - start : 0;
    if (ld == 0 || lx == 0 || mic.channels == 0)
        throw InvalidInput("no samples in the delay estimate's analysis window");

    // The transform must hold ld + lx - 1 values, or positive and negative lags would wrap onto
    // each other. With ld = 4 and lx = 3 the least size is 6: lags 0 to 3 sit at indices 0 to 3,
    // lags -2 and -1 at indices 4 and 5.
    const std::size_t size = vfft::next_fast_len(ld + lx - 1, true);
    vfft::Buffer<double> d(vfft::padded_real_size(size)), x(vfft::padded_real_size(size));
    // The samples fill only the front of each buffer; the rest must be zero for the circular
    // correlation to equal the linear one.
    std::fill(d.data(), d.data() + d.size(), 0.0);
    std::fill(x.data(), x.data() + x.size(), 0.0);
    double mean_d = 0.0, mean_x = 0.0;
    for (std::size_t i = 0; i < ld; ++i) {
        double s = 0.0;
        for (std::size_t c = 0; c < mic.channels; ++c) s += mic.at(start + i, c);
        d.data()[i] = s / static_cast<double>(mic.channels);
        mean_d += d.data()[i];
    }
    for (std::size_t i = 0; i < lx; ++i) mean_x += (x.data()[i] = ref[start + i]);
    // The means come from the real samples alone and are subtracted from them alone, which leaves
    // the padding at zero. A constant offset left in both signals would add a broad hump centred
    // on the full overlap and could hide the true peak.
    mean_d /= static_cast<double>(ld);
    mean_x /= static_cast<double>(lx);
    for (std::size_t i = 0; i < ld; ++i) d.data()[i] -= mean_d;
    for (std::size_t i = 0; i < lx; ++i) x.data()[i] -= mean_x;

    vfft::rfft_inplace(d.data(), size);
    vfft::rfft_inplace(x.data(), size);
    cd* dk = d.complex_data();
    const cd* xk = x.complex_data();
    // A real transform of this size has size / 2 + 1 bins. Conjugating the reference, not the
    // microphone, is what gives positive lags their meaning of a late microphone.
    for (std::size_t k = 0; k <= size / 2; ++k) dk[k] = mul_conj(dk[k], xk[k]);
    vfft::irfft_inplace(d.data(), size);
    const double* corr = d.data();  // corr[L] at L >= 0, corr[size + L] at L < 0

    // The search covers 0.3 seconds either way, 14400 samples at 48 kHz, cut down to the lags at
    // which the two windows still overlap by at least one sample.
    const auto limit = static_cast<std::int64_t>(0.3 * static_cast<double>(sr));
    const std::int64_t lo = -std::min<std::int64_t>(limit, static_cast<std::int64_t>(lx) - 1);
    const std::int64_t hi = std::min<std::int64_t>(limit, static_cast<std::int64_t>(ld) - 1);
    // The absolute value lets a microphone of inverted polarity match as well. A negative lag
    // counts back from the end of the buffer, so -1 reads index size - 1.
    const auto at = [&](std::int64_t lag) {
        return std::abs(corr[lag >= 0 ? static_cast<std::size_t>(lag) : size - static_cast<std::size_t>(-lag)]);
    };
    const std::size_t best =
        first_max(static_cast<std::size_t>(hi - lo + 1), [&](std::size_t i) { return at(lo + std::int64_t(i)); });
    return lo + static_cast<std::int64_t>(best);
}

// ---- echo canceller ----------------------------------------------------------------------------

std::size_t aec_block_length(std::int64_t sr) {
    // A block lasts 32 ms: 1536 samples at 48 kHz, 512 at 16 kHz. Below 2 kHz the minimum of 64
    // samples takes over.
    return static_cast<std::size_t>(std::max(64.0, std::nearbyint(0.032 * static_cast<double>(sr))));
}

namespace {

// Split complex storage (real parts, then imaginary parts), so that the per-bin loops over
// partitions vectorise.
struct Split {
    std::vector<double> re, im;
    // Both halves start at zero, which the canceller relies on: its weights and its reference
    // history begin as silence.
    explicit Split(std::size_t count = 0) : re(count, 0.0), im(count, 0.0) {}
    void zero() {
        std::fill(re.begin(), re.end(), 0.0);
        std::fill(im.begin(), im.end(), 0.0);
    }
    void load(std::size_t at, const cd* bins, std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) {
            re[at + k] = bins[k].real();
            im[at + k] = bins[k].imag();
        }
    }
    void store(std::size_t at, cd* bins, std::size_t count) const {
        for (std::size_t k = 0; k < count; ++k) bins[k] = {re[at + k], im[at + k]};
    }
};

// The per-bin loops over partitions carry the canceller's cost; they get an AVX2 version where
// the processor has it. Neither version contracts products into fused multiply-adds, and the
// sums run in four fixed lanes, so both give the same values.
// ThreadSanitizer's runtime is not up when the loader runs the clones' resolver, which it
// instruments: under it the plain version alone is built.
#if defined(__SANITIZE_THREAD__)
#define AUDISCRUB_WIDE
#else
#define AUDISCRUB_WIDE __attribute__((target_clones("avx2", "default")))
#endif

// w += weight * g * conj(h), bin by bin.
AUDISCRUB_WIDE void gradient_step(double* __restrict wr, double* __restrict wi, const double* __restrict gr, const double* __restrict gi, const double* __restrict hr,
                                  const double* __restrict hi, double weight, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        wr[k] += weight * (gr[k] * hr[k] + gi[k] * hi[k]);
        wi[k] += weight * (gi[k] * hr[k] - gr[k] * hi[k]);
    }
}

// The sum of `count` values in four interleaved lanes (a fixed order).
AUDISCRUB_WIDE double lane_sum(const double* __restrict v, std::size_t count) {
    // Leftover values all go into the first lane. With six values the lanes hold v0 + v4 + v5, v1,
    // v2 and v3. Changing the lanes or the final pairing changes the rounding, and with it the
    // canceller's output.
    double acc[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4)
        for (std::size_t l = 0; l < 4; ++l) acc[l] += v[k + l];
    for (; k < count; ++k) acc[0] += v[k];
    return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// y += w * h and e = |w|^2, bin by bin.
AUDISCRUB_WIDE void accumulate(double* __restrict yr, double* __restrict yi, double* __restrict e,
                               const double* __restrict wr, const double* __restrict wi, const double* __restrict hr,
                               const double* __restrict hi, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        yr[k] += wr[k] * hr[k] - wi[k] * hi[k];
        yi[k] += wr[k] * hi[k] + wi[k] * hr[k];
        e[k] = wr[k] * wr[k] + wi[k] * wi[k];
    }
}

// gradient_step, then accumulate, in one pass over the weights.
AUDISCRUB_WIDE void step_and_accumulate(double* __restrict wr, double* __restrict wi, const double* __restrict gr,
                                        const double* __restrict gi, const double* __restrict hr,
                                        const double* __restrict hi, double weight, double* __restrict yr,
                                        double* __restrict yi, double* __restrict e, const double* __restrict nr,
                                        const double* __restrict ni, std::size_t count) {
    // The echo sums must use the updated weights a and b, since they predict the next block. For
    // the same reason nr and ni are the reference spectra as the next block will see them, while
    // hr and hi are the ones this block used.
    for (std::size_t k = 0; k < count; ++k) {
        const double a = wr[k] + weight * (gr[k] * hr[k] + gi[k] * hi[k]);
        const double b = wi[k] + weight * (gi[k] * hr[k] - gr[k] * hi[k]);
        wr[k] = a;
        wi[k] = b;
        yr[k] += a * nr[k] - b * ni[k];
        yi[k] += a * ni[k] + b * nr[k];
        e[k] = a * a + b * b;
    }
}

#undef AUDISCRUB_WIDE

}  // namespace

// Subtracts an adaptive estimate of the reference's echo from each channel with a partitioned
// overlap-save filter in the frequency domain. Each block first outputs the microphone minus the
// estimate, then adapts the weights from that error, and in the same pass prepares the estimate
// for the next block. Channels have their own weights but share the reference history and the
// divergence reset. The output has as many rows as the input.
template <class T>
AecResult aec(Frame2<T> d, std::span<const T> x, std::int64_t sr, double divergence_db) {
    const std::size_t n = aec_block_length(sr);
    // Twenty-five partitions of one block each give the filter a reach of 25 x 32 ms, or 0.8
    // seconds, at the usual block length.
    constexpr std::size_t p = 25;
    // Frames are two blocks long, the previous block and the current one, so a real transform has
    // n + 1 bins.
    const std::size_t kf = n + 1, n2 = 2 * n;
    const std::size_t channels = d.channels;
    const std::size_t blocks = d.rows / n;
    if (x.size() < blocks * n) throw InvalidInput("the reference is shorter than the processed blocks");
    const double rate = static_cast<double>(sr);
    // Here 0.35 / 25 = 0.014 is the smaller value, so the reference power moves 1.4 percent of the
    // way to each new frame.
    const double ss = std::min(0.35 / p, 0.1);
    // These rates grow with the block's duration, so the smoothing times stay alike at different
    // sample rates. A 32 ms block gives spec_avg = 0.032, beta0 = 0.064 and beta_max = 0.016.
    const double spec_avg = static_cast<double>(n) / rate;
    const double beta0 = 2.0 * static_cast<double>(n) / rate;
    const double beta_max = 0.5 * static_cast<double>(n) / rate;
    // The threshold in decibels becomes a power ratio: 10 dB gives 10.
    const double limit = std::pow(10.0, divergence_db / 10.0);

    AecResult result;
    result.out.resize(d.rows * channels);

    // Filter weights [c][j][k] and reference spectra (xhist[j] = ring slot (head + j) % p).
    Split w(channels * p * kf), ring(p * kf);
    // The head moves backwards through the ring, so slot 0 is the newest frame and slot j the one
    // from j blocks ago, with no copying of the history.
    std::size_t head = 0;
    // What the coming block needs of the weights: its echo-estimate spectrum and the
    // partition norms, gathered while the previous block updated them.
    Split yf(channels * kf), next_xk(kf);
    // Equal starting norms give the partitions equal shares of the first step, 0.02 + 0.02 = 0.04
    // each. The small value also keeps the later division by their total defined while the weights
    // are zero.
    std::vector<double> pn(channels * p, 1e-9);
    bool have_next_xk = false;
    bool yf_gathered = false;  // false: the weights are all zero (start, or after a reset)

    std::vector<double> px(kf, 1e-10), pxe(kf), sx(kf), norm(kf);
    std::vector<double> eh(channels * kf, 0.0), yh(channels * kf, 0.0);
    std::vector<double> pey(channels, 1.0), pyy(channels, 1.0), sum_adapt(channels, 0.0);
    std::vector<char> adapted(channels, 0);
    std::vector<double> prev_x(n, 0.0), xb(n), db(channels * n), yb(channels * n), eb(channels * n);
    std::vector<cd> ef(channels * kf), ye(channels * kf);
    Split g(kf);
    std::vector<double> rf(channels * kf), yp(channels * kf), mu(channels * kf);
    std::vector<double> see(channels), syy(channels), sey(channels), eta(channels), rer(channels);
    std::vector<double> pw(p), scratch(kf);
    vfft::Buffer<double> buf(vfft::padded_real_size(n2));
    // Depends on the current head: the same j names another place in the ring once the head has
    // moved.
    const auto slot = [&](std::size_t j) { return ((head + j) % p) * kf; };

    // The spectrum of n zeros followed by `half` into `bins`.
    const auto spectrum_of_tail = [&](const double* half, cd* bins) {
        // All transforms here share buf, so the result is copied out before the next one
        // overwrites it. The leading zeros match the half of the overlap-save frame that carries
        // no valid output, which keeps it out of the gradient.
        std::fill(buf.data(), buf.data() + n, 0.0);
        std::copy(half, half + n, buf.data() + n);
        vfft::rfft_inplace(buf.data(), n2);
        std::copy(buf.complex_data(), buf.complex_data() + kf, bins);
    };
    // The spectrum of the reference frame ending with block `b` (`before` holds block b - 1).
    const auto frame_spectrum = [&](const double* before, std::size_t b, Split& into, std::size_t at) {
        std::copy(before, before + n, buf.data());
        for (std::size_t i = 0; i < n; ++i) buf.data()[n + i] = static_cast<double>(x[b * n + i]);
        vfft::rfft_inplace(buf.data(), n2);
        into.load(at, buf.complex_data(), kf);
    };

    for (std::size_t block = 0; block < blocks; ++block) {
        const std::size_t a = block * n;
        for (std::size_t i = 0; i < n; ++i) xb[i] = static_cast<double>(x[a + i]);
        for (std::size_t c = 0; c < channels; ++c)
            for (std::size_t i = 0; i < n; ++i) db[c * n + i] = static_cast<double>(d.at(a + i, c));

        // Reference frame spectrum into the history.
        head = (head + p - 1) % p;
        // The previous block normally computed this spectrum already while preparing the echo
        // estimate. It is computed here only for the first block and for a block that follows a
        // reset.
        if (have_next_xk) {
            std::copy(next_xk.re.begin(), next_xk.re.end(), ring.re.begin() + static_cast<std::ptrdiff_t>(slot(0)));
            std::copy(next_xk.im.begin(), next_xk.im.end(), ring.im.begin() + static_cast<std::ptrdiff_t>(slot(0)));
        } else {
            frame_spectrum(prev_x.data(), block, ring, slot(0));
        }
        have_next_xk = false;
        // Stored before the divergence check, so that after a reset the next frame still begins
        // with the real previous block.
        prev_x = xb;
        const double* xr = ring.re.data() + slot(0);
        const double* xi = ring.im.data() + slot(0);
        for (std::size_t k = 0; k < kf; ++k) {
            sx[k] = xr[k] * xr[k] + xi[k] * xi[k];
            px[k] = (1 - ss) * px[k] + ss * sx[k];
            // The smoothed power lags behind a sudden loud frame. Taking at least 0.3 of the
            // current power lowers the step size at once: with px = 1 and sx = 100 the value used
            // is 30.
            pxe[k] = std::max(px[k], 0.3 * sx[k]);
        }

        if (!yf_gathered) {
            // Zero weights times this frame: zero, unless the frame holds non-finite values.
            for (std::size_t c = 0; c < channels; ++c)
                for (std::size_t k = 0; k < kf; ++k) {
                    yf.re[c * kf + k] = 0.0 * xr[k] - 0.0 * xi[k];
                    yf.im[c * kf + k] = 0.0 * xi[k] + 0.0 * xr[k];
                }
        }
        // Cleared here and set again only when this block's weight update will fill yf. A reset
        // leaves the loop body early, so the flag then stays false and the next block takes the
        // zero-weight path above.
        yf_gathered = false;

        // Echo estimate from the spectrum gathered for this block.
        double in_power = 0.0, out_power = 0.0;
        // Only the second half of each inverse transform is taken, because in overlap-save the
        // first half contains wrapped-around samples. Both powers are summed over the channels, so
        // the check below judges the block as a whole.
        for (std::size_t c = 0; c < channels; ++c) {
            yf.store(c * kf, buf.complex_data(), kf);
            vfft::irfft_inplace(buf.data(), n2);
            for (std::size_t i = 0; i < n; ++i) {
                yb[c * n + i] = buf.data()[n + i];
                eb[c * n + i] = db[c * n + i] - yb[c * n + i];
                in_power += db[c * n + i] * db[c * n + i];
                out_power += eb[c * n + i] * eb[c * n + i];
            }
        }
        // Keeps the threshold above zero for a silent microphone block, where a zero estimate
        // would otherwise be compared with exactly nothing.
        in_power += 1e-12;

        float* out_rows = result.out.data() + a * channels;
        // Non-finite power needs its own test, since a comparison with NaN is false and would let
        // the block through. A rejected block outputs the microphone unchanged, in every channel.
        if (!std::isfinite(out_power) || out_power > in_power * limit) {
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t c = 0; c < channels; ++c)
                    out_rows[i * channels + c] = static_cast<float>(db[c * n + i]);
            // The filter starts over: weights, history, partition norms, reference power and the
            // warm-up state return to their initial values. The smoothed error and echo spectra,
            // and the pey and pyy estimates, carry on from before. The rest of the body is
            // skipped, so no weight learns from the rejected block.
            w.zero();
            ring.zero();
            std::fill(pn.begin(), pn.end(), 1e-9);
            std::fill(px.begin(), px.end(), 1e-10);
            std::fill(adapted.begin(), adapted.end(), 0);
            std::fill(sum_adapt.begin(), sum_adapt.end(), 0.0);
            ++result.resets;
            continue;
        }
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < channels; ++c)
                out_rows[i * channels + c] = static_cast<float>(eb[c * n + i]);

        double sxx = 0.0;
        for (double v : xb) sxx += v * v;
        for (std::size_t c = 0; c < channels; ++c) {
            const double* e = eb.data() + c * n;
            const double* y = yb.data() + c * n;
            spectrum_of_tail(e, ef.data() + c * kf);
            spectrum_of_tail(y, ye.data() + c * kf);
            double s_ee = 0.0, s_yy = 0.0, s_ey = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                s_ee += e[i] * e[i];
                s_yy += y[i] * y[i];
                s_ey += e[i] * y[i];
            }
            // The small addition keeps the divisions by see defined when the error is silent.
            see[c] = s_ee + 1e-6;
            syy[c] = s_yy;
            sey[c] = s_ey;

            // Spectral changes against the smoothed spectra, then the smoothing itself.
            double dy2 = 0.0, dedy = 0.0;
            for (std::size_t k = 0; k < kf; ++k) {
                const std::size_t i = c * kf + k;
                rf[i] = norm2(ef[i]);
                yp[i] = norm2(ye[i]);
                // The differences must be taken before eh and yh move towards the new spectra; the
                // other order would shrink each change by the smoothing just applied.
                const double de = rf[i] - eh[i], dy = yp[i] - yh[i];
                dy2 += dy * dy;
                dedy += de * dy;
                eh[i] = (1 - spec_avg) * eh[i] + spec_avg * rf[i];
                yh[i] = (1 - spec_avg) * yh[i] + spec_avg * yp[i];
            }
            // The ratio of these two is the slope of the error spectrum's changes against those of
            // the echo estimate, a measure of how much echo is left in the error. If the error's
            // change in each bin is a tenth of the echo's, pey_now / pyy_now comes to about 0.1.
            const double pyy_now = std::sqrt(dy2) + 1e-12;
            const double pey_now = dedy / pyy_now;
            // The estimates learn only as far as there is echo to learn from: alpha is 0 while the
            // filter outputs nothing, grows with the ratio of echo to error energy, and stops at
            // beta_max.
            const double alpha = std::min(beta0 * syy[c], beta_max * see[c]) / see[c];
            pey[c] = (1 - alpha) * pey[c] + alpha * pey_now;
            // The lower limit of 1 protects the division below and ensures that the clamp's lower
            // bound does not exceed its upper one. After the clamp eta lies between 0.005 and 1.
            pyy[c] = std::max((1 - alpha) * pyy[c] + alpha * pyy_now, 1.0);
            pey[c] = std::clamp(pey[c], 0.005 * pyy[c], pyy[c]);
            eta[c] = pey[c] / pyy[c];
            // Estimates the share of the error that is still echo, from the leak eta and the echo
            // energy, with a small part for the reference energy. The squared correlation of error
            // and echo can raise it, since a well-converged filter leaves the two nearly
            // unrelated. The cap of 0.5 bounds the step sizes built from it.
            double r = (1e-4 * sxx + 3 * eta[c] * syy[c]) / see[c];
            r = std::max(r, sey[c] * sey[c] / (1 + see[c] * syy[c]));
            rer[c] = std::min(r, 0.5);
        }

        double pxe_sum = 0.0;
        for (double v : pxe) pxe_sum += v;
        const double pxe_mean = pxe_sum / static_cast<double>(kf);
        // Adding 0.1 percent of the mean power bounds the gain of bins in which the reference is
        // nearly silent; without it a tiny px would turn noise into huge weight changes.
        for (std::size_t k = 0; k < kf; ++k) norm[k] = 1 / (pxe[k] + 0.001 * pxe_mean + 1e-9);

        for (std::size_t c = 0; c < channels; ++c) {
            double* m = mu.data() + c * kf;
            // Once warmed up, each bin has its own step, larger where the error is likely to be
            // echo. With eta = 0.1, yp = 2, rf = 1 and rer = 0.2: min(0.2, 0.5) = 0.2, then 0.7 x
            // 0.2 + 0.3 x 0.2 = 0.2, which stays below the limit of 0.5.
            if (adapted[c]) {
                for (std::size_t k = 0; k < kf; ++k) {
                    const std::size_t i = c * kf + k;
                    double r = std::min(eta[c] * yp[i], 0.5 * rf[i]);
                    r = 0.7 * r + 0.3 * rer[c] * rf[i];
                    m[k] = std::min(r / (rf[i] + 1e-9), 0.5);
                }
            } else {
                // Until then one step serves all bins, smaller where the error is loud against the
                // reference. It is at most 0.25, so the sum passes 25 after 101 blocks at the
                // earliest, about 3.2 seconds. The switch lasts until a reset and also needs some
                // reference energy in the block.
                const double ar = std::min(0.25 * sxx / see[c], 0.25);
                std::fill(m, m + kf, ar);
                sum_adapt[c] += ar;
                if (sum_adapt[c] > static_cast<double>(p) && sxx > 1e-4) adapted[c] = 1;
            }
        }

        // The next block's reference frame (this block's samples, then the next block's).
        const bool more = block + 1 < blocks;
        // The last block has no successor, so nothing is prepared for one; reading x beyond it
        // could also run past the end of the reference.
        if (more) {
            frame_spectrum(xb.data(), block + 1, next_xk, 0);
            have_next_xk = true;
            yf_gathered = true;
        }
        // The next block's history: its slot j holds this block's slot j - 1.
        const auto next_at = [&](std::size_t j, bool imag) -> const double* {
            // The ring's head has not moved yet, so the next block's newest frame exists only in
            // next_xk. This block's oldest slot is never asked for, as the next block overwrites
            // it.
            if (j == 0) return imag ? next_xk.im.data() : next_xk.re.data();
            return (imag ? ring.im.data() : ring.re.data()) + slot(j - 1);
        };
        // Constraining a partition costs two transforms, so only two of them get it per block.
        // Block 0 takes partitions 0 and 1, block 12 takes 24 and 0, and over 25 consecutive block
        // numbers each partition has its turn twice.
        const std::size_t js[2] = {(2 * block) % p, (2 * block + 1) % p};

        // Weighted gradient step on every partition, the causality constraint on two of them,
        // and with the new weights the next block's echo spectrum and partition norms.
        for (std::size_t c = 0; c < channels; ++c) {
            double total = 0.0;
            for (std::size_t j = 0; j < p; ++j) total += pn[c * p + j];
            // Half of the step is shared equally and half by each partition's norm, so strong
            // parts of the echo path adapt faster while weak ones still move. The shares add up to
            // 1.
            for (std::size_t j = 0; j < p; ++j) pw[j] = 0.5 / p + 0.5 * pn[c * p + j] / total;
            for (std::size_t k = 0; k < kf; ++k) {
                const double scale = mu[c * kf + k] * norm[k];
                g.re[k] = scale * ef[c * kf + k].real();
                g.im[k] = scale * ef[c * kf + k].imag();
            }
            // The echo spectrum of this block has been used by now, so the same storage can
            // collect the next one.
            double* yr = yf.re.data() + c * kf;
            double* yi = yf.im.data() + c * kf;
            std::fill(yr, yr + kf, 0.0);
            std::fill(yi, yi + kf, 0.0);
            for (std::size_t j = 0; j < p; ++j) {
                double* wr = w.re.data() + (c * p + j) * kf;
                double* wi = w.im.data() + (c * p + j) * kf;
                const double* hr = ring.re.data() + slot(j);
                const double* hi = ring.im.data() + slot(j);
                const bool constrain = j == js[0] || j == js[1];
                // An unconstrained partition can be updated and used in a single pass over memory.
                // A constrained one needs its transforms between the two steps, and takes the
                // separate route below.
                if (more && !constrain) {
                    step_and_accumulate(wr, wi, g.re.data(), g.im.data(), hr, hi, pw[j], yr, yi, scratch.data(),
                                        next_at(j, false), next_at(j, true), kf);
                    // The small addition keeps the sum of the norms above zero, which the share
                    // computation divides by.
                    pn[c * p + j] = std::sqrt(lane_sum(scratch.data(), kf)) + 1e-9;
                    continue;
                }
                gradient_step(wr, wi, g.re.data(), g.im.data(), hr, hi, pw[j], kf);
                if (constrain) {
                    // Returns the partition to the time domain, clears its second half and
                    // transforms it back. Each partition may hold only n filter taps; the gradient
                    // step alone lets taps grow in the second half, and these would wrap around
                    // into the valid half of the output.
                    w.store((c * p + j) * kf, buf.complex_data(), kf);
                    vfft::irfft_inplace(buf.data(), n2);
                    std::fill(buf.data() + n, buf.data() + n2, 0.0);
                    vfft::rfft_inplace(buf.data(), n2);
                    w.load((c * p + j) * kf, buf.complex_data(), kf);
                }
                if (!more) continue;
                accumulate(yr, yi, scratch.data(), wr, wi, next_at(j, false), next_at(j, true), kf);
                pn[c * p + j] = std::sqrt(lane_sum(scratch.data(), kf)) + 1e-9;
            }
        }
    }
    // The rows after the last whole block, fewer than n of them, pass through without
    // cancellation. With fewer rows than one block that is the entire signal.
    for (std::size_t i = blocks * n; i < d.rows; ++i)
        for (std::size_t c = 0; c < channels; ++c)
            result.out[i * channels + c] = static_cast<float>(d.at(i, c));
    return result;
}

// ---- band gains ------------------------------------------------------------------------------

template <class T>
std::vector<double> prefix_sums(const T* power, std::size_t frames, std::size_t width) {
    // Row t + 1 holds the sum of input rows 0 to t and row 0 is zero, so the sum over any run of
    // rows is one subtraction. Doubles keep that difference accurate after long recordings.
    std::vector<double> cum((frames + 1) * width, 0.0);
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t k = 0; k < width; ++k)
            cum[(t + 1) * width + k] = cum[t * width + k] + static_cast<double>(power[t * width + k]);
    return cum;
}

// For each frame and band, writes the reference power summed over the delays group.lo to group.hi,
// as the difference of two rows of prefix_sums. The cost does not depend on how wide the group is.
void regressor(const std::vector<double>& cumulative, std::size_t frames, std::size_t width, Group group,
               float* out) {
    const auto count = static_cast<std::int64_t>(frames);
    for (std::int64_t t = 0; t < count; ++t) {
        // With lo = 2, hi = 4 and t = 10 the rows are 9 and 6, so the sum covers input frames 6, 7
        // and 8. The clamps make frames outside the recording count as zero: at t = 1 both rows
        // are 0.
        const std::int64_t a = std::clamp<std::int64_t>(t - group.lo + 1, 0, count);
        const std::int64_t b = std::clamp<std::int64_t>(t - group.hi, 0, count);
        const double* ra = cumulative.data() + static_cast<std::size_t>(a) * width;
        const double* rb = cumulative.data() + static_cast<std::size_t>(b) * width;
        float* o = out + static_cast<std::size_t>(t) * width;
        for (std::size_t k = 0; k < width; ++k) o[k] = static_cast<float>(ra[k] - rb[k]);
    }
}

// Finds g >= 0 that minimises |A g - b| with the Lawson-Hanson active-set method. A is m by n and
// column-major. Columns enter one at a time, and leave again when their coefficient would become
// negative. Returns false when max_iterations solves were not enough, and g then keeps what it
// held before the call.
bool nnls(const double* A, std::size_t m, std::size_t n, const double* b, std::vector<double>& g,
          int max_iterations) {
    using Eigen::MatrixXd;
    using Eigen::VectorXd;
    const Eigen::Map<const MatrixXd> Am(A, static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(n));
    const Eigen::Map<const VectorXd> bm(b, static_cast<Eigen::Index>(m));
    // |A g - b| and |R g - Q'b| differ by a constant: solve the small triangular system.
    MatrixXd R;
    VectorXd c;
    if (m > n) {
        Eigen::HouseholderQR<MatrixXd> qr(Am);
        R = qr.matrixQR().topRows(static_cast<Eigen::Index>(n)).triangularView<Eigen::Upper>();
        c = (qr.householderQ().transpose() * bm).head(static_cast<Eigen::Index>(n));
    } else {
        R = Am;
        c = bm;
    }
    const auto cols = static_cast<Eigen::Index>(n);
    VectorXd x = VectorXd::Zero(cols), z(cols);
    std::vector<char> active(n, 0);
    const double eps = std::numeric_limits<double>::epsilon();
    // The threshold grows with the size of the problem and of its values, so that gradients which
    // are mere rounding noise do not bring columns in.
    const double tol = 10 * eps * static_cast<double>(std::max(m, n)) * R.norm() * std::max(c.norm(), 1e-300);
    VectorXd w = R.transpose() * (c - R * x);
    std::vector<Eigen::Index> index;
    int iterations = 0;

    // Plain least squares over the active columns; the others get 0 in z. Column pivoting copes
    // with active columns that are nearly dependent, as neighbouring delay groups can be.
    const auto solve_active = [&] {
        index.clear();
        for (Eigen::Index j = 0; j < cols; ++j)
            if (active[static_cast<std::size_t>(j)]) index.push_back(j);
        MatrixXd sub(R.rows(), static_cast<Eigen::Index>(index.size()));
        for (std::size_t i = 0; i < index.size(); ++i) sub.col(static_cast<Eigen::Index>(i)) = R.col(index[i]);
        const VectorXd s = sub.colPivHouseholderQr().solve(c);
        z.setZero();
        for (std::size_t i = 0; i < index.size(); ++i) z(index[i]) = s(static_cast<Eigen::Index>(i));
    };

    while (true) {
        // Takes the inactive column whose increase lowers the error fastest. When no gradient
        // exceeds the tolerance, no coefficient held at zero can improve the fit and x is the
        // solution.
        Eigen::Index pick = -1;
        for (Eigen::Index j = 0; j < cols; ++j)
            if (!active[static_cast<std::size_t>(j)] && w(j) > tol && (pick < 0 || w(j) > w(pick))) pick = j;
        if (pick < 0) break;
        active[static_cast<std::size_t>(pick)] = 1;
        bool first = true, skipped = false;
        while (true) {
            // Counts each solve, in the inner and the outer loop together, so the limit bounds the
            // total work.
            if (++iterations > max_iterations) return false;
            solve_active();
            if (first && z(pick) <= 0) {
                // The new column does not help after all (rounding): leave it out this round.
                active[static_cast<std::size_t>(pick)] = 0;
                // Zeroing the gradient stops the outer loop from picking the same column straight
                // away. It stays out until a completed round recomputes w, which the skipped round
                // must therefore not do.
                w(pick) = 0;
                skipped = true;
                break;
            }
            first = false;
            bool feasible = true;
            for (Eigen::Index i : index)
                if (z(i) <= 0) feasible = false;
            if (feasible) {
                x = z;
                break;
            }
            double alpha = std::numeric_limits<double>::infinity();
            Eigen::Index blocking = -1;
            for (Eigen::Index i : index) {
                if (z(i) > 0) continue;
                // The fraction of the way from x to z at which this coefficient reaches zero. For
                // x = 2 and z = -1 it is 2 / 3, and 2 + 2/3 x (-3) = 0. The smallest fraction
                // wins, so that no coefficient passes below zero.
                const double ratio = x(i) / (x(i) - z(i));
                if (ratio < alpha) {
                    alpha = ratio;
                    blocking = i;
                }
            }
            x += alpha * (z - x);
            // Set exactly, because rounding could leave a tiny positive value. At least this
            // column then leaves the active set, so the inner loop makes progress with each pass.
            x(blocking) = 0;
            for (Eigen::Index i : index)
                if (x(i) <= 0) {
                    x(i) = 0;
                    active[static_cast<std::size_t>(i)] = 0;
                }
        }
        if (skipped) continue;
        w = R.transpose() * (c - R * x);
        for (Eigen::Index j = 0; j < cols; ++j)
            if (active[static_cast<std::size_t>(j)]) w(j) = 0;
    }
    g.assign(x.data(), x.data() + cols);
    return true;
}

// Reorders the values it is given, so a caller that still needs their order must pass a copy. An
// empty input gives NaN, and a NaN among the values is returned as the result.
double median(std::span<double> values) {
    const std::size_t count = values.size();
    if (count == 0) return std::numeric_limits<double>::quiet_NaN();
    for (double v : values)
        if (std::isnan(v)) return v;
    const std::size_t mid = count / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
    const double upper = values[mid];
    if (count % 2) return upper;
    // The partial sort leaves nothing larger than the upper middle value in front of it, so the
    // lower middle value is the largest of that part. For 4, 1, 3, 2 the two are 3 and 2, and the
    // median is 2.5.
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
    return (lower + upper) / 2;
}

// Returns the segment step and the window length in frames: 5 and 10 seconds. At 62.5 frames per
// second these are 312 (312.5 rounds to even) and 625. The window is never shorter than nreg + 6,
// so that at very low frame rates there are still more rows than unknowns.
std::pair<std::int64_t, std::int64_t> fit_geometry(double fps, std::size_t nreg) {
    const auto step = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::nearbyint(5 * fps)));
    const auto window = std::max<std::int64_t>(static_cast<std::int64_t>(std::nearbyint(10 * fps)),
                                               static_cast<std::int64_t>(nreg) + 6);
    return {step, window};
}

// The frames on which segment s is fitted: a window centred on the segment, pushed inwards at both
// ends of the recording. It does not start before ctx, since earlier frames lack the full history
// of the longest delay. With few frames the result can be empty or reversed, which fit_gains
// checks.
std::pair<std::int64_t, std::int64_t> fit_window(std::int64_t s, std::int64_t step, std::int64_t window,
                                                 std::int64_t ctx, std::int64_t frames) {
    const std::int64_t center = s * step + step / 2;
    // With step 312, window 625, ctx 20 and 2000 frames, segment 0 gets 20 to 645. Segment 6 is
    // centred on 2028, first gets 1716 to 2000, and the last line moves its start back to 1375 to
    // keep the full length.
    std::int64_t a = std::max(center - window / 2, ctx);
    const std::int64_t b = std::min(a + window, frames);
    a = std::max(b - window, ctx);
    return {a, b};
}

// Explains each band's microphone power as a non-negative mix of the reference's delayed powers
// plus a constant, separately for each segment. Gains are stored by segment, then band, then
// group. Where a fit is impossible or fails they stay 0, which means no music is assumed there. At
// least one group is required, as groups[0] is read without a check.
GainFit fit_gains(const double* pe, const float* rb, std::size_t frames, std::size_t bands,
                  std::span<const Group> groups, double fps, int nnls_limit) {
    const std::size_t nreg = groups.size();
    const auto [step, window] = fit_geometry(fps, nreg);
    std::int64_t ctx = groups[0].hi;
    for (const Group& g : groups) ctx = std::max(ctx, g.hi);
    GainFit fit;
    fit.step = step;
    fit.segments = (frames + static_cast<std::size_t>(step) - 1) / static_cast<std::size_t>(step);
    fit.gains.assign(fit.segments * bands * nreg, 0.0f);

    // The additional column takes up a steady level that does not follow the reference. Its
    // coefficient is used in the residuals but not stored with the gains.
    const std::size_t cols = nreg + 1;
    std::vector<double> matrix, target, residual, spread, kept_matrix, kept_target, g;
    for (std::size_t s = 0; s < fit.segments; ++s) {
        const auto [a, b] = fit_window(static_cast<std::int64_t>(s), step, window, ctx,
                                       static_cast<std::int64_t>(frames));
        const std::size_t rows = b > a ? static_cast<std::size_t>(b - a) : 0;
        // Too few rows for the unknowns would fit noise; this also catches a window that came back
        // empty.
        if (rows <= nreg + 2) continue;
        const auto first = static_cast<std::size_t>(a);
        for (std::size_t band = 0; band < bands; ++band) {
            double scale_x = 0.0, scale_y = -std::numeric_limits<double>::infinity();
            // Tracked separately because std::max keeps its first argument when the second is NaN,
            // so the maxima alone would hide one.
            bool finite = true;
            for (std::size_t r = 0; r < nreg; ++r)
                for (std::size_t t = 0; t < rows; ++t) {
                    const double v = rb[(r * frames + first + t) * bands + band];
                    finite = finite && std::isfinite(v);
                    scale_x = std::max(scale_x, v);
                }
            for (std::size_t t = 0; t < rows; ++t) {
                const double v = pe[(first + t) * bands + band];
                finite = finite && std::isfinite(v);
                scale_y = std::max(scale_y, v);
            }
            // Non-finite powers (a non-finite microphone sample) leave the band unfitted; the
            // post-filter's output then carries them to the caller's finiteness check.
            if (!finite || scale_x < 1e-12) continue;
            // Scaling both sides to a peak of about 1 keeps the solver's numbers moderate whatever
            // the recording level. The addition matters for a silent target, which would otherwise
            // be divided by zero.
            scale_x += 1e-30;
            scale_y += 1e-30;
            matrix.assign(rows * cols, 1.0);  // column-major; the last column stays ones
            target.resize(rows);
            for (std::size_t r = 0; r < nreg; ++r)
                for (std::size_t t = 0; t < rows; ++t)
                    matrix[r * rows + t] = static_cast<double>(rb[(r * frames + first + t) * bands + band]) / scale_x;
            for (std::size_t t = 0; t < rows; ++t) target[t] = pe[(first + t) * bands + band] / scale_y;

            if (!nnls(matrix.data(), rows, cols, target.data(), g, nnls_limit)) continue;
            residual.resize(rows);
            for (std::size_t t = 0; t < rows; ++t) {
                double fitted = 0.0;
                for (std::size_t r = 0; r < cols; ++r) fitted += matrix[r * rows + t] * g[r];
                residual[t] = target[t] - fitted;
            }
            // median reorders its input, and the residuals must stay in row order for the
            // selection below, so it works on a copy.
            spread = residual;
            const double med = median(spread);
            for (std::size_t t = 0; t < rows; ++t) spread[t] = std::abs(residual[t] - med);
            const double mad = median(spread) + 1e-12;
            // The cut is one-sided. Rows with far more microphone power than the fit explains, as
            // when something else sounds over the music, are dropped; rows below the fit stay.
            // With a median of 0.01 and a deviation of 0.02 the cut is 0.07.
            const double cut = med + 3 * mad;
            std::size_t kept = 0;
            for (double r : residual) kept += r < cut;
            // The second fit uses the kept rows only. If too few remain, the first fit stands; if
            // the second fit fails, the band's gains stay 0 for this segment.
            if (kept > nreg + 5) {
                kept_matrix.resize(kept * cols);
                kept_target.resize(kept);
                for (std::size_t t = 0, i = 0; t < rows; ++t) {
                    if (!(residual[t] < cut)) continue;
                    for (std::size_t r = 0; r < cols; ++r) kept_matrix[r * kept + i] = matrix[r * rows + t];
                    kept_target[i++] = target[t];
                }
                if (!nnls(kept_matrix.data(), kept, cols, kept_target.data(), g, nnls_limit)) continue;
            }
            float* out = fit.gains.data() + (s * bands + band) * nreg;
            // Undoes the scaling: the fit worked on pe / scale_y against rb / scale_x. For g =
            // 0.5, scale_y = 2 and scale_x = 4 the stored gain is 0.25.
            for (std::size_t r = 0; r < nreg; ++r) out[r] = static_cast<float>(g[r] * scale_y / scale_x);
        }
    }
    return fit;
}

// Averages each value with its two neighbours along a row, using a running sum. The output must
// not be the input array: the sum still subtracts line[i - 2] after o[i - 2] has been written.
template <class T>
void moving_average3_rows(const T* in, std::size_t rows, std::size_t cols, T* out) {
    if (cols == 0) return;
    for (std::size_t r = 0; r < rows; ++r) {
        const T* line = in + r * cols;
        T* o = out + r * cols;
        // The line with its edge values repeated: e(-1) = e(0), e(cols) = e(cols - 1).
        const auto e = [&](std::ptrdiff_t i) -> double {
            if (i < 0) i = 0;
            if (i >= static_cast<std::ptrdiff_t>(cols)) i = static_cast<std::ptrdiff_t>(cols) - 1;
            return static_cast<double>(line[i]);
        };
        // For the row 3, 6, 9 the sums are 3 + 3 + 6 = 12, then 18, then 24, giving 4, 6 and 8. A
        // non-finite value never leaves the running sum, so it spoils the rest of its row.
        double sum = e(-1) + e(0) + e(1);
        o[0] = static_cast<T>(sum / 3.0);
        for (std::ptrdiff_t i = 1; i < static_cast<std::ptrdiff_t>(cols); ++i) {
            sum += e(i + 1) - e(i - 2);
            o[i] = static_cast<T>(sum / 3.0);
        }
    }
}

// Smooths the gain across bins first, then over time with one memory per bin. Needs at least one
// row, as the first is copied without a check to start the recursion.
template <class T>
std::vector<T> smooth_gain(const T* gain, std::size_t rows, std::size_t cols) {
    std::vector<T> freq(rows * cols), smooth(rows * cols);
    moving_average3_rows(gain, rows, cols, freq.data());
    std::copy(freq.begin(), freq.begin() + static_cast<std::ptrdiff_t>(cols), smooth.begin());
    for (std::size_t t = 1; t < rows; ++t)
        for (std::size_t k = 0; k < cols; ++k) {
            const double prev = smooth[(t - 1) * cols + k];
            const double cur = freq[t * cols + k];
            // The gain falls fast and recovers slowly. From 1 towards 0.2 the next value is 1 -
            // 0.75 x 0.8 = 0.4; back towards 1 it is only 0.4 + 0.25 x 0.6 = 0.55.
            const double alpha = cur < prev ? 0.75 : 0.25;
            smooth[t * cols + k] = static_cast<T>(prev + alpha * (cur - prev));
        }
    return smooth;
}

// ---- removal measurement -----------------------------------------------------------------------

namespace {

// Sum over channels of the 1-6 kHz energy (bins lo ... hi - 1) of one second from row a.
template <class T>
double band_energy(Frame2<T> sig, std::size_t a, std::size_t rate, std::size_t lo, std::size_t hi,
                   vfft::Buffer<double>& buf) {
    // The transform spans exactly one second, so bin k lies at k Hz and the limits can be read as
    // frequencies. The caller must make sure that a + rate rows exist.
    double total = 0.0;
    for (std::size_t c = 0; c < sig.channels; ++c) {
        for (std::size_t i = 0; i < rate; ++i) buf.data()[i] = static_cast<double>(sig.at(a + i, c));
        vfft::rfft_inplace(buf.data(), rate);
        const cd* bins = buf.complex_data();
        for (std::size_t k = lo; k < hi; ++k) total += norm2(bins[k]);
    }
    return total;
}

}  // namespace

// Measures by how many decibels the cleaning lowered the 1-6 kHz energy, using only seconds in
// which the reference is loud and the microphone holds little else. Returns 0 when there is
// nothing to measure: no band, no whole second after start, or no second that qualifies. A
// negative result means the cleaned signal has more energy than the microphone.
template <class T>
double music_only_removal_db(Frame2<T> mic, Frame2<T> cleaned, std::span<const T> ref, std::int64_t sr,
                             std::size_t start) {
    const auto rate = static_cast<std::size_t>(sr);
    // The upper limit also stays below the Nyquist frequency: at 8 kHz the bins run from 1000 to
    // 3999. At 2 kHz both limits are 1000 and no band is left.
    const std::size_t lo = 1000, hi = std::min<std::size_t>(6000, (rate + 1) / 2);
    if (hi <= lo) return 0.0;
    std::size_t count = 0;
    if (start <= mic.rows) count = (mic.rows - start) / rate;
    if (count == 0) return 0.0;
    const std::size_t reach = start + count * rate;
    if (cleaned.rows < reach || ref.size() < reach)
        throw InvalidInput("cleaned and ref must be at least as long as mic");

    vfft::Buffer<double> buf(vfft::padded_real_size(rate));
    const Frame2<T> feed{ref.data(), ref.size(), 1};
    std::vector<double> before(count), after(count), fed(count);
    for (std::size_t f = 0; f < count; ++f) {
        const std::size_t a = start + f * rate;
        before[f] = band_energy(mic, a, rate, lo, hi, buf);
        after[f] = band_energy(cleaned, a, rate, lo, hi, buf);
        fed[f] = band_energy(feed, a, rate, lo, hi, buf);
    }
    // std::max would pass over a NaN, so one is looked for explicitly. With a NaN here no second
    // counts as strong, and the function returns 0.
    double loudest = fed[0];
    for (double v : fed) {
        if (std::isnan(v)) {
            loudest = v;
            break;
        }
        loudest = std::max(loudest, v);
    }
    std::vector<char> strong(count);
    std::vector<double> ratios(count), strong_ratios;
    for (std::size_t f = 0; f < count; ++f) {
        // Strong means within 10 dB of the loudest second. The strict comparison also rules out
        // every second of a silent reference.
        strong[f] = fed[f] > 0.1 * loudest;
        // Microphone energy per unit of reference energy. Other sound in the room raises it, so
        // the lower half of these ratios marks the seconds that are mostly music.
        ratios[f] = before[f] / (fed[f] + 1e-12);
        if (strong[f]) strong_ratios.push_back(ratios[f]);
    }
    const double cutoff =
        strong_ratios.empty() ? std::numeric_limits<double>::infinity() : median(strong_ratios);
    double sum_before = 0.0, sum_after = 0.0;
    bool any = false;
    for (std::size_t f = 0; f < count; ++f) {
        // With ratios 1, 2, 3 and 10 the cutoff is 2.5 and the first two seconds remain. The
        // negated form also rejects a NaN ratio.
        if (!strong[f] || !(ratios[f] <= cutoff)) continue;
        any = true;
        sum_before += before[f];
        sum_after += after[f];
    }
    if (!any) return 0.0;
    // The energies are summed before the ratio is taken, so louder seconds weigh more. A drop from
    // 100 to 10 gives 10 dB.
    return 10 * std::log10((sum_before + 1e-12) / (sum_after + 1e-12));
}

// The templates are defined in this source file, so other files can link only against the types
// listed here. A new template function declared for them needs its line in this macro.
#define AUDISCRUB_INSTANTIATE(T)                                                                         \
    template std::pair<std::size_t, std::size_t> lag_window<T>(std::span<const T>, std::size_t, std::int64_t); \
    template std::int64_t lag_samples<T>(Frame2<T>, std::span<const T>, std::int64_t);                    \
    template AecResult aec<T>(Frame2<T>, std::span<const T>, std::int64_t, double);                       \
    template std::vector<double> prefix_sums<T>(const T*, std::size_t, std::size_t);                      \
    template void moving_average3_rows<T>(const T*, std::size_t, std::size_t, T*);                        \
    template std::vector<T> smooth_gain<T>(const T*, std::size_t, std::size_t);                           \
    template double music_only_removal_db<T>(Frame2<T>, Frame2<T>, std::span<const T>, std::int64_t, std::size_t);
AUDISCRUB_INSTANTIATE(float)
AUDISCRUB_INSTANTIATE(double)
#undef AUDISCRUB_INSTANTIATE

// ---- post-filter ------------------------------------------------------------------------------

void moving_average3x3(const float* in, std::size_t rows, std::size_t cols, float* out) {
    // Averages over three frames first and three bins second, with edge values repeated. The first
    // pass goes into its own buffer and is complete before out is written, so in and out may be
    // the same array; postfilter relies on that.
    if (rows == 0 || cols == 0) return;
    std::vector<float> across(rows * cols);
    std::vector<double> sum(cols);
    const auto row = [&](std::ptrdiff_t t) {
        t = std::clamp<std::ptrdiff_t>(t, 0, static_cast<std::ptrdiff_t>(rows) - 1);
        return in + static_cast<std::size_t>(t) * cols;
    };
    for (std::size_t k = 0; k < cols; ++k)
        sum[k] = static_cast<double>(row(-1)[k]) + static_cast<double>(row(0)[k]) + static_cast<double>(row(1)[k]);
    for (std::size_t k = 0; k < cols; ++k) across[k] = static_cast<float>(sum[k] / 3.0);
    // The window slides by adding the row that enters and dropping the one that leaves. The sum is
    // kept in double so that repeated adding and subtracting adds little error.
    for (std::ptrdiff_t t = 1; t < static_cast<std::ptrdiff_t>(rows); ++t) {
        const float* add = row(t + 1);
        const float* drop = row(t - 2);
        float* o = across.data() + static_cast<std::size_t>(t) * cols;
        for (std::size_t k = 0; k < cols; ++k) {
            sum[k] += static_cast<double>(add[k]) - static_cast<double>(drop[k]);
            o[k] = static_cast<float>(sum[k] / 3.0);
        }
    }
    moving_average3_rows(across.data(), rows, cols, out);
}

namespace {

// round(v), ties to even, as a count (v finite and in range).
std::int64_t round_count(double v) {
    return static_cast<std::int64_t>(std::nearbyint(v));
}

// max(a, b) as numpy.maximum: NaN in either gives NaN.
inline float np_maximum(float a, float b) {
    return std::isnan(a) ? a : std::isnan(b) ? b : std::max(a, b);
}

// m += float(a - b) * g, bin by bin (single-precision product and sum).
void add_weighted_difference(float* __restrict m, const double* __restrict a, const double* __restrict b,
                             const float* __restrict g, std::size_t count) {
    // Subtracting before narrowing matters: two large prefix sums rounded to float first could
    // lose the small difference between them.
    for (std::size_t k = 0; k < count; ++k) m[k] += static_cast<float>(a[k] - b[k]) * g[k];
}

// The mean of the squared frame-to-frame changes of `gain` over bins [lo, hi), as numpy
// computes it in single precision; NaN without a change or a bin.
double change_variance(const std::vector<float>& gain, std::size_t frames, std::size_t bins, std::size_t lo,
                       std::size_t hi) {
    if (frames < 2 || hi <= lo) return std::numeric_limits<double>::quiet_NaN();
    std::vector<float> sq;
    sq.reserve((frames - 1) * (hi - lo));
    for (std::size_t t = 1; t < frames; ++t)
        for (std::size_t k = lo; k < hi; ++k) {
            const float dv = gain[t * bins + k] - gain[(t - 1) * bins + k];
            sq.push_back(dv * dv);
        }
    const float total = pykit::buffered_sum(sq.data(), sq.size());
    return static_cast<float>(static_cast<double>(total) / static_cast<double>(sq.size()));
}

}  // namespace

// Removes the music that the canceller left in e. It fits how strongly the reference's delayed
// power shows up in each band, predicts the music power per bin from that, and turns it into a
// Wiener gain applied to all channels alike. x needs at least as many samples as e has rows.
// Non-finite input is not rejected here but reaches the output, where clean checks for it.
PostfilterResult postfilter(Frame2<float> e, std::span<const float> x, std::int64_t sr,
                            std::span<const double> edges_table, std::span<const std::int64_t> group_ms) {
    const double rate = static_cast<double>(sr);
    // Frames of 64 ms every 16 ms: 3072 and 768 samples at 48 kHz, so each sample lies in about
    // four frames.
    const std::int64_t nfft_r = round_count(0.064 * rate), hop_r = round_count(0.016 * rate);
    const auto nfft = static_cast<std::size_t>(nfft_r > 128 ? nfft_r : 128);
    const auto hop = static_cast<std::size_t>(hop_r > 32 ? hop_r : 32);
    const std::size_t bins = nfft / 2 + 1;
    const std::size_t rows = e.rows, channels = e.channels;
    if (x.size() < rows) throw InvalidInput("x must hold as many samples as e has rows");
    // Frames may reach past the end and are filled with zeros there. With 1536 rows and a hop of
    // 768 there are three frames, the last starting at row 1536 and entirely silent.
    const std::size_t frames = rows / hop + 1;

    std::vector<float> win(nfft);
    for (std::size_t i = 0; i < nfft; ++i)
        win[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(nfft - 1)));
    std::vector<double> freqs(bins);
    for (std::size_t k = 0; k < bins; ++k) freqs[k] = static_cast<double>(k) * rate / static_cast<double>(nfft);

    // Bands: the table's edges below Nyquist, closed above it.
    std::vector<double> edges;
    for (double v : edges_table)
        if (v < rate / 2) edges.push_back(v);
    // One hertz above Nyquist, so that the bin at exactly rate / 2 still falls inside the last
    // band.
    edges.push_back(rate / 2 + 1);
    if (edges.size() < 2) throw InvalidInput("no frequency band lies below the Nyquist frequency");
    const std::size_t bands = edges.size() - 1;
    std::vector<std::size_t> band_id(bins), band_lo(bands, bins), band_hi(bands, 0);
    for (std::size_t k = 0; k < bins; ++k) {
        // Counts the edges at or below the frequency. With edges 0, 200 and 400, a bin at 200 Hz
        // gives 2 and belongs to band 1. Bins below the first edge are put into band 0. The edges
        // must be in ascending order for this search.
        const auto above = static_cast<std::ptrdiff_t>(std::upper_bound(edges.begin(), edges.end(), freqs[k]) - edges.begin());
        band_id[k] = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(above - 1, 0, static_cast<std::ptrdiff_t>(bands) - 1));
        band_lo[band_id[k]] = std::min(band_lo[band_id[k]], k);
        band_hi[band_id[k]] = std::max(band_hi[band_id[k]], k + 1);
    }

    // Delay groups from the delay table.
    std::vector<std::int64_t> lags;
    // Delays become whole frames: 100 ms with a 16 ms hop is 6.25, so 6. Neighbouring table
    // entries can then coincide, which is why duplicates are removed before the groups are formed.
    for (std::int64_t ms : group_ms)
        lags.push_back(round_count(static_cast<double>(ms) / 1000.0 * rate / static_cast<double>(hop)));
    std::sort(lags.begin(), lags.end());
    lags.erase(std::unique(lags.begin(), lags.end()), lags.end());
    std::vector<Group> groups;
    // Lags 0, 3 and 8 give the groups 0 to 2 and 3 to 7. The last lag only closes the range, and
    // no delay belongs to two groups, so no reference power is counted twice.
    for (std::size_t i = 0; i + 1 < lags.size(); ++i) groups.push_back({lags[i], lags[i + 1] - 1});
    if (groups.empty()) throw InvalidInput("the delay table gives no delay group");

    // Analysis: windowed frames of e (all channels) and x, their powers per bin.
    vfft::Buffer<double> buf(vfft::padded_real_size(nfft));
    // The returned spectrum points into buf and is valid only until the next call. The stride
    // picks one channel out of the interleaved samples.
    const auto windowed_spectrum = [&](const float* base, std::size_t stride, std::size_t available, cd*& spectrum) {
        for (std::size_t i = 0; i < nfft; ++i) {
            const float v = i < available ? base[i * stride] : 0.0f;
            buf.data()[i] = static_cast<double>(v * win[i]);
        }
        vfft::rfft_inplace(buf.data(), nfft);
        spectrum = buf.complex_data();
    };
    // The reference's power per bin is kept only as its prefix sums over frames (in double),
    // from which every delay group's regressor is a difference of two rows.
    std::vector<float> power_e(frames * bins), power_x(bins), px(frames * bands);
    std::vector<double> cum((frames + 1) * bins, 0.0);
    std::vector<double> acc(bins);
    for (std::size_t t = 0; t < frames; ++t) {
        const std::size_t a = t * hop;
        // A frame that starts at or past the end has no samples available; limiting the start to
        // rows keeps the pointer from running further beyond the data.
        const std::size_t available = a < rows ? rows - a : 0;
        std::fill(acc.begin(), acc.end(), 0.0);
        cd* spectrum = nullptr;
        for (std::size_t c = 0; c < channels; ++c) {
            windowed_spectrum(e.data + std::min(a, rows) * channels + c, channels, available, spectrum);
            for (std::size_t k = 0; k < bins; ++k) acc[k] += norm2(spectrum[k]);
        }
        for (std::size_t k = 0; k < bins; ++k)
            power_e[t * bins + k] = static_cast<float>(acc[k] / static_cast<double>(channels));
        windowed_spectrum(x.data() + std::min(a, rows), 1, available, spectrum);
        for (std::size_t k = 0; k < bins; ++k) {
            power_x[k] = static_cast<float>(norm2(spectrum[k]));
            cum[(t + 1) * bins + k] = cum[t * bins + k] + static_cast<double>(power_x[k]);
        }
        for (std::size_t b = 0; b < bands; ++b) {
            // A band too narrow to contain a bin keeps its initial limits, lo above hi, and so
            // gets a count of 0 and no power.
            const std::size_t lo = band_lo[b], count = band_hi[b] > lo ? band_hi[b] - lo : 0;
            px[t * bands + b] = count ? pykit::pairwise_sum(power_x.data() + lo, count) : 0.0f;
        }
    }

    // Band powers (numpy's pairwise sums in single precision) and the gain fit.
    std::vector<double> pe(frames * bands);
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t b = 0; b < bands; ++b) {
            const std::size_t lo = band_lo[b], count = band_hi[b] > lo ? band_hi[b] - lo : 0;
            pe[t * bands + b] = count ? pykit::pairwise_sum(power_e.data() + t * bins + lo, count) : 0.0f;
        }
    GainFit fit;
    {
        const std::vector<double> band_sums = prefix_sums(px.data(), frames, bands);
        // Laid out by group, then frame, then band, which is the order in which fit_gains reads
        // it.
        std::vector<float> stacked(groups.size() * frames * bands);
        for (std::size_t r = 0; r < groups.size(); ++r)
            regressor(band_sums, frames, bands, groups[r], stacked.data() + r * frames * bands);
        fit = fit_gains(pe.data(), stacked.data(), frames, bands, groups, rate / static_cast<double>(hop));
    }

    // Music power per bin: each band's gains on the delayed per-bin reference power.
    std::vector<float> music(frames * bins, 0.0f);
    {
        const auto count = static_cast<std::int64_t>(frames);
        const std::size_t nreg = groups.size();
        // Each bin's gain per group for the current segment.
        std::vector<float> bin_gain(nreg * bins);
        // No segment has this number, so the first frame is certain to load its gains.
        std::size_t loaded = fit.segments;
        for (std::size_t t = 0; t < frames; ++t) {
            const std::size_t segment = std::min(t / static_cast<std::size_t>(fit.step), fit.segments - 1);
            if (segment != loaded) {
                const float* gains = fit.gains.data() + segment * bands * nreg;
                for (std::size_t gp = 0; gp < nreg; ++gp)
                    for (std::size_t k = 0; k < bins; ++k) bin_gain[gp * bins + k] = gains[band_id[k] * nreg + gp];
                loaded = segment;
            }
            float* m = music.data() + t * bins;
            for (std::size_t gp = 0; gp < nreg; ++gp) {
                const auto ti = static_cast<std::int64_t>(t);
                // The same two prefix rows that regressor uses, here per bin instead of per band.
                // The gains were fitted on those sums, so both places must keep the same delay
                // ranges.
                const auto a = static_cast<std::size_t>(std::clamp<std::int64_t>(ti - groups[gp].lo + 1, 0, count));
                const auto b = static_cast<std::size_t>(std::clamp<std::int64_t>(ti - groups[gp].hi, 0, count));
                add_weighted_difference(m, cum.data() + a * bins, cum.data() + b * bins, bin_gain.data() + gp * bins,
                                        bins);
            }
        }
    }
    // Swapping with an empty vector releases the memory at once, while clear would keep the
    // capacity.
    std::vector<double>().swap(cum);

    // Smoothed powers, then the decision-directed Wiener gain frame by frame.
    moving_average3x3(music.data(), frames, bins, music.data());  // rs
    moving_average3x3(power_e.data(), frames, bins, power_e.data());  // ps
    const std::vector<float>& rs = music;
    const std::vector<float>& ps = power_e;
    std::vector<float> floor(bins);
    std::vector<char> bypass(bins);
    // These are amplitude gains: bins are lowered by at most 20 dB, and by at most 10 dB from 6
    // kHz up. Bins from 150 to below 500 Hz are left as they are.
    for (std::size_t k = 0; k < bins; ++k) {
        floor[k] = freqs[k] >= 6000 ? static_cast<float>(0.31622776601683794) : 0.1f;
        bypass[k] = freqs[k] >= 150 && freqs[k] < 500;
        if (bypass[k]) floor[k] = 1.0f;
    }
    std::vector<float> g(frames * bins);
    std::vector<double> prev(bins, 0.0);
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t k = 0; k < bins; ++k) {
            const std::size_t i = t * bins + k;
            // Avoids a division by zero where no music is predicted. The ratio then becomes huge
            // for a bin with any power, and the gain goes to nearly 1.
            const float noise = rs[i] + 1e-20f;
            const float post = ps[i] / noise;
            const float over = np_maximum(post - 1.0f, 0.0f);
            // Mixes 98 percent of the previous frame's result with 2 percent of the current
            // excess, which calms the gain from frame to frame. With noise 1, power 11 and no
            // past, xi = 0.02 x 10 = 0.2 and the gain is 0.17; the next equal frame gives xi = 0.5
            // and a gain of 0.33.
            const double xi = 0.98 * prev[k] / static_cast<double>(noise) + static_cast<double>(0.02f * over);
            const double gain = xi / (1 + xi);
            const float raw = static_cast<float>(gain);
            // Stores the output power from the unlimited gain, so the floor and the bypass do not
            // feed back into later frames.
            prev[k] = gain * gain * static_cast<double>(ps[i]);
            g[i] = bypass[k] ? 1.0f : np_maximum(raw, floor[k]);
        }
    // rs and ps refer to these two vectors, so neither may be read from here on.
    std::vector<float>().swap(music);
    std::vector<float>().swap(power_e);
    std::vector<float> smooth = smooth_gain(g.data(), frames, bins);
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t k = 0; k < bins; ++k) {
            // Smoothing across bins mixes the bypassed range with its neighbours and can pull
            // other bins below their own floor, so both rules are applied once more.
            float& v = smooth[t * bins + k];
            v = bypass[k] ? 1.0f : np_maximum(v, floor[k]);
        }

    // Change of the mask over 1-6 kHz.
    std::size_t zone_lo = bins, zone_hi = 0;
    // If the rate is too low for any bin in the range, the limits stay crossed and change_variance
    // returns NaN.
    for (std::size_t k = 0; k < bins; ++k)
        if (freqs[k] >= 1000 && freqs[k] < 6000) {
            zone_lo = std::min(zone_lo, k);
            zone_hi = k + 1;
        }
    PostfilterResult result;
    result.unsmoothed_var = change_variance(g, frames, bins, zone_lo, zone_hi);
    result.smooth_var = change_variance(smooth, frames, bins, zone_lo, zone_hi);
    std::vector<float>().swap(g);

    // Synthesis: every channel through the same gain, windowed overlap-add. Rows are final once
    // the next frame starts past them, so the sums live in a window of nfft + hop rows.
    result.out.resize(rows * channels);
    // After a flush the window starts at the current frame, which needs nfft rows; the rows before
    // it are already written out.
    const std::size_t span_rows = nfft + hop;
    std::vector<double> out(span_rows * channels, 0.0), denominator(span_rows, 0.0);
    std::size_t base = 0;  // the row that out[0] holds
    const auto flush = [&](std::size_t until) {
        until = std::min(until, rows);
        if (until <= base) return;
        const std::size_t done = until - base;
        for (std::size_t i = 0; i < done; ++i)
            for (std::size_t c = 0; c < channels; ++c) {
                const std::size_t j = (base + i) * channels + c;
                // Dividing by the summed squared windows undoes the weighting. Where the windows
                // are nearly zero, as on the very first rows, the division would blow up rounding
                // errors, so the input sample is used instead.
                result.out[j] = denominator[i] > 1e-6 ? static_cast<float>(out[i * channels + c] / denominator[i])
                                                      : e.data[j];
            }
        std::copy(out.begin() + static_cast<std::ptrdiff_t>(done * channels), out.end(), out.begin());
        // The freed end must be cleared, because later frames add to it instead of overwriting it.
        std::fill(out.end() - static_cast<std::ptrdiff_t>(done * channels), out.end(), 0.0);
        std::copy(denominator.begin() + static_cast<std::ptrdiff_t>(done), denominator.end(), denominator.begin());
        std::fill(denominator.end() - static_cast<std::ptrdiff_t>(done), denominator.end(), 0.0);
        base = until;
    };
    for (std::size_t t = 0; t < frames; ++t) {
        const std::size_t a = t * hop;
        if (a >= rows) continue;
        // Later frames start at a or after it, so nothing more will be added to the rows before a.
        flush(a);
        const std::size_t length = std::min(rows, a + nfft) - a;
        const float* gain = smooth.data() + t * bins;
        for (std::size_t c = 0; c < channels; ++c) {
            cd* spectrum = nullptr;
            windowed_spectrum(e.data + a * channels + c, channels, rows - a, spectrum);
            // One real gain for all channels leaves the phases and the level balance between the
            // channels unchanged.
            for (std::size_t k = 0; k < bins; ++k) spectrum[k] *= static_cast<double>(gain[k]);
            vfft::irfft_inplace(buf.data(), nfft);
            for (std::size_t i = 0; i < length; ++i)
                out[(a - base + i) * channels + c] += buf.data()[i] * static_cast<double>(win[i]);
        }
        for (std::size_t i = 0; i < length; ++i) {
            const double w = static_cast<double>(win[i]);
            // The window is applied twice, before the analysis and after the synthesis, hence the
            // square. With quarter-frame hops the sum is about 1.5 away from the ends. It is the
            // same for all channels, so one row of values serves them all.
            denominator[a - base + i] += w * w;
        }
    }
    flush(rows);
    return result;
}

// ---- the whole cleaning ----------------------------------------------------------------------

std::int64_t replace_diverged_blocks(Frame2<float> d, float* residual, std::size_t span, double limit) {
    // Puts the microphone back wherever the residual is non-finite or louder than the limit
    // allows, and returns how many blocks that concerned. It edits residual in place and treats
    // the channels of a block together. The span must be above zero for the loop to advance; the
    // last block may be shorter.
    std::int64_t bad = 0;
    const std::size_t channels = d.channels;
    for (std::size_t a = 0; a < d.rows; a += span) {
        const std::size_t b = std::min(a + span, d.rows);
        double sum_in = 0.0, sum_out = 0.0;
        for (std::size_t i = a * channels; i < b * channels; ++i) {
            sum_in += static_cast<double>(d.data[i]) * static_cast<double>(d.data[i]);
            sum_out += static_cast<double>(residual[i]) * static_cast<double>(residual[i]);
        }
        const double count = static_cast<double>((b - a) * channels);
        const double pin = sum_in / count + 1e-12, pout = sum_out / count;
        if (!std::isfinite(pout) || pout > pin * limit) {
            std::copy(d.data + a * channels, d.data + b * channels, residual + a * channels);
            ++bad;
        }
    }
    return bad;
}

// Up to a tenth of the whole blocks may be replaced, and one is allowed in any case. Of 600 blocks
// 60 are accepted and 61 refused; of 5 blocks 2 are already too many.
bool too_many_to_clean(std::size_t rows, std::size_t span, std::int64_t bad) {
    return bad > std::max<std::int64_t>(static_cast<std::int64_t>(rows / span) / 10, 1);
}

const char* verdict(std::size_t rows, std::size_t span, std::int64_t bad, double removed_db) {
    // Stricter than too_many_to_clean: one percent instead of ten, so 7 of 600 blocks are enough.
    // In between, the cleaned audio is still delivered but marked. A null result means there is
    // nothing to report.
    if (bad > std::max<std::int64_t>(static_cast<std::int64_t>(rows / span) / 100, 1)) return "diverged";
    return removed_db < 0.1 ? "low_gain" : nullptr;
}

// Runs the steps in order: delay check, echo canceller, replacement of diverged blocks,
// post-filter, measurement. A refusal sets outcome.refused and returns early without cleaned
// audio. Input of unsuitable length makes the called functions throw InvalidInput.
CleanOutcome clean(Frame2<float> d, std::span<const float> x, std::int64_t sr, std::size_t removal_start,
                   const CleanSettings& settings) {
    CleanOutcome outcome;
    const double rate = static_cast<double>(sr);
    const std::size_t n = d.rows, channels = d.channels;
    const std::int64_t lag = lag_samples<float>(d, x, sr);
    outcome.delay_ms = static_cast<double>(lag * 1000) / rate;
    // A negative lag means the microphone hears the sound before the reference delivers it. The
    // canceller works only from present and past reference samples, so it can handle this no
    // further than the margin added below.
    if (lag < -static_cast<std::int64_t>(settings.max_late_s * rate)) {
        outcome.refused = "reference_late";
        return outcome;
    }
    // The microphone delayed by the causal margin through the canceller, shifted back.
    const auto margin = static_cast<std::size_t>(std::min<std::int64_t>(
        round_count(settings.causal_margin_s * rate), static_cast<std::int64_t>(n)));
    // Delaying the microphone moves an echo that comes slightly early into the filter's reach.
    // With five rows and a margin of 2 the canceller sees 0, 0, d0, d1, d2. Its output rows 2 to 4
    // become residual rows 0 to 2, and rows 3 and 4 are taken from the microphone unprocessed.
    std::vector<float> delayed(n * channels, 0.0f);
    std::copy(d.data, d.data + (n - margin) * channels, delayed.begin() + static_cast<std::ptrdiff_t>(margin * channels));
    AecResult echo = aec<float>({delayed.data(), n, channels}, x, sr, settings.divergence_db);
    std::vector<float>().swap(delayed);
    std::vector<float> residual(n * channels);
    std::copy(echo.out.begin() + static_cast<std::ptrdiff_t>(margin * channels), echo.out.end(), residual.begin());
    std::copy(d.data + (n - margin) * channels, d.data + n * channels,
              residual.begin() + static_cast<std::ptrdiff_t>((n - margin) * channels));
    std::vector<float>().swap(echo.out);

    const auto span = static_cast<std::size_t>(std::max<std::int64_t>(1, round_count(0.1 * rate)));
    // Checks again in 0.1 second blocks against the undelayed microphone, which catches short
    // bursts that the canceller's own blocks let pass. It has to come before the post-filter,
    // which fits its gains to the residual.
    const std::int64_t bad =
        replace_diverged_blocks(d, residual.data(), span, std::pow(10.0, settings.divergence_db / 10.0));
    outcome.resets = echo.resets + bad;
    if (too_many_to_clean(n, span, bad)) {
        outcome.refused = "diverged";
        return outcome;
    }
    PostfilterResult filtered =
        postfilter({residual.data(), n, channels}, x, sr, settings.edges, settings.group_ms);
    std::vector<float>().swap(residual);
    // A single non-finite sample refuses the whole result, and does so before any measurement is
    // stored.
    for (float v : filtered.out)
        if (!std::isfinite(v)) {
            outcome.refused = "diverged";
            return outcome;
        }
    outcome.variance = filtered.smooth_var;
    outcome.raw_variance = filtered.unsmoothed_var;
    // Compares with the original microphone signal, so the figure covers the canceller and the
    // post-filter together. It must be taken before the output is moved away in the next step.
    outcome.removed_db = music_only_removal_db<float>(d, {filtered.out.data(), n, channels}, x, sr, removal_start);
    outcome.cleaned = std::move(filtered.out);
    outcome.reason = verdict(n, span, bad, outcome.removed_db);
    // A reason and cleaned audio can occur together: ok is then false, while the audio and the
    // measurements remain available to the caller.
    outcome.ok = outcome.reason == nullptr;
    return outcome;
}

}  // namespace audiscrub
