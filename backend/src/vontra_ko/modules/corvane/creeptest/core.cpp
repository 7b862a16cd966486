/*
 * Finds how far one signal lags another by correlating them through an FFT that keeps phase and
 * evens out magnitude. delay centres both stretches in per-thread buffers, transforms them,
 * whitens their cross-spectrum, transforms back, picks the strongest lag and tests it before
 * adding a fraction of a sample. measure runs delay once or twice for each window and spreads the
 * windows over threads, with the process-wide counter busy limiting how many helpers a call adds.
 * Results are stored by window index, so their order does not depend on the threads.
 */
#include "core.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <limits>
#include <thread>

#include "pykit/parallel.h"
#include "vfft/fft.h"

namespace creeptest {
namespace {

// Largest scratch kept per thread between calls (per buffer); larger ones are freed after use.
constexpr std::size_t kKeptScratch = std::size_t{64} << 20;  // bytes

struct Scratch {
    vfft::Buffer<double> a, b;
    std::vector<double> squares;
};

// One instance per thread, so windows measured in parallel never share a buffer.
Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

void trim(Scratch& s) {
    if (s.a.size() * sizeof(double) > kKeptScratch) s.a.release();
    if (s.b.size() * sizeof(double) > kKeptScratch) s.b.release();
}

// |v| as hypot gives it; the plain square root where the squares can neither overflow nor
// lose precision to underflow (hypot itself is several times slower).
double magnitude_of(std::complex<double> v) {
    // For v = (3, 4), sq is 25 and the result 5; for (1e-200, 0), sq underflows to 0 and the range
    // test sends it to hypot.
    const double sq = v.real() * v.real() + v.imag() * v.imag();
    if (sq > 1e-290 && sq < 1e290) return std::sqrt(sq);
    return std::hypot(v.real(), v.imag());
}

bool constant(std::span<const double> x) {
    const double first = x[0];
    return std::all_of(x.begin(), x.end(), [first](double v) { return v == first; });
}

// Writes x - m into dst[0, n) and zeros up to `size`; reports whether any centred sample
// is non-zero.
bool centre_into(std::span<const double> x, double m, double* dst, std::size_t size) {
    bool any = false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        dst[i] = x[i] - m;
        any |= dst[i] != 0.0;
    }
    std::fill(dst + x.size(), dst + size, 0.0);
    return any;
}

// Sum of (a[i] - ma) * (b[i] - mb): a dot product of two centred stretches.
double centred_dot(const double* a, double ma, const double* b, double mb, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += (a[i] - ma) * (b[i] - mb);
    return s;
}

}  // namespace

