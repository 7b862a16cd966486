#include "core.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <map>
#include <numbers>
#include <thread>
#include <type_traits>

#include "pykit/parallel.h"
#include "vfft/fft.h"

namespace light {

namespace {

constexpr std::int64_t kFluxDelay = 9;  // lag 1 plus the centring offset 2048 / (2 * 128)
constexpr std::int64_t kBlockFrames = 512;
constexpr double kTopDb = 80.0;

// The periodic Hann window, built as scipy builds it: 0.5 + 0.5 cos(x) over
// x = linspace(-pi, pi, 2049)[:2048].
const std::vector<double>& hann() {
    static const std::vector<double> w = [] {
        std::vector<double> out(kFftSize);
        const double step = (2.0 * std::numbers::pi) / static_cast<double>(kFftSize);
        for (std::size_t n = 0; n < kFftSize; ++n) {
            const double x = static_cast<double>(n) * step + (-std::numbers::pi);
            out[n] = 0.5 + 0.5 * std::cos(x);
        }
        return out;
    }();
    return w;
}

// Slaney mel scale with its linear part below 1 kHz.
constexpr double kMelSpacing = 200.0 / 3;
double hz_to_mel(double f) {
    double mel = (f - 0.0) / kMelSpacing;
    if (f >= 1000.0) mel = (1000.0 - 0.0) / kMelSpacing + std::log(f / 1000.0) / (std::log(6.4) / 27.0);
    return mel;
}
double mel_to_hz(double mel) {
    const double min_log_mel = (1000.0 - 0.0) / kMelSpacing;
    double f = 0.0 + kMelSpacing * mel;
    if (mel >= min_log_mel) f = 1000.0 * std::exp((std::log(6.4) / 27.0) * (mel - min_log_mel));
    return f;
}

// One mel band: float32 weights over the contiguous bins where it is non-zero.
struct Band {
    std::size_t first = 0;
    std::vector<float> weights;
};

// 128 Slaney-normalised triangular bands from 0 Hz to 11025 Hz over the 1025 bins; the
// triangles are stored as float32, then scaled by 2 / (upper edge - lower edge) and
// stored as float32 again.
const std::vector<Band>& mel_bank() {
    static const std::vector<Band> bank = [] {
        const double bin_hz = 1.0 / (static_cast<double>(kFftSize) * (1.0 / static_cast<double>(kRate)));
        const std::size_t edges = kMels + 2;
        const double top = hz_to_mel(static_cast<double>(kRate) / 2.0);
        const double step = top / static_cast<double>(edges - 1);
        std::vector<double> mel_f(edges);
        for (std::size_t i = 0; i < edges; ++i)
            mel_f[i] = mel_to_hz(i + 1 == edges ? top : static_cast<double>(i) * step + 0.0);
        std::vector<Band> out(kMels);
        for (std::size_t m = 0; m < kMels; ++m) {
            const double lower_width = mel_f[m + 1] - mel_f[m];
            const double upper_width = mel_f[m + 2] - mel_f[m + 1];
            const double enorm = 2.0 / (mel_f[m + 2] - mel_f[m]);
            std::vector<float> row(kBins);
            std::size_t first = kBins, last = 0;
            for (std::size_t k = 0; k < kBins; ++k) {
                const double fk = static_cast<double>(k) * bin_hz;
                const double lower = -(mel_f[m] - fk) / lower_width;
                const double upper = (mel_f[m + 2] - fk) / upper_width;
                const auto tri = static_cast<float>(std::max(0.0, std::min(lower, upper)));
                row[k] = static_cast<float>(static_cast<double>(tri) * enorm);
                if (row[k] != 0.0f) {
                    first = std::min(first, k);
                    last = k;
                }
            }
            if (first <= last) {
                out[m].first = first;
                out[m].weights.assign(row.begin() + static_cast<std::ptrdiff_t>(first),
                                      row.begin() + static_cast<std::ptrdiff_t>(last) + 1);
            }
        }
        return out;
    }();
    return bank;
}

// One centred frame of a segment: the Hann-windowed samples t*128-1024 ... t*128+1023
// (zeros beyond the segment) transformed in double; the power of every bin in T (complex64
// bins for float32 signals).
template <class T>
class FramePower {
public:
    FramePower() : buf_(vfft::padded_real_size(kFftSize)), power_(kBins) {}

