#include "engine/dsp/limiter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "cpu.h"

namespace engine::dsp::limiter {
namespace {

// The loops below run in cpu::dispatch bodies, compiled for AVX2 and for the baseline. The
// helpers that take or give eight-float vectors are always inlined: no call passes one, so
// the calling convention g++ warns about never applies.
#pragma GCC diagnostic ignored "-Wpsabi"
using v8 = float __attribute__((vector_size(32)));
using v8i = int32_t __attribute__((vector_size(32)));
constexpr size_t kTile = 32;  // target gains one run of the weight loop keeps in registers
constexpr float kTermSlack = 1.0e-6f;  // more than 7 x 2^-24

inline __attribute__((always_inline)) v8 magnitude(v8 x) {
    return reinterpret_cast<v8>(reinterpret_cast<v8i>(x) & 0x7fffffff);
}

// Whether any lane of a comparison's mask is set: the two halves or'ed, then their sign bits.
inline __attribute__((always_inline)) bool any_lane(v8i mask) {
    using v4i = int32_t __attribute__((vector_size(16)));
    const v4i low = __builtin_shufflevector(mask, mask, 0, 1, 2, 3);
    const v4i half = low | __builtin_shufflevector(mask, mask, 4, 5, 6, 7);
#if defined(__SSE__)
    return _mm_movemask_ps(reinterpret_cast<__m128>(half)) != 0;
#else
    return (half[0] | half[1] | half[2] | half[3]) != 0;
#endif
}

// t[i] = min(1, min over k <= L of h[i + k] + w[k] x r[i + k]) for i < kTile, where
// r = 1 - h is each entry's reduction: the L + 1 history entries ending at sample i, oldest
// first, each counting with its reduction shrunk by its weight. The history never holds a NaN
// and no term is -0, so the minimum is exact in any order: the weights run in the outer loop
// and the tile's samples in the inner one.
inline __attribute__((always_inline)) void tile_targets(const float* h, const float* r, const float* w,
                                                        size_t lookahead, float* t) {
    const v8 one = {1, 1, 1, 1, 1, 1, 1, 1};
    // The smallest need among the tile's history entries (and a few past them, which can only
    // make it smaller).
    v8 least = one;
    for (size_t k = 0; k < kTile + lookahead; k += 8) {
        v8 hv;
        std::memcpy(&hv, h + k, sizeof hv);
        least = hv < least ? hv : least;
    }
    float h_min = least[0];
    for (int v = 1; v < 8; ++v) h_min = least[v] < h_min ? least[v] : h_min;
    v8 acc[kTile / 8];
    for (v8& a : acc) a = one;
    for (size_t k = 0; k <= lookahead; ++k) {
        const float wk = w[k];
        // A term h + w (1 - h) = w + h (1 - w) rises with h and, as h <= 1, with w: every
        // term of this entry and the later ones (their weights are no smaller) is at least
        // w + h_min (1 - w). A computed term lies within 3 x 2^-24 of its value (three
        // roundings of values up to 1), and so does the computed bound, whose subtraction of
        // kTermSlack rounds once more: once every target of the tile lies below the computed
        // bound, no later entry can lower one and the rest of the history is passed over (the
        // targets are unchanged).
        if (k % 4 == 0 && k > 0) {
            const float bound = wk + h_min * (1.0f - wk) - kTermSlack;
            v8i above{};
            for (const v8& a : acc) above |= a >= bound;
            if (!any_lane(above)) break;
        }
        const v8 wv = {wk, wk, wk, wk, wk, wk, wk, wk};
        for (size_t j = 0; j < kTile / 8; ++j) {
            v8 hv, rv;
            std::memcpy(&hv, h + k + 8 * j, sizeof hv);
            std::memcpy(&rv, r + k + 8 * j, sizeof rv);
            const v8 term = hv + wv * rv;
            acc[j] = term < acc[j] ? term : acc[j];
        }
    }
    std::memcpy(t, acc, sizeof acc);
}

// Whether any of the n entries lies below 1.0 (a reduction).
inline __attribute__((always_inline)) bool any_below_one(const float* h, size_t n) {
    const v8 one = {1, 1, 1, 1, 1, 1, 1, 1};
    v8i below{};
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        v8 v;
        std::memcpy(&v, h + i, sizeof v);
        below |= v < one;
    }
    bool any = any_lane(below);
    for (; i < n; ++i) any = any || h[i] < 1.0f;
    return any;
}

// Whether any of the n stereo samples needs a reduction: a side above the ceiling in magnitude
// (the need's own test on the larger side; a NaN side is never above).
inline __attribute__((always_inline)) bool any_exceeds(const float* left, const float* right, size_t n,
                                                       float ceiling) {
    const v8 c = {ceiling, ceiling, ceiling, ceiling, ceiling, ceiling, ceiling, ceiling};
    v8i above{};
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        v8 x, y;
        std::memcpy(&x, left + i, sizeof x);
        std::memcpy(&y, right + i, sizeof y);
        above |= (magnitude(x) > c) | (magnitude(y) > c);
    }
    bool any = any_lane(above);
    for (; i < n; ++i) any = any || std::fabs(left[i]) > ceiling || std::fabs(right[i]) > ceiling;
    return any;
}

