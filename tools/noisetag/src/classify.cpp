// The stand-in sound classifier: per-window features from 2048-sample Hann frames (hop
// 1024), each label's confidence the logistic of a weighted sum of them.
#include <algorithm>
#include <cmath>
#include <complex>

#include "noisetag.h"
#include "vfft/fft.h"

namespace noisetag {

namespace {

constexpr std::size_t kFrame = 2048;
constexpr std::size_t kHop = 1024;
constexpr double kBinHz = static_cast<double>(kRate) / kFrame;
// Serves twice: quieter frames give no spectral features, and a quieter whole window scores 0 for
// each label.
constexpr double kSilentDb = -60.0;

// The added 1e-12 keeps silence finite: a power of 0 gives -120 dB, a power of 1 about 0 dB.
double db(double power) { return 10.0 * std::log10(power + 1e-12); }

std::size_t bin_of(double hz) { return static_cast<std::size_t>(std::lround(hz / kBinHz)); }

double logistic(double z) { return 1.0 / (1.0 + std::exp(-z)); }

}  // namespace

// Turns one window of n samples into its features. Modulation and onsets use the levels of all
// frames; the spectral features are averages over the active frames only. An empty window returns
// the defaults. The work buffers are kept per thread and refilled for each frame.
Features window_features(const float* x, std::size_t n) {
    Features f;
    if (n == 0) return f;
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) total += static_cast<double>(x[i]) * x[i];
    f.level_db = db(total / static_cast<double>(n));

    static thread_local vfft::Buffer<float> buf(vfft::padded_real_size(kFrame));
    static thread_local vfft::Buffer<float> acf(vfft::padded_real_size(kFrame));
    static const std::vector<float> hann = [] {
        std::vector<float> w(kFrame);
        for (std::size_t i = 0; i < kFrame; ++i)
            w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / kFrame));
        return w;
    }();
    const std::size_t nbins = kFrame / 2;
    // The flatness band reaches 8000 Hz and power holds bins up to half of kRate, so kRate must
    // stay at about 16000 or more.
    const std::size_t lo_flat = bin_of(100), hi_flat = bin_of(8000);
    const std::size_t hi_start = bin_of(4000);
    const std::size_t lo_peak = bin_of(500), hi_peak = bin_of(5000);
    // A pitch of f Hz repeats every kRate / f samples, so these lags cover 500 Hz down to 80 Hz.
    const std::size_t lag_lo = kRate / 500, lag_hi = kRate / 80;

    std::vector<double> levels;
    std::vector<std::size_t> peaks;
    double flat_sum = 0, high_sum = 0, centroid_sum = 0, peak_sum = 0, voiced = 0;
    // A short window is one zero-padded frame; the test also keeps the unsigned subtraction from
    // wrapping. For n = 5000, 2952 / 1024 gives 2, plus 1 is 3 frames, ending at sample 4096; the
    // rest reaches no frame.
    const std::size_t frames = n < kFrame ? 1 : (n - kFrame) / kHop + 1;
    std::vector<double> power(nbins + 1);
    for (std::size_t fr = 0; fr < frames; ++fr) {
        const std::size_t s = fr * kHop;
        const std::size_t len = std::min(kFrame, n - s);
        double e = 0;
        for (std::size_t i = 0; i < kFrame; ++i) {
            const float v = i < len ? x[s + i] : 0.0f;
            e += static_cast<double>(v) * v;
            buf.data()[i] = v * hann[i];
        }
        // The energy is taken before the Hann weighting and divided by the real sample count, so
        // neither the weighting nor the padding lowers the level.
        const double level = db(e / static_cast<double>(len));
        levels.push_back(level);
        // The level is already stored, so a quiet frame still counts for modulation and onsets.
        if (level < kSilentDb) continue;
        vfft::rfft_inplace(buf.data(), kFrame);
        const std::complex<float>* spec = buf.complex_data();
        double energy = 0, weighted = 0, high = 0;
        for (std::size_t k = 1; k <= nbins; ++k) {
            power[k] = std::norm(std::complex<double>(spec[k]));
            energy += power[k];
            weighted += power[k] * static_cast<double>(k) * kBinHz;
            if (k >= hi_start) high += power[k];
        }
        if (energy <= 0) continue;
        double log_sum = 0, lin_sum = 0;
        for (std::size_t k = lo_flat; k <= hi_flat; ++k) {
            log_sum += std::log(power[k] + 1e-20);
            lin_sum += power[k] + 1e-20;
        }
        const double count = static_cast<double>(hi_flat - lo_flat + 1);
        // Geometric over arithmetic mean: equal powers give 1, a lone tone comes near 0. Powers 1
        // and 4 give 2 / 2.5 = 0.8.
        flat_sum += std::exp(log_sum / count) / (lin_sum / count);
        high_sum += high / energy;
        centroid_sum += weighted / energy;
        std::size_t best = lo_peak;
        for (std::size_t k = lo_peak; k <= hi_peak; ++k)
            if (power[k] > power[best]) best = k;
        peak_sum += power[best] / energy;
        // Reached once per frame that passed both tests above, so peaks.size() is the divisor of
        // the averages below.
        peaks.push_back(best);
        // Autocorrelation of the windowed frame from its power spectrum.
        for (std::size_t k = 0; k <= nbins; ++k)
            acf.complex_data()[k] = std::complex<float>(k == 0 ? 0.0f : static_cast<float>(power[k]), 0.0f);
        vfft::irfft_inplace(acf.data(), kFrame);
        const double r0 = acf.data()[0];
        double best_r = 0;
        for (std::size_t lag = lag_lo; lag <= lag_hi; ++lag) best_r = std::max(best_r, static_cast<double>(acf.data()[lag]));
        if (r0 > 0 && best_r / r0 > 0.4) voiced += 1;
    }
    const double active = static_cast<double>(peaks.size());
    if (active > 0) {
        f.flatness = flat_sum / active;
        f.high_share = high_sum / active;
        f.centroid_hz = centroid_sum / active;
        f.peak_share = peak_sum / active;
        f.voiced = voiced / active;
        std::vector<std::size_t> sorted = peaks;
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        // For an even count this is the upper middle. Peaks 40, 41, 42, 90 give 42; three lie
        // within 2 bins of it, so steadiness is 0.75.
        const std::size_t median = sorted[sorted.size() / 2];
        double steady = 0;
        for (std::size_t p : peaks)
            if ((p > median ? p - median : median - p) <= 2) steady += 1;
        f.steadiness = steady / active;
    }
    // Keeps digital silence at -120 dB from swamping the deviation. A window at -20 dB gets a
    // floor of -70, one at -40 gets -80, the lowest possible.
    const double floor_db = std::max(-80.0, f.level_db - 50.0);
    double mean = 0;
    for (double& l : levels) {
        l = std::max(l, floor_db);
        mean += l;
    }
    mean /= static_cast<double>(levels.size());
    double var = 0, onsets = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        var += (levels[i] - mean) * (levels[i] - mean);
        // An onset is a rise of more than 6 dB, about four times the power, from one frame to the
        // next.
        if (i > 0 && levels[i] - levels[i - 1] > 6.0) onsets += 1;
    }
    f.modulation_db = std::sqrt(var / static_cast<double>(levels.size()));
    f.onset_rate = onsets / (static_cast<double>(n) / kRate);
    return f;
}