    // The power of bins [0, count) of the frame centred on seg[frame * 128].
    const T* operator()(const T* seg, std::int64_t length, std::int64_t frame, std::size_t count = kBins) {
        const auto& w = hann();
        double* b = buf_.data();
        const std::int64_t start = frame * kHop - static_cast<std::int64_t>(kFftSize / 2);
        const std::int64_t lo = std::clamp<std::int64_t>(-start, 0, kFftSize);
        const std::int64_t hi = std::clamp<std::int64_t>(length - start, 0, kFftSize);
        std::fill(b, b + kFftSize, 0.0);
        for (std::int64_t n = lo; n < hi; ++n) b[n] = w[n] * static_cast<double>(seg[start + n]);
        vfft::rfft_inplace<double>(b, kFftSize);
        const std::complex<double>* bins = buf_.complex_data();
        for (std::size_t k = 0; k < count; ++k) {
            if constexpr (std::is_same_v<T, float>) {
                const auto re = static_cast<double>(static_cast<float>(bins[k].real()));
                const auto im = static_cast<double>(static_cast<float>(bins[k].imag()));
                const auto mag = static_cast<float>(std::sqrt(re * re + im * im));
                power_[k] = mag * mag;
            } else {
                const double mag = std::hypot(bins[k].real(), bins[k].imag());
                power_[k] = mag * mag;
            }
        }
        return power_.data();
    }

private:
    vfft::Buffer<double> buf_;
    std::vector<T> power_;
};

// Mel power in decibels of one frame's power spectrum: 10 log10(max(1e-10, M)) in T.
template <class T>
void mel_db(const T* power, T* row) {
    const auto& bank = mel_bank();
    for (std::size_t m = 0; m < kMels; ++m) {
        const Band& band = bank[m];
        // Four running sums in double (the reference's matrix product has no fixed order
        // either); far below float32's resolution.
        const float* w = band.weights.data();
        const T* p = power + band.first;
        const std::size_t n = band.weights.size();
        double acc[4] = {0.0, 0.0, 0.0, 0.0};
        std::size_t k = 0;
        for (; k + 4 <= n; k += 4)
            for (std::size_t j = 0; j < 4; ++j) acc[j] += static_cast<double>(w[k + j]) * static_cast<double>(p[k + j]);
        for (; k < n; ++k) acc[0] += static_cast<double>(w[k]) * static_cast<double>(p[k]);
        const T mel = static_cast<T>((acc[0] + acc[1]) + (acc[2] + acc[3]));
        row[m] = static_cast<T>(10.0) * std::log10(std::max(static_cast<T>(1e-10), mel));
    }
}

// The sub-bass (bins 4-9) and low (bins 0-13) power of one frame, summed in T bin by bin.
template <class T>
void band_sums(const T* p, double& sub, double& low) {
    T s = p[4];
    for (std::size_t k = 5; k <= 9; ++k) s += p[k];
    T l = p[0];
    for (std::size_t k = 1; k <= 13; ++k) l += p[k];
    sub = static_cast<double>(s);
    low = static_cast<double>(l);
}

// Runs body(first, end) over [0, frames) in blocks of kBlockFrames frames.
void for_blocks(std::int64_t frames, std::size_t threads,
                const std::function<void(std::int64_t, std::int64_t)>& body) {
    const std::int64_t blocks = (frames + kBlockFrames - 1) / kBlockFrames;
    if (blocks <= 0) return;
    pykit::run_parallel(static_cast<std::size_t>(blocks), std::min<std::size_t>(threads, blocks),
                        [&](std::size_t i) {
                            const auto first = static_cast<std::int64_t>(i) * kBlockFrames;
                            body(first, std::min(first + kBlockFrames, frames));
                        });
}

// The onset strength of one chunk's segment (`frames` frames), written for its core
// frames [lo, hi) to out[0 .. hi - lo); with `sub` and `low`, the band energies of the
// core frames too (a core frame is the same frame as in the whole signal).
template <class T>
void onset_chunk(const T* seg, std::int64_t length, std::int64_t frames, std::int64_t lo, std::int64_t hi,
                 float* out, double* sub, double* low, std::size_t threads) {
    // Decibel rows kept: those the core's flux reads.
    const std::int64_t keep_lo = std::max<std::int64_t>(lo - kFluxDelay, 0);
    const std::int64_t keep_hi = hi;
    std::vector<T> rows(static_cast<std::size_t>(keep_hi - keep_lo) * kMels);
    const std::int64_t blocks = (frames + kBlockFrames - 1) / kBlockFrames;
    std::vector<T> block_max(static_cast<std::size_t>(blocks), -std::numeric_limits<T>::infinity());
    for_blocks(frames, threads, [&](std::int64_t first, std::int64_t end) {
        FramePower<T> power;
        std::vector<T> scratch(kMels);
        T peak = -std::numeric_limits<T>::infinity();
        for (std::int64_t t = first; t < end; ++t) {
            const bool kept = t >= keep_lo && t < keep_hi;
            T* row = kept ? rows.data() + static_cast<std::size_t>(t - keep_lo) * kMels : scratch.data();
            const T* p = power(seg, length, t);
            mel_db(p, row);
            if (sub && t >= lo && t < hi) band_sums(p, sub[t - lo], low[t - lo]);
            for (std::size_t m = 0; m < kMels; ++m) peak = std::max(peak, row[m]);
        }
        block_max[static_cast<std::size_t>(first / kBlockFrames)] = peak;
    });
    const T top = *std::max_element(block_max.begin(), block_max.end());
    // The floor is the chunk's peak less 80 dB, rounded to T.
    const auto floor = static_cast<T>(static_cast<double>(top) - kTopDb);
    for (std::int64_t i = lo; i < hi; ++i) {
        float& dst = out[i - lo];
        if (i < kFluxDelay) {
            dst = 0.0f;
            continue;
        }
        const T* cur = rows.data() + static_cast<std::size_t>(i - 8 - keep_lo) * kMels;
        const T* prev = cur - kMels;
        T acc = 0;
        for (std::size_t m = 0; m < kMels; ++m) {
            const T rise = std::max(cur[m], floor) - std::max(prev[m], floor);
            acc += std::max(static_cast<T>(0), rise);
        }
        dst = static_cast<float>(acc / static_cast<T>(kMels));
    }
}

}  // namespace

std::int64_t frame_count(std::size_t samples) {
    return static_cast<std::int64_t>(samples) / kHop + 1;
}

Chunk chunk_at(std::int64_t s, std::int64_t n_frames) {
    return {s, std::max<std::int64_t>(s - kOverlapFrames, 0), std::min(s + kChunkFrames + kOverlapFrames, n_frames)};
}

std::vector<Chunk> chunks(std::int64_t n_frames) {
    std::vector<Chunk> out;
    for (std::int64_t s = 0; s < n_frames; s += kChunkFrames) out.push_back(chunk_at(s, n_frames));
    return out;
}

std::size_t worker_threads(std::int64_t frames) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(frames / 4096, 1));
    return std::min({wanted, cores, std::size_t{4}});
}