// x's n samples delayed by the L that `d` holds (oldest first), in place; `d` then holds the
// last L of the two together. `d` has room for 2L.
inline __attribute__((always_inline)) void delay(float* x, float* d, size_t n, size_t L) {
    if (n >= L) {
        std::memcpy(d + L, x + n - L, L * sizeof(float));
        std::memmove(x + L, x, (n - L) * sizeof(float));
        std::memcpy(x, d, L * sizeof(float));
        std::memcpy(d, d + L, L * sizeof(float));
    } else {
        std::memcpy(d + L, x, n * sizeof(float));
        std::memcpy(x, d, n * sizeof(float));
        std::memmove(d, d + n, L * sizeof(float));
    }
}

}  // namespace

Limiter::Limiter(size_t lookahead, double ceiling_db, double attack_ms, double release_ms, double sample_rate)
    : lookahead_(std::min<size_t>(lookahead, 72)) {
    const size_t size = lookahead_ + 1;
    // Room for the last tile's full width past the pass.
    const size_t span = lookahead_ + kPass + kTile;
    delay_left_.assign(span, 0.0f);
    delay_right_.assign(span, 0.0f);
    need_.assign(span, 1.0f);
    reduction_.assign(span, 0.0f);
    target_.assign(kPass + kTile, 1.0f);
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
    std::fill(need_.begin(), need_.end(), 1.0f);
    gain_ = 1.0f;
}

void Limiter::process_block(float* left, float* right, size_t n) {
    bool none = false;
    // A longer block with no reduction anywhere is delayed whole (each pass would only delay).
    if (n > kPass && delay_at_rest(left, right, n, none)) return;
    for (size_t at = 0; at < n; at += kPass) {
        const size_t m = std::min(kPass, n - at);
        if (!delay_at_rest(left + at, right + at, m, none)) pass(left + at, right + at, m, none);
    }
}

bool Limiter::delay_at_rest(float* left, float* right, size_t n, bool& none) {
    const size_t L = lookahead_;
    bool rest = false;
    cpu::dispatch([&]() __attribute__((always_inline)) {
        none = !any_below_one(need_.data(), L) && !any_exceeds(left, right, n, ceiling_);
        rest = none && gain_ == 1.0f;
        if (rest) {
            delay(left, delay_left_.data(), n, L);
            delay(right, delay_right_.data(), n, L);
        }
    });
    return rest;
}

void Limiter::pass(float* left, float* right, size_t n, bool none) {
    prepare(left, right, n, none);
    follow(left, right, n, none);
}

void Limiter::prepare(float* left, float* right, size_t n, bool none) {
    cpu::dispatch([&]() __attribute__((always_inline)) {
        const size_t L = lookahead_;
        float* const h = need_.data();
        const float ceiling = ceiling_;
        // Each sample's need first, eight at a time: the larger magnitude of the two sides (a
        // NaN side is ignored, as fmax does), and the gain that brings it down to the ceiling.
        std::memcpy(delay_left_.data() + L, left, n * sizeof(float));
        std::memcpy(delay_right_.data() + L, right, n * sizeof(float));
        const v8 one = {1, 1, 1, 1, 1, 1, 1, 1};
        const v8 c = one * ceiling;
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            v8 x, y;
            std::memcpy(&x, left + i, sizeof x);
            std::memcpy(&y, right + i, sizeof y);
            const v8 a = magnitude(x);
            const v8 b = magnitude(y);
            const v8 peak = ((b > a) | (a != a)) ? b : a;
            const v8 q = c / peak;
            const v8 need = peak > c ? q : one;
            std::memcpy(h + L + i, &need, sizeof need);
        }
        for (; i < n; ++i) {
            const float a = std::fabs(left[i]);
            const float b = std::fabs(right[i]);
            const float peak = b > a || a != a ? b : a;
            h[L + i] = peak > ceiling ? ceiling / peak : 1.0f;
        }
        // Entries past the pass are 1.0: they only fill the last tile and never lower a target.
        std::fill(h + L + n, h + L + n + kTile, 1.0f);
        // The targets, a tile at a time; a tile whose history holds no reduction stays at 1.0.
        float* const t = target_.data();
        float* const r = reduction_.data();
        if (!none) {
            for (size_t k = 0; k < L + n + kTile; ++k) r[k] = 1.0f - h[k];
        }
        for (size_t k = 0; k < n; k += kTile) {
            if (none || !any_below_one(h + k, kTile + L)) {
                std::fill_n(t + k, kTile, 1.0f);
            } else {
                tile_targets(h + k, r + k, weight_.data(), L, t + k);
            }
        }
    });
}

