#include "engine/dsp/limiter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace engine::dsp::limiter {

Limiter::Limiter(size_t lookahead, double ceiling_db, double attack_ms, double release_ms, double sample_rate)
    : lookahead_(std::min<size_t>(lookahead, 72)) {
    const size_t size = lookahead_ + 1;
    delay_left_.assign(size, 0.0f);
    delay_right_.assign(size, 0.0f);
    history_.assign(size, 1.0f);
    const double attack = std::max(std::round(attack_ms / 1000 * sample_rate), 0.0);
    const auto a = static_cast<size_t>(std::min(static_cast<double>(lookahead_), attack));
    const double m = static_cast<double>(std::max<size_t>(a, 1));
    weight_.resize(size);
    for (size_t k = 0; k < size; ++k)
        weight_[k] = static_cast<float>(std::min(static_cast<double>(k) / m, 1.0));
    release_ = static_cast<float>(1 - std::exp(-1 / std::max(release_ms / 1000 * sample_rate, 1.0)));
    ceiling_ = static_cast<float>(std::pow(10.0, ceiling_db / 20));
}

void Limiter::clear() {
    std::fill(delay_left_.begin(), delay_left_.end(), 0.0f);
    std::fill(delay_right_.begin(), delay_right_.end(), 0.0f);
    std::fill(history_.begin(), history_.end(), 1.0f);
    below_ = 0;
    write_ = 0;
    gain_ = 1.0f;
}

float Limiter::min_term(const float* h, const float* w, size_t n, float t) {
    using v4 = float __attribute__((vector_size(16)));
    const v4 one = {1, 1, 1, 1};
    v4 acc = {t, t, t, t};
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        v4 hv, wv;
        std::memcpy(&hv, h + k, sizeof hv);
        std::memcpy(&wv, w + k, sizeof wv);
        const v4 term = hv + wv * (one - hv);
        acc = term < acc ? term : acc;
    }
    for (int lane = 0; lane < 4; ++lane) t = acc[lane] < t ? acc[lane] : t;
    for (; k < n; ++k) {
        const float term = h[k] + w[k] * (1.0f - h[k]);
        t = term < t ? term : t;
    }
    return t;
}

}  // namespace engine::dsp::limiter
