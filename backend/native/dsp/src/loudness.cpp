#include "dsp/loudness.h"

#include <algorithm>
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

// One transposed direct form II biquad stage with its state.
struct Stage {
    const Biquad& f;
    double z0 = 0.0, z1 = 0.0;
    double operator()(double in) {
        const double y = z0 + f.b[0] * in;
        z0 = z1 + in * f.b[1] - y * f.a[1];
        z1 = in * f.b[2] - y * f.a[2];
        return y;
    }
};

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
        out[0] = normalised(A * ((A + 1) + (A - 1) * c + 2 * sA * alpha),  //
                            -2 * A * ((A - 1) + (A + 1) * c),              //
                            A * ((A + 1) + (A - 1) * c - 2 * sA * alpha),  //
                            (A + 1) - (A - 1) * c + 2 * sA * alpha,        //
                            2 * ((A - 1) - (A + 1) * c),                   //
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

    // Block count and bounds use pyloudnorm's own double expressions; integer shortcuts
    // can move a bound by one sample. Block j spans [l(j), l(j + 4)) (its end expression
    // equals the start of block j + 4 exactly), so the signal splits into 100 ms segments
    // and each block's power is the sum of four segment sums. Blocks that start past the
    // end hold no samples and never pass the absolute gate, so they are not counted.
    const double step = 1.0 - kOverlap;
    const double duration = static_cast<double>(frames) / rate;
    const double block_count = std::nearbyint((duration - kBlockSeconds) / (kBlockSeconds * step)) + 1;
    // pyloudnorm takes int() of this count and then np.arange of it: a NaN count (a NaN
    // rate) refuses the signal, an infinite one overflows, one beyond numpy's largest size
    // refuses it too.
    if (std::isnan(block_count)) throw std::invalid_argument("cannot convert float NaN to integer");
    if (std::isinf(block_count)) throw std::overflow_error("cannot convert float infinity to integer");
    if (block_count >= 0x1p63) throw std::invalid_argument("Maximum allowed size exceeded");
    auto start_of = [&](double j) {
        const double v = kBlockSeconds * (j * step) * rate;
        return v <= 0                             ? std::size_t{0}
               : v >= static_cast<double>(frames) ? frames
                                                  : static_cast<std::size_t>(v);
    };
    std::size_t blocks = 0;
    while (static_cast<double>(blocks) < block_count && start_of(static_cast<double>(blocks)) < frames)
        ++blocks;
    if (frames == 0) blocks = 0;

    // One pass over the signal: both weighting stages (each rounding its output to T, as
    // pyloudnorm stores each stage back into its T array), the square in T, and the sum
    // of each segment in double.
    const std::size_t segments = blocks + 3;
    std::vector<double> seg(segments * channels, 0.0);
    for (std::size_t ch = 0; ch < channels; ++ch) {
        Stage shelf{stages[0]}, highpass{stages[1]};
        const T* x = samples + ch;
        std::size_t i = 0;
        for (std::size_t k = 0; k < segments && i < frames; ++k) {
            const std::size_t end = std::min(start_of(static_cast<double>(k + 1)), frames);
            double sum = 0.0;
            for (; i < end; ++i) {
                const T v1 = static_cast<T>(shelf(x[i * channels]));
                const T v2 = static_cast<T>(highpass(v1));
                sum += static_cast<T>(v2 * v2);
            }
            seg[k * channels + ch] = sum;
        }
    }

    const double scale = 1.0 / (kBlockSeconds * rate);
    std::vector<double> z(blocks * channels);  // per block, channels interleaved
    std::vector<double> lj(blocks);            // block loudness
    for (std::size_t j = 0; j < blocks; ++j) {
        double weighted = 0.0;
        for (std::size_t ch = 0; ch < channels; ++ch) {
            const double* s = &seg[j * channels + ch];
            const double zc = scale * (((s[0] + s[channels]) + s[2 * channels]) + s[3 * channels]);
            z[j * channels + ch] = zc;
            weighted += kChannelGain[ch] * zc;
        }
        lj[j] = -0.691 + 10.0 * std::log10(weighted);
    }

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
            const double mean =
                count ? sum / static_cast<double>(count) : std::numeric_limits<double>::quiet_NaN();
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