template <class T>
void onset_envelope(std::span<const T> y, std::span<float> out, std::size_t threads) {
    onset_and_band_energies(y, out, {}, {}, threads);
}

template <class T>
void onset_and_band_energies(std::span<const T> y, std::span<float> out, std::span<double> sub,
                             std::span<double> low, std::size_t threads) {
    const bool bands = !sub.empty();
    const auto length = static_cast<std::int64_t>(y.size());
    const std::int64_t n_frames = frame_count(y.size());
    for (const Chunk& c : chunks(n_frames)) {
        const std::int64_t seg_begin = c.a * kHop;
        const std::int64_t seg_end = std::min(c.b * kHop, length);
        const std::int64_t seg_len = std::max<std::int64_t>(seg_end - seg_begin, 0);
        const std::int64_t frames = seg_len / kHop + 1;
        const std::int64_t lo = c.s - c.a;
        const std::int64_t hi = std::min(c.core_end() - c.a, frames);
        if (hi <= lo) continue;
        onset_chunk(y.data() + std::min(seg_begin, length), seg_len, frames, lo, hi, out.data() + c.s,
                    bands ? sub.data() + c.s : nullptr, bands ? low.data() + c.s : nullptr, threads);
    }
}

template <class T>
void band_energies(std::span<const T> y, std::span<double> sub, std::span<double> low, std::size_t threads) {
    // Core frames of the chunked transform never reach a segment edge except at the
    // recording's own ends, so one pass over the whole signal gives the same frames.
    const auto length = static_cast<std::int64_t>(y.size());
    const std::int64_t frames = frame_count(y.size());
    for_blocks(frames, threads, [&](std::int64_t first, std::int64_t end) {
        FramePower<T> power;
        for (std::int64_t t = first; t < end; ++t) {
            band_sums(power(y.data(), length, t, 14), sub[t], low[t]);
        }
    });
}