std::optional<double> delay(std::span<const double> ref, std::span<const double> other, double max_lag,
                            const Thresholds& thresholds, MeanFn mean) {
    // Constant input is turned away before centring because a computed mean can differ from the
    // constant in its last bit, which would leave a non-zero residue for whitening to blow up.
    if (ref.empty() || other.empty() || constant(ref) || constant(other)) return std::nullopt;
    const std::size_t nr = ref.size(), no = other.size();
    // At least nr + no - 1 points keep the circular correlation from wrapping, so positive and
    // negative lags never land on the same index.
    const std::size_t size = vfft::next_fast_len(nr + no - 1, false);
    Scratch& s = scratch();
    const std::size_t padded = vfft::padded_real_size(size);
    if (s.a.size() < padded) s.a.resize(padded);
    if (s.b.size() < padded) s.b.resize(padded);
    double* r = s.b.data();
    double* o = s.a.data();
    const double mean_ref = mean(ref), mean_other = mean(other);
    if (!centre_into(ref, mean_ref, r, size) || !centre_into(other, mean_other, o, size)) {
        trim(s);
        return std::nullopt;
    }
    // The minimum is taken in doubles before the cast, so a max_lag of 1e300 with stretches of
    // 1000 and 600 samples becomes 599 instead of overflowing the integer.
    const auto lim = static_cast<std::int64_t>(
        std::min({max_lag, static_cast<double>(nr - 1), static_cast<double>(no - 1)}));

    vfft::rfft_inplace(o, size);
    vfft::rfft_inplace(r, size);
    const std::size_t bins = size / 2 + 1;
    std::complex<double>* spectrum = s.a.complex_data();
    const std::complex<double>* rs = s.b.complex_data();
    double* magnitude = s.b.data();  // written at index k after bin k (at 2k) was read
    double largest = 0.0;
    for (std::size_t k = 0; k < bins; ++k) {
        // other * conj(ref), written out (std::complex's operator* checks for NaN).
        const double re = spectrum[k].real() * rs[k].real() + spectrum[k].imag() * rs[k].imag();
        const double im = spectrum[k].imag() * rs[k].real() - spectrum[k].real() * rs[k].imag();
        const std::complex<double> v(re, im);
        const double m = magnitude_of(v);
        spectrum[k] = v;
        magnitude[k] = m;
        largest = std::max(largest, m);
    }
    // Bins weaker than 1e-12 of the strongest are divided by this floor, so they shrink instead of
    // being lifted to unit magnitude; the second bound keeps the divisor above zero when largest
    // is 0.
    const double floor = std::max(1e-12 * largest, std::numeric_limits<double>::min());
    for (std::size_t k = 0; k < bins; ++k) {
        const double d = std::max(magnitude[k], floor);
        spectrum[k] = std::complex<double>(spectrum[k].real() / d, spectrum[k].imag() / d);
    }
    vfft::irfft_inplace(o, size);
    const double* corr = o;
    const auto at = [&](std::int64_t lag) {
        // Negative lags sit at the end of the circular result: with size 1024, lag -3 is read from
        // index 1021.
        return corr[lag >= 0 ? static_cast<std::size_t>(lag) : size - static_cast<std::size_t>(-lag)];
    };

    // Largest magnitude over the searched lags; the first (most negative lag) wins ties.
    std::int64_t peak_lag = -lim;
    double peak = std::abs(at(-lim));
    for (std::int64_t lag = -lim + 1; lag <= lim; ++lag) {
        const double p = std::abs(at(lag));
        if (p > peak) {
            peak = p;
            peak_lag = lag;
        }
    }

    bool accepted = true;
    if (lim >= 8) {
        // The guard is a quarter of lim held within 2 to 32: lim 8 gives 2, lim 50 gives 12 and
        // lim 400 gives 32. The rms leaves out only the lags within 2 of the peak, so a wider
        // skirt counts towards the rms but not as a sidelobe.
        const std::int64_t guard = std::min<std::int64_t>(std::max<std::int64_t>(lim / 4, 2), 32);
        s.squares.clear();
        double sidelobe = -1.0;
        for (std::int64_t lag = -lim; lag <= lim; ++lag) {
            const std::int64_t distance = lag > peak_lag ? lag - peak_lag : peak_lag - lag;
            const double p = std::abs(at(lag));
            if (distance > 2) s.squares.push_back(p * p);
            if (distance > guard) sidelobe = std::max(sidelobe, p);
        }
        const double rms = s.squares.empty() ? 0.0 : std::sqrt(mean(s.squares));
        if (peak < thresholds.min_peak_to_rms * rms) accepted = false;
        if (sidelobe >= 0.0 && peak < thresholds.min_peak_to_sidelobe * sidelobe) accepted = false;
    } else {
        // The overlap of the centred stretches when `other` is moved back by the peak's lag.
        const auto nr64 = static_cast<std::int64_t>(nr), no64 = static_cast<std::int64_t>(no);
        // With 10 samples each and peak_lag 3, ref[0, 7) meets other[3, 10); with -3, ref[3, 10)
        // meets other[0, 7).
        const std::int64_t a0 = std::max<std::int64_t>(-peak_lag, 0);
        const std::int64_t a1 = std::min(no64 - peak_lag, nr64);
        const std::int64_t b0 = std::max<std::int64_t>(peak_lag, 0);
        const std::size_t count = a1 > a0 ? static_cast<std::size_t>(a1 - a0) : 0;
        const double* a = ref.data() + a0;
        const double* b = other.data() + b0;
        const double normalization = std::sqrt(centred_dot(a, mean_ref, a, mean_ref, count)) *
                                     std::sqrt(centred_dot(b, mean_other, b, mean_other, count));
        // With few lags searched there is little background to hold the peak against, so the
        // overlap itself must correlate by at least 0.25 in magnitude.
        if (normalization == 0.0 ||
            std::abs(centred_dot(a, mean_ref, b, mean_other, count)) < 0.25 * normalization)
            accepted = false;
    }

    double lag = static_cast<double>(peak_lag);
    if (accepted && peak_lag > -lim && peak_lag < lim) {
        const double c = at(peak_lag);
        const double sign = c > 0 ? 1.0 : (c < 0 ? -1.0 : 0.0);
        // Multiplying by the sign turns an inverted peak upright. With left 0.2, center 1 and
        // right 0.6 the shift is 0.4 / 2.8, about 0.14 of a sample towards the larger neighbour.
        const double left = sign * at(peak_lag - 1), center = sign * c, right = sign * at(peak_lag + 1);
        const double denominator = left + 2 * center + right;
        if (denominator != 0.0) lag += std::clamp((right - left) / denominator, -0.5, 0.5);
    }
    trim(s);
    if (!accepted) return std::nullopt;
    return lag;
}

