/*
 * Labels an audio file by kind, size and distance from its frame levels and spectrum.
 * classify_file reads blocks into an Analysis, whose add_interleaved cuts the stream into mono
 * frames and keeps an unfinished one in pending_ for the next call. run_frames spreads whole
 * frames over threads and merges their sums into the shared totals. finish turns those totals into
 * labels, so it must come after the last block.
 */
#include "core.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "dsp/audio_file.h"
#include "pykit/parallel.h"

namespace categorize {

std::size_t frame_length(double sr) {
    // An exact half goes to the even side, so 2.5 becomes 2. The minimum of 1 keeps later
    // divisions by the length away from zero.
    const double len = std::nearbyint(kFrameSec * sr);  // the default mode ties to even
    return len < 1.0 ? 1 : static_cast<std::size_t>(len);
}

namespace {
// Sums are grouped by chunk, not by thread, so the results do not vary with the thread count.
// Another value here can change the last bits of the totals.
constexpr std::size_t kChunkFrames = 16;   // frames per unit of parallel work
}  // namespace

// The initialisers build on one another: bins_ needs len_, and the vectors need both. C++
// initialises members in declaration order, so the class has to declare them in this order.
Analysis::Analysis(double sr, std::size_t threads)
    : sr_(sr), threads_(threads == 0 ? 1 : threads), len_(frame_length(sr)), bins_(len_ / 2 + 1), window_(len_),
      freqs_(bins_), bin_power_(bins_, 0.0) {
    // numpy.hanning: 0.5 + 0.5 cos(pi n / (M - 1)) over n = 1 - M, 3 - M, ..., M - 1.
    if (len_ == 1) {
        // With one sample the divisor M - 1 would be zero.
        window_[0] = 1.0;
    } else {
        const double m1 = static_cast<double>(len_ - 1);
        for (std::size_t i = 0; i < len_; ++i) {
            // The arithmetic is signed because the first half of n is negative. Length 5 gives n =
            // -4, -2, 0, 2, 4 and weights 0, 0.5, 1, 0.5, 0.
            const double n = static_cast<double>(2 * static_cast<std::ptrdiff_t>(i) + 1 -
                                                 static_cast<std::ptrdiff_t>(len_));
            window_[i] = 0.5 + 0.5 * std::cos(std::numbers::pi * n / m1);
        }
    }
    for (std::size_t k = 0; k < bins_; ++k) freqs_[k] = static_cast<double>(k) * sr_ / static_cast<double>(len_);
}

namespace {

// The mono value of one instant: its channels on the full scale, then their mean.
template <typename T>
inline double mono_at(const T* instant, std::size_t channels, double scale) {
    if (channels == 1) return static_cast<double>(instant[0]) * scale;
    double sum = 0.0;
    for (std::size_t ch = 0; ch < channels; ++ch) sum += static_cast<double>(instant[ch]) * scale;
    return sum / static_cast<double>(channels);
}

}  // namespace

// Here frames counts instants, each with one value per channel, not analysis frames. With a length
// of 100, 30 samples pending and 250 arriving, 70 complete the pending frame, 100 run in place and
// 80 wait.
template <typename T>
void Analysis::add_interleaved(const T* data, std::size_t frames, std::size_t channels, double scale) {
    total_samples_ += frames;
    if (!pending_.empty()) {
        const std::size_t take = std::min(frames, len_ - pending_.size());
        for (std::size_t j = 0; j < take; ++j) pending_.push_back(mono_at(data + j * channels, channels, scale));
        data += take * channels;
        frames -= take;
        if (pending_.size() < len_) return;
        // Pending samples are already mono and scaled, hence one channel and a scale of 1.0.
        run_frames(pending_.data(), 1, 1, 1.0);
        pending_.clear();
    }
    const std::size_t whole = frames / len_;
    if (whole > 0) run_frames(data, whole, channels, scale);
    // Samples after the last whole frame count only in the peak, until a frame completes.
    for (std::size_t j = whole * len_; j < frames; ++j) {
        const double x = mono_at(data + j * channels, channels, scale);
        tail_peak_ = std::max(tail_peak_, std::fabs(x));
        pending_.push_back(x);
    }
}

// Writes only to the caller's levels, Partial and buffers, which is what lets chunks run at the
// same time. Peak and RMS use the plain samples; the window applies only to the spectrum.
template <typename T>
void Analysis::frames_into(const T* first, std::size_t count, std::size_t channels, double scale, double* levels,
                           Partial& out, vfft::Buffer<double>& work, vfft::Buffer<double>& spectrum) const {
    out.bin_power.assign(bins_, 0.0);
    for (std::size_t f = 0; f < count; ++f) {
        const T* frame = first + f * len_ * channels;
        double* x = work.data();
        double squares = 0.0;
        for (std::size_t i = 0; i < len_; ++i) {
            const double v = mono_at(frame + i * channels, channels, scale);
            out.peak = std::max(out.peak, std::fabs(v));
            squares += v * v;
            x[i] = v * window_[i];
        }
        const double rms = std::sqrt(squares / static_cast<double>(len_));
        // The floor keeps a silent frame's level finite. The argument order matters: std::max
        // returns its first argument when a comparison with NaN fails, so a NaN level survives for
        // finish to see.
        levels[f] = 20.0 * std::log10(std::max(rms, kRmsFloor));

        vfft::rfft(x, spectrum.complex_data(), len_);
        const std::complex<double>* s = spectrum.complex_data();
        double total = 0.0;
        double weighted = 0.0;
        for (std::size_t k = 0; k < bins_; ++k) {
            const double p = s[k].real() * s[k].real() + s[k].imag() * s[k].imag();
            out.bin_power[k] += p;
            total += p;
            weighted += p * freqs_[k];
            if (freqs_[k] > kHfSplitHz) out.hf += p;
        }
        out.total += total;
        // Each frame's centroid counts equally, however loud the frame is; one without power adds
        // 0.
        out.centroid_sum += weighted / (total == 0.0 ? 1.0 : total);
    }
}

template <typename T>
void Analysis::run_frames(const T* first, std::size_t frames, std::size_t channels, double scale) {
    // The levels are resized before any chunk starts, so the pointer stays valid and each chunk
    // fills its own slice.
    const std::size_t first_level = rms_db_.size();
    rms_db_.resize(first_level + frames);
    // Rounds up: 40 frames make chunks of 16, 16 and 8.
    const std::size_t chunks = (frames + kChunkFrames - 1) / kChunkFrames;
    std::vector<Partial> partial(chunks);
    auto body = [&](std::size_t c) {
        vfft::Buffer<double> work(vfft::padded_real_size(len_));
        vfft::Buffer<double> spectrum(vfft::padded_real_size(len_));
        const std::size_t begin = c * kChunkFrames;
        const std::size_t count = std::min(kChunkFrames, frames - begin);
        frames_into(first + begin * len_ * channels, count, channels, scale, rms_db_.data() + first_level + begin,
                    partial[c], work, spectrum);
    };
    if (threads_ > 1 && chunks > 1)
        pykit::run_parallel(chunks, std::min(threads_, chunks), body);
    else
        for (std::size_t c = 0; c < chunks; ++c) body(c);
    // Merged in chunk order on the calling thread, so the shared totals need no lock.
    for (const Partial& p : partial) {
        for (std::size_t k = 0; k < bins_; ++k) bin_power_[k] += p.bin_power[k];
        total_power_ += p.total;
        centroid_sum_ += p.centroid_sum;
        hf_power_ += p.hf;
        peak_ = std::max(peak_, p.peak);
    }
}

// The template body lives in this file, so other files can link only against the sample types
// instantiated here.
template void Analysis::add_interleaved<double>(const double*, std::size_t, std::size_t, double);
template void Analysis::add_interleaved<std::int16_t>(const std::int16_t*, std::size_t, std::size_t, double);

Labels Analysis::finish() {
    Labels out;
    const std::size_t n_frames = rms_db_.size();
    // Empty or silent input, and input shorter than one frame, keeps the default labels.
    if (total_samples_ == 0 || !(std::max(peak_, tail_peak_) > kSilencePeakAmplitude) || n_frames == 0) return out;
    const double frames = static_cast<double>(n_frames);
    const double duration_sec = static_cast<double>(total_samples_) / sr_;

    if (total_power_ > 0) {
        // bins_ stands for "no bin found yet" and stays if every bin lies below kWhistleMinHz. On
        // a tie the lower bin wins.
        std::size_t peak_idx = bins_;
        for (std::size_t k = 0; k < bins_; ++k) {
            if (freqs_[k] < kWhistleMinHz) continue;
            if (peak_idx == bins_ || bin_power_[k] / frames > bin_power_[peak_idx] / frames) peak_idx = k;
        }
        if (peak_idx < bins_) {
            // The share is taken of the whole spectrum, including bins too low to be the peak.
            double near = 0.0;
            double all = 0.0;
            for (std::size_t k = 0; k < bins_; ++k) {
                const double avg = bin_power_[k] / frames;
                all += avg;
                if (std::fabs(freqs_[k] - freqs_[peak_idx]) <= kWhistlePeakBandHz) near += avg;
            }
            if (near / all > kWhistlePeakEnergyRatio) out.kind = "whistle";
        }
        // A whistle takes precedence over a roar. The duration counts every sample, also those of
        // an unfinished last frame.
        if (std::string_view(out.kind) != "whistle" && centroid_sum_ / frames < kRoarMaxCentroidHz &&
            duration_sec >= kRoarMinDurationSec)
            out.kind = "roar";
    }

    // 25th percentile of the frame levels, interpolated linearly. A NaN level (a frame with
    // a NaN sample) makes it NaN, as numpy's percentile does; the others have an order.
    std::vector<double> levels = rms_db_;
    double level = std::numeric_limits<double>::quiet_NaN();
    if (std::none_of(levels.begin(), levels.end(), [](double v) { return std::isnan(v); })) {
        std::sort(levels.begin(), levels.end());
        // Six levels give p = 1.25, a quarter of the way from levels[1] to levels[2]. A single
        // level gives p = 0 and is returned itself.
        const double p = 0.25 * (frames - 1.0);
        const std::size_t lo = static_cast<std::size_t>(std::floor(p));
        const std::size_t hi = static_cast<std::size_t>(std::ceil(p));
        level = levels[lo] + (p - std::floor(p)) * (levels[hi] - levels[lo]);
    }
    // A NaN level fails the comparison and reads "club".
    out.size = level > kFestivalRmsDbfs ? "festival" : "club";

    const double h_ratio = total_power_ > 0 ? hf_power_ / total_power_ : 0.0;
    out.distance = h_ratio > kNearHfRatio ? "near" : "far";
    return out;
}

namespace {

// A short read marks the end, but its samples are added first. When the length is an exact
// multiple of the block, one more read returns 0 and adds nothing.
template <typename T, typename Read>
void stream_file(Analysis& analysis, std::size_t block_frames, std::size_t channels, double scale, Read read) {
    std::vector<T> block(block_frames * channels);
    for (;;) {
        const std::size_t got = read(block.data(), block_frames);
        analysis.add_interleaved(block.data(), got, channels, scale);
        if (got < block_frames) break;
    }
}

}  // namespace

Labels classify_file(const std::string& path, const std::string& display_name, std::size_t threads) {
    dsp::AudioReader reader = dsp::AudioReader::open_file(path, display_name);
    const dsp::AudioHeader header = reader.header();
    if (header.channels <= 0 || header.sample_rate <= 0)
        throw dsp::AudioFileError("Error opening " + display_name + ": invalid sample rate or channel count");
    Analysis analysis(header.sample_rate, threads);
    // Blocks of whole frames, analysed in place; 16-bit PCM is read as stored and scaled by
    // 1/32768 as it is used, which gives the same doubles as libsndfile's conversion.
    const std::size_t block_frames = 64 * frame_length(header.sample_rate);
    const auto channels = static_cast<std::size_t>(header.channels);
    if (header.pcm_16)
        stream_file<std::int16_t>(analysis, block_frames, channels, 1.0 / 32768.0,
                                  [&](std::int16_t* out, std::size_t n) { return reader.read_short(out, n); });
    else
        stream_file<double>(analysis, block_frames, channels, 1.0,
                            [&](double* out, std::size_t n) { return reader.read_double(out, n); });
    return analysis.finish();
}

}  // namespace categorize