void normalise_bands(std::span<const double> sub, std::span<const double> low, std::span<float> flux,
                     std::span<float> low_env, const Percentile95& p95) {
    const double g_sub = p95(sub), g_low = p95(low);
    const auto level = [&p95](double floor, std::span<const double> core) {
        const double own = p95(core);
        return (own > floor ? own : floor) + 1e-12;
    };
    for (const Chunk& c : chunks(static_cast<std::int64_t>(sub.size()))) {
        const auto a = static_cast<std::size_t>(c.s), n = static_cast<std::size_t>(c.core_end() - c.s);
        const auto seg = sub.subspan(a, n);
        const double norm_sub = level(0.1 * g_sub, seg);
        for (std::size_t i = 0; i < n; ++i) {
            const double rise = i == 0 ? 0.0 : std::max(seg[i] - seg[i - 1], 0.0);
            flux[a + i] = static_cast<float>(rise / norm_sub);
        }
        const auto fl = low.subspan(a, n);
        const double norm_low = level(0.1 * g_low, fl);
        for (std::size_t i = 0; i < n; ++i) low_env[a + i] = static_cast<float>(fl[i] / norm_low);
    }
}

namespace {

// Median of the local maxima in K: the middle value, or the two middles' sum halved in K.
template <class K>
K median_of(std::vector<K> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size(), mid = n / 2;
    if (n % 2 == 1) return v[mid];
    return static_cast<K>(v[mid - 1] + v[mid]) / static_cast<K>(2);
}

}  // namespace