bool Limiter::settled(bool none) const {
    return none && gain_ + (1.0f - gain_) * release_ == gain_;
}

void Limiter::follow(float* left, float* right, size_t n, bool none) {
    cpu::dispatch([&]() __attribute__((always_inline)) {
        const float* const dl = delay_left_.data();
        const float* const dr = delay_right_.data();
        // The gain follows the targets: down at once, up with the release (at 1.0 with a target
        // of 1.0 it stays 1.0 exactly). With no reduction every target is 1.0; a gain that the
        // release no longer moves (it rounds back to itself just below 1.0) then scales the
        // whole pass alike.
        float gain = gain_;
        if (settled(none)) {
            for (size_t k = 0; k < n; ++k) {
                left[k] = gain * dl[k];
                right[k] = gain * dr[k];
            }
        } else {
            const float* const t = target_.data();
            const float release = release_;
            for (size_t k = 0; k < n; ++k) {
                const float tk = t[k];
                if (tk < gain) {
                    gain = tk;
                } else if (!(gain == 1.0f && tk == 1.0f)) {
                    gain = gain + (tk - gain) * release;
                }
                left[k] = gain * dl[k];
                right[k] = gain * dr[k];
            }
        }
        gain_ = gain;
    });
    keep_history(n);
}

void Limiter::keep_history(size_t n) {
    // The last L samples stay for the next pass.
    const size_t L = lookahead_;
    std::memmove(need_.data(), need_.data() + n, L * sizeof(float));
    std::memmove(delay_left_.data(), delay_left_.data() + n, L * sizeof(float));
    std::memmove(delay_right_.data(), delay_right_.data() + n, L * sizeof(float));
}

void Limiter::process_blocks(Limiter* const* limiters, float* const* lefts, float* const* rights,
                             size_t count, size_t n) {
    if (count > kSideBySide) {
        const size_t rest = count - kSideBySide;
        process_blocks(limiters, lefts, rights, kSideBySide, n);
        process_blocks(limiters + kSideBySide, lefts + kSideBySide, rights + kSideBySide, rest, n);
        return;
    }
    // As in process_block, a longer block with no reduction anywhere is delayed whole.
    std::array<bool, kSideBySide> whole{};
    for (size_t j = 0; j < count; ++j) {
        bool none = false;
        whole[j] = n > kPass && limiters[j]->delay_at_rest(lefts[j], rights[j], n, none);
    }
    for (size_t at = 0; at < n; at += kPass) {
        const size_t m = std::min(kPass, n - at);
        // Each limiter's pass up to its targets; the ones whose gain then follows its targets
        // sample by sample do so side by side, the others on their own.
        std::array<Limiter*, kSideBySide> side{};
        std::array<float*, kSideBySide> side_left{}, side_right{};
        size_t sides = 0;
        for (size_t j = 0; j < count; ++j) {
            if (whole[j]) continue;
            Limiter& l = *limiters[j];
            float* const left = lefts[j] + at;
            float* const right = rights[j] + at;
            bool none = false;
            if (l.delay_at_rest(left, right, m, none)) continue;
            l.prepare(left, right, m, none);
            if (l.settled(none)) {
                l.follow(left, right, m, none);
                continue;
            }
            side[sides] = &l;
            side_left[sides] = left;
            side_right[sides] = right;
            ++sides;
        }
        if (sides == 0) continue;
        // Lane j of the vectors is limiter j's gain; each lane does exactly what follow() does
        // for its limiter, and leaves the gain of each sample in place of its target. Unused
        // lanes hold 1.0 and stay there.
        cpu::dispatch([&]() __attribute__((always_inline)) {
            v8 gain = {1, 1, 1, 1, 1, 1, 1, 1};
            v8 release{};
            for (size_t j = 0; j < sides; ++j) {
                gain[j] = side[j]->gain_;
                release[j] = side[j]->release_;
            }
            for (size_t k = 0; k < m; ++k) {
                v8 t = {1, 1, 1, 1, 1, 1, 1, 1};
                for (size_t j = 0; j < sides; ++j) t[j] = side[j]->target_[k];
                const v8 up = gain + (t - gain) * release;
                const v8i rest = (gain == 1.0f) & (t == 1.0f);
                gain = t < gain ? t : rest ? gain : up;
                for (size_t j = 0; j < sides; ++j) side[j]->target_[k] = gain[j];
            }
            for (size_t j = 0; j < sides; ++j) {
                Limiter& l = *side[j];
                const float* const g = l.target_.data();
                const float* const dl = l.delay_left_.data();
                const float* const dr = l.delay_right_.data();
                float* const left = side_left[j];
                float* const right = side_right[j];
                for (size_t k = 0; k < m; ++k) {
                    left[k] = g[k] * dl[k];
                    right[k] = g[k] * dr[k];
                }
                l.gain_ = gain[j];
            }
        });
        for (size_t j = 0; j < sides; ++j) side[j]->keep_history(m);
    }
}

}  // namespace engine::dsp::limiter
