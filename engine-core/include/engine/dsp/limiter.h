// The look-ahead peak limiter of every lane and of the master: stereo-linked, with a delay
// line of L samples (at most 72), a gain that falls in a straight line over the L samples
// before a peak reaches the output (instant attack along that ramp) and recovers with an
// exponential release. The output is the input delayed by L samples.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace engine::dsp::limiter {

class Limiter {
public:
    // The mixer's limiters: Limiter(72, 0.0, 3.0, 50.0, 48000.0). Constants are computed in
    // double and rounded once to single precision.
    Limiter(size_t lookahead, double ceiling_db, double attack_ms, double release_ms, double sample_rate);

    // One stereo sample in, the sample from L calls earlier out, scaled by the current gain.
    std::pair<float, float> process(float left, float right) {
        const size_t size = lookahead_ + 1;
        delay_left_[write_] = left;
        delay_right_[write_] = right;
        const float peak = std::fmax(std::fabs(left), std::fabs(right));  // a NaN side is ignored
        const float need = peak > ceiling_ ? ceiling_ / peak : 1.0f;
        below_ = below_ + (need < 1.0f) - (history_[write_] < 1.0f);
        history_[write_] = need;
        write_ = write_ + 1 == size ? 0 : write_ + 1;
        // Oldest first, entry k counts with its reduction shrunk by weight[k]; the history ring
        // is walked in two runs. Entries at 1.0 give 1.0, which never lowers the target.
        const float target =
            below_ == 0 ? 1.0f
                        : min_term(history_.data(), weight_.data() + size - write_, write_,
                                   min_term(history_.data() + write_, weight_.data(), size - write_, 1.0f));
        if (target < gain_) {
            gain_ = target;
        } else {
            gain_ = gain_ + (target - gain_) * release_;
        }
        return {gain_ * delay_left_[write_], gain_ * delay_right_[write_]};
    }
    // Back to the state of a new limiter (delay lines 0, history 1, gain 1).
    void clear();

    size_t lookahead() const { return lookahead_; }
    float gain() const { return gain_; }

private:
    // min(t, h[k] + w[k] x (1 - h[k])) over k < n. The history never holds a NaN, so the
    // minimum is exact in any order: it runs four entries at a time.
    static float min_term(const float* h, const float* w, size_t n, float t);

    std::vector<float> delay_left_;
    std::vector<float> delay_right_;
    std::vector<float> history_;  // required gains, in (0, 1]; 1.0 = no reduction
    std::vector<float> weight_;   // attack ramp
    size_t lookahead_;
    size_t below_ = 0;  // history entries below 1.0
    size_t write_ = 0;
    float ceiling_;
    float release_;
    float gain_ = 1.0f;
};

}  // namespace engine::dsp::limiter