template <class K>
std::vector<std::int64_t> track_beats(std::span<const K> x, std::span<const K> fpb, double tightness) {
    const auto n = static_cast<std::int64_t>(x.size());
    const bool per_frame = fpb.size() > 1;
    if (n == 0) return {};
    const auto fpb_at = [&](std::int64_t i) { return fpb[per_frame ? static_cast<std::size_t>(i) : 0]; };

    // Gaussian windows per distinct tempo, and ln d for the distances the search uses.
    std::map<std::int64_t, std::vector<double>> windows;
    const auto window_for = [&windows](K f) -> const std::vector<double>& {
        const auto key = static_cast<std::int64_t>(f);
        auto it = windows.find(key);
        if (it != windows.end()) return it->second;
        std::vector<double> w(static_cast<std::size_t>(2 * key + 1));
        const auto fd = static_cast<double>(f);
        for (std::int64_t j = 0; j <= 2 * key; ++j) {
            const double v = -fd + static_cast<double>(j);
            const double z = (v * 32.0) / fd;
            w[static_cast<std::size_t>(j)] = std::exp(-0.5 * (z * z));
        }
        return windows.emplace(key, std::move(w)).first->second;
    };
    K max_f = 0;
    for (K f : fpb) max_f = std::max(max_f, f);
    const auto log_limit = std::min<std::int64_t>(2 * static_cast<std::int64_t>(max_f) + 1, std::int64_t{1} << 22);
    std::vector<double> log_d(static_cast<std::size_t>(log_limit) + 1);
    for (std::int64_t d = 1; d <= log_limit; ++d) log_d[static_cast<std::size_t>(d)] = std::log(static_cast<double>(d));
    const auto ln = [&](std::int64_t d) {
        return d <= log_limit ? log_d[static_cast<std::size_t>(d)] : std::log(static_cast<double>(d));
    };
    // The tempo's own logarithm is taken in the tempo's precision.
    const auto ln_tempo = [](K f) { return static_cast<double>(std::log(f)); };

    // Local score: the onset curve smoothed by a Gaussian of the local beat period,
    // accumulated in increasing k with every store rounded to K. x[0] never contributes.
    std::vector<K> local(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        const K f = fpb_at(i);
        const auto& w = window_for(f);
        const auto half = static_cast<std::int64_t>(f);
        const auto width = static_cast<std::int64_t>(w.size());
        K acc = 0;
        const std::int64_t k_end = std::min(i + half, width);
        for (std::int64_t k = std::max<std::int64_t>(0, i + half - n + 1); k < k_end; ++k)
            acc = static_cast<K>(static_cast<double>(acc) +
                                 w[static_cast<std::size_t>(k)] * static_cast<double>(x[i + half - k]));
        local[static_cast<std::size_t>(i)] = acc;
    }

    // The dynamic programme: best predecessor between half a period and two periods back.
    std::vector<K> cum(static_cast<std::size_t>(n));
    std::vector<std::int64_t> backlink(static_cast<std::size_t>(n), -1);
    const double thresh = 0.01 * static_cast<double>(*std::max_element(local.begin(), local.end()));
    const auto tight = static_cast<double>(static_cast<K>(static_cast<float>(tightness)));
    bool first_beat = true;
    for (std::int64_t i = 0; i < n; ++i) {
        const K f = fpb_at(i);
        const auto fi = static_cast<std::int64_t>(f);
        const double ln_f = ln_tempo(f);
        const std::int64_t start = i - static_cast<std::int64_t>(std::nearbyint(static_cast<double>(f) / 2.0));
        const std::int64_t stop = i - 2 * fi - 1;
        double best = -std::numeric_limits<double>::infinity();
        std::int64_t where = -1;
        for (std::int64_t loc = start; loc > stop; --loc) {
            if (loc < 0) break;
            const double gap = ln(i - loc) - ln_f;
            const double score = static_cast<double>(cum[static_cast<std::size_t>(loc)]) - tight * (gap * gap);
            if (score > best) {
                best = score;
                where = loc;
            }
        }
        const K here = local[static_cast<std::size_t>(i)];
        cum[static_cast<std::size_t>(i)] = where >= 0 ? static_cast<K>(static_cast<double>(here) + best) : here;
        if (first_beat && static_cast<double>(here) < thresh) {
            backlink[static_cast<std::size_t>(i)] = -1;
        } else {
            backlink[static_cast<std::size_t>(i)] = where;
            first_beat = false;
        }
    }

    // The last beat: the last local maximum of the cumulative score that reaches half the
    // median of all its local maxima (the last frame when there is none).
    std::vector<char> is_peak(static_cast<std::size_t>(n), 0);
    std::vector<K> peaks;
    for (std::int64_t i = 1; i < n; ++i) {
        const K c = cum[static_cast<std::size_t>(i)];
        const K next = i + 1 < n ? cum[static_cast<std::size_t>(i + 1)] : c;
        if (c > cum[static_cast<std::size_t>(i - 1)] && c >= next) {
            is_peak[static_cast<std::size_t>(i)] = 1;
            peaks.push_back(c);
        }
    }
    std::int64_t tail = n - 1;
    if (!peaks.empty()) {
        const K threshold = static_cast<K>(static_cast<K>(0.5) * median_of(std::move(peaks)));
        for (std::int64_t i = n - 1; i >= 0; --i)
            if (is_peak[static_cast<std::size_t>(i)] && cum[static_cast<std::size_t>(i)] >= threshold) {
                tail = i;
                break;
            }
    }
    std::vector<char> beat(static_cast<std::size_t>(n), 0);
    for (std::int64_t b = tail; b >= 0; b = backlink[static_cast<std::size_t>(b)]) beat[static_cast<std::size_t>(b)] = 1;

    // Beats on frames without local score are dropped from both ends (bounded by the ends).
    for (std::int64_t i = 0; i < n && local[static_cast<std::size_t>(i)] <= 0; ++i) beat[static_cast<std::size_t>(i)] = 0;
    for (std::int64_t i = n - 1; i >= 0 && local[static_cast<std::size_t>(i)] <= 0; --i)
        beat[static_cast<std::size_t>(i)] = 0;

    std::vector<std::int64_t> frames;
    for (std::int64_t i = 0; i < n; ++i)
        if (beat[static_cast<std::size_t>(i)]) frames.push_back(i);
    return frames;
}

template void onset_envelope<float>(std::span<const float>, std::span<float>, std::size_t);
template void onset_envelope<double>(std::span<const double>, std::span<float>, std::size_t);
template void onset_and_band_energies<float>(std::span<const float>, std::span<float>, std::span<double>,
                                             std::span<double>, std::size_t);
template void onset_and_band_energies<double>(std::span<const double>, std::span<float>, std::span<double>,
                                              std::span<double>, std::size_t);
template void band_energies<float>(std::span<const float>, std::span<double>, std::span<double>, std::size_t);
template void band_energies<double>(std::span<const double>, std::span<double>, std::span<double>, std::size_t);
template std::vector<std::int64_t> track_beats<float>(std::span<const float>, std::span<const float>, double);
template std::vector<std::int64_t> track_beats<double>(std::span<const double>, std::span<const double>, double);

}  // namespace light