std::size_t window_count(std::size_t n, double window, double hop) {
    // Both early returns come before the casts, so a huge window or hop is never converted to an
    // integer. For n = 10000, window 1000 and hop 4000 the result is 9000 / 4000 + 1 = 3.
    if (static_cast<double>(n) < window) return 0;
    const auto span = static_cast<double>(n) - window;  // exact: both below 2^53 here
    if (hop > span) return 1;
    const auto w = static_cast<std::size_t>(window), h = static_cast<std::size_t>(hop);
    return (n - w) / h + 1;
}

namespace {

// Threads measuring windows at this moment, over every call in the process. A call adds
// helper threads only while this stays below the machine's thread count, so concurrent
// callers share the cores instead of multiplying threads (and per-thread scratch).
std::atomic<std::size_t> busy{0};

std::size_t reserve_helpers(std::size_t wanted) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    std::size_t now = busy.load();
    for (;;) {
        const std::size_t free = now < cores ? cores - now : 0;
        const std::size_t take = std::min(wanted, free);
        // A failed exchange reloads now, so the share is worked out afresh. With 8 cores, 3 busy
        // and 10 wanted, 5 are taken; with none free the answer is 0 and the caller works alone.
        if (busy.compare_exchange_weak(now, now + take)) return take;
    }
}

}  // namespace

Measurement measure(std::span<const double> ref, std::span<const double> other, const Layout& layout,
                    bool refine_core, const Thresholds& thresholds, MeanFn mean) {
    const std::size_t n = std::min(ref.size(), other.size());
    Measurement out;
    out.attempted = window_count(n, layout.window, layout.hop);
    if (out.attempted == 0) return out;
    const auto window = static_cast<std::size_t>(layout.window);
    // Only the first start is laid out when the hop is beyond every length.
    const std::size_t hop = out.attempted > 1 ? static_cast<std::size_t>(layout.hop) : 1;
    // The core never exceeds the window, so around the centre it stays inside the window of ref;
    // only its place in other, moved by the coarse lag, needs a bounds check.
    const double core_d = std::min(std::max(layout.core, 32.0), layout.window);
    const auto core = static_cast<std::int64_t>(core_d);
    const double fine_lag = std::min(layout.max_lag, 32.0);

    const auto one = [&](std::size_t i) -> std::optional<Entry> {
        const std::size_t start = i * hop;
        const auto coarse =
            delay(ref.subspan(start, window), other.subspan(start, window), layout.max_lag, thresholds, mean);
        if (!coarse) return std::nullopt;
        const auto center = static_cast<std::int64_t>(start + window / 2);
        if (!refine_core) return Entry{center, *coarse};
        const auto integer_lag = static_cast<std::int64_t>(std::nearbyint(*coarse));
        const std::int64_t ref_start = center - core / 2;
        const std::int64_t other_start = ref_start + integer_lag;
        if (other_start < 0 || other_start + core > static_cast<std::int64_t>(other.size()))
            return std::nullopt;
        const auto fine =
            delay(ref.subspan(static_cast<std::size_t>(ref_start), static_cast<std::size_t>(core)),
                  other.subspan(static_cast<std::size_t>(other_start), static_cast<std::size_t>(core)),
                  fine_lag, thresholds, mean);
        if (!fine) return std::nullopt;
        // A coarse lag of 107.3 moves the core by 107, and a fine lag of 0.28 gives 107.28. The
        // sum can pass max_lag even though the coarse lag did not, hence the test below.
        const double total = static_cast<double>(integer_lag) + *fine;
        if (std::abs(total) > layout.max_lag) return std::nullopt;
        return Entry{center, total};
    };

    std::vector<std::optional<Entry>> found(out.attempted);
    // The calling thread counts itself first, so reserve_helpers sees its core as taken. The
    // normal and the throwing path both give back helpers + 1, or later calls would find fewer
    // free cores.
    ++busy;
    const std::size_t helpers = reserve_helpers(out.attempted - 1);
    try {
        pykit::run_parallel(out.attempted, helpers + 1, [&](std::size_t i) { found[i] = one(i); });
    } catch (...) {
        busy -= helpers + 1;
        throw;
    }
    busy -= helpers + 1;
    for (const auto& e : found)
        if (e) out.entries.push_back(*e);
    return out;
}

}  // namespace creeptest
