#include "dsp/loudness.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace dsp {

namespace {

constexpr double kBlockSeconds = 0.4;
constexpr double kOverlap = 0.75;
constexpr double kAbsoluteGate = -70.0;
constexpr double kChannelGain[5] = {1.0, 1.0, 1.0, 1.41, 1.41};

Biquad normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
    return {{b0 / a0, b1 / a0, b2 / a0}, {a0 / a0, a1 / a0, a2 / a0}};
}

// Zero-state transposed direct form II over one channel (stride `step`), in double,
// storing each output back in T.
template <class T>
void biquad_inplace(const Biquad& f, T* x, std::size_t n, std::size_t step) {
    double z0 = 0.0, z1 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double in = x[i * step];
        const double y = z0 + f.b[0] * in;
        z0 = z1 + in * f.b[1] - y * f.a[1];
        z1 = in * f.b[2] - y * f.a[2];
        x[i * step] = static_cast<T>(y);
    }
}

// Mean square of one block of one channel: squares in T (as numpy squares a T array),
// accumulated in double.
template <class T>
double block_power(const T* x, std::size_t lo, std::size_t hi, std::size_t step, double scale) {
    double sum = 0.0;
    for (std::size_t i = lo; i < hi; ++i) {
        const T v = x[i * step];
        sum += static_cast<T>(v * v);
    }
    return scale * sum;
}

}  // namespace

std::array<Biquad, 2> k_weighting(double rate) {
    if (rate == 0) throw std::domain_error("float division by zero");
    const double pi = std::numbers::pi;
    std::array<Biquad, 2> out;
    {
        const double G = 4.0, Q = 1 / std::sqrt(2.0), fc = 1500.0;
        const double A = std::pow(10.0, G / 40.0);
        const double w0 = 2.0 * pi * (fc / rate);
        const double alpha = std::sin(w0) / (2.0 * Q);
        const double c = std::cos(w0), sA = std::sqrt(A);
        out[0] = normalised(A * ((A + 1) + (A - 1) * c + 2 * sA * alpha),   //
                            -2 * A * ((A - 1) + (A + 1) * c),               //
                            A * ((A + 1) + (A - 1) * c - 2 * sA * alpha),   //
                            (A + 1) - (A - 1) * c + 2 * sA * alpha,         //
                            2 * ((A - 1) - (A + 1) * c),                    //
                            (A + 1) - (A - 1) * c - 2 * sA * alpha);
    }
    {
        const double Q = 0.5, fc = 38.0;
        const double w0 = 2.0 * pi * (fc / rate);
        const double alpha = std::sin(w0) / (2.0 * Q);
        const double c = std::cos(w0);
        out[1] = normalised((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha);
    }
    return out;
}

template <class T>
double integrated_loudness(const T* samples, std::size_t frames, std::size_t channels, double rate) {
    if (channels > 5) throw std::invalid_argument("Audio must have five channels or less.");
    if (static_cast<double>(frames) < kBlockSeconds * rate)
        throw std::invalid_argument("Audio must have length greater than the block size.");
    const auto stages = k_weighting(rate);

    std::vector<T> data(samples, samples + frames * channels);
    for (const Biquad& stage : stages)
        for (std::size_t ch = 0; ch < channels; ++ch) biquad_inplace(stage, data.data() + ch, frames, channels);

    // Block count and bounds use pyloudnorm's own double expressions; integer shortcuts
    // can move a bound by one sample. Blocks that start past the end hold no samples and
    // never pass the absolute gate, so they are not visited.
    const double step = 1.0 - kOverlap;
    const double duration = static_cast<double>(frames) / rate;
    const double block_count = std::nearbyint((duration - kBlockSeconds) / (kBlockSeconds * step)) + 1;
    const double scale = 1.0 / (kBlockSeconds * rate);
    auto bound = [&](double j, double offset) {
        const double v = kBlockSeconds * (j * step + offset) * rate;
        return v <= 0 ? std::size_t{0} : v >= static_cast<double>(frames) ? frames : static_cast<std::size_t>(v);
    };

    std::vector<double> z;   // per block, channels interleaved
    std::vector<double> lj;  // block loudness
    for (double j = 0; j < block_count; ++j) {
        const std::size_t lo = bound(j, 0.0);
        if (lo >= frames) break;
        const std::size_t hi = bound(j, 1.0);
        double weighted = 0.0;
        for (std::size_t ch = 0; ch < channels; ++ch) {
            const double zc = hi > lo ? block_power(data.data() + ch, lo, hi, channels, scale) : 0.0;
            z.push_back(zc);
            weighted += kChannelGain[ch] * zc;
        }
        lj.push_back(-0.691 + 10.0 * std::log10(weighted));
    }

    const std::size_t blocks = lj.size();
    auto gated_power = [&](auto&& keep) {
        // Sum over channels of gain * mean power of the kept blocks; NaN when none is kept.
        double total = 0.0;
        for (std::size_t ch = 0; ch < channels; ++ch) {
            double sum = 0.0;
            std::size_t count = 0;
            for (std::size_t j = 0; j < blocks; ++j)
                if (keep(lj[j])) {
                    sum += z[j * channels + ch];
                    ++count;
                }
            const double mean = count ? sum / static_cast<double>(count) : std::numeric_limits<double>::quiet_NaN();
            total += kChannelGain[ch] * mean;
        }
        return total;
    };

    const double relative_gate =
        -0.691 + 10.0 * std::log10(gated_power([](double l) { return l >= kAbsoluteGate; })) - 10.0;
    double power = gated_power([&](double l) { return l > relative_gate && l > kAbsoluteGate; });
    if (std::isnan(power)) power = 0.0;  // no block passed: loudness -inf
    return -0.691 + 10.0 * std::log10(power);
}

double loudness_gain(double measured_lufs, double target_lufs) {
    return std::pow(10.0, (target_lufs - measured_lufs) / 20.0);
}

template double integrated_loudness<float>(const float*, std::size_t, std::size_t, double);
template double integrated_loudness<double>(const double*, std::size_t, std::size_t, double);

}  // namespace dsp