// Gives one pair per entry of supported, in that order, repeats included. Labels are scored
// independently, so the confidences need not add up to 1, and a label without a formula gets 0.
std::vector<std::pair<std::string, double>> classify(const Features& f, const std::vector<std::string>& supported) {
    // One table of weights: z = bias + sum of weight * (feature - centre) terms.
    const double flat = f.flatness, high = f.high_share, peak = f.peak_share, steady = f.steadiness;
    const double mod = f.modulation_db, voiced = f.voiced, onset = f.onset_rate;
    auto score = [&](const std::string& label) -> double {
        if (f.level_db < kSilentDb) return 0.0;
        double z = 0;
        // A term is 0 when its feature sits at its centre. For hiss, flatness 0.5, high share 0.5
        // and modulation 2 give 2.1 + 0.8 - 0 = 2.9, a confidence of about 0.95.
        if (label == "speech")
            z = 0.6 * (mod - 5) + 3 * (voiced - 0.3) - 8 * (flat - 0.2) - 4 * (steady - 0.5);
        else if (label == "hiss")
            z = 14 * (flat - 0.35) + 4 * (high - 0.3) - 0.5 * (mod - 2);
        else if (label == "whistling")
            z = 20 * (peak - 0.15) + 4 * (steady - 0.6) - 0.4 * (mod - 3);
        else if (label == "music")
            z = 3 * (voiced - 0.5) + 3 * (steady - 0.3) - 6 * (flat - 0.15) - 0.3 * std::fabs(mod - 4) - 2;
        else if (label == "applause")
            z = 8 * (flat - 0.3) + 0.4 * (onset - 5) - 1;
        else if (label == "clapping")
            z = 0.5 * (onset - 3) + 4 * (flat - 0.3) + 0.2 * (mod - 6) - 1;
        else if (label == "crowd")
            z = 6 * (flat - 0.25) + 0.2 * (mod - 4) - 2 * (high - 0.4);
        else if (label == "cheering")
            z = 4 * (flat - 0.25) + 2 * (voiced - 0.3) + 0.15 * (mod - 6) - 1.5;
        else
            return 0.0;
        return logistic(z);
    };
    std::vector<std::pair<std::string, double>> out;
    for (const auto& label : supported) out.emplace_back(label, score(label));
    return out;
}

}  // namespace noisetag
