// The look-ahead peak limiter of every lane and of the master: stereo-linked, with a delay
// line of L samples (at most 72), a gain that falls in a straight line over the L samples
// before a peak reaches the output (instant attack along that ramp) and recovers with an
// exponential release. The output is the input delayed by L samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace engine::dsp::limiter {

class Limiter {
public:
    // Samples one pass of process_block works on; longer blocks run in several passes.
    static constexpr size_t kPass = 256;

    // The mixer's limiters: Limiter(72, 0.0, 3.0, 50.0, 48000.0). Constants are computed in
    // double and rounded once to single precision.
    Limiter(size_t lookahead, double ceiling_db, double attack_ms, double release_ms, double sample_rate);

    // One stereo sample in, the sample from L calls earlier out, scaled by the current gain.
    std::pair<float, float> process(float left, float right) {
        process_block(&left, &right, 1);
        return {left, right};
    }
    // n stereo samples in place, each exactly as process() would give it one at a time.
    // Allocates nothing.
    void process_block(float* left, float* right, size_t n);
    // Back to the state of a new limiter (delay lines 0, history 1, gain 1).
    void clear();

    // Limiters that may run side by side in process_blocks.
    static constexpr size_t kSideBySide = 8;
    // n stereo samples in place for each of `count` distinct limiters (limiter j on lefts[j]
    // and rights[j]), each exactly as its own process_block would give them: the gains of up
    // to kSideBySide of them that follow their targets sample by sample do so side by side.
    // Allocates nothing.
    static void process_blocks(Limiter* const* limiters, float* const* lefts, float* const* rights,
                               size_t count, size_t n);

    size_t lookahead() const { return lookahead_; }
    float gain() const { return gain_; }

private:
    // With no reduction in the history nor in the n samples (`none`) and the gain at rest,
    // delays them (the output is the input delayed, the history stays all 1.0) and returns true.
    bool delay_at_rest(float* left, float* right, size_t n, bool& none);
    // One pass of at most kPass samples (`none`: no reduction in the history nor in them):
    // prepare, then follow.
    void pass(float* left, float* right, size_t n, bool none);
    // A pass up to its target gains: the samples into the delay lines, their needs, the targets.
    void prepare(float* left, float* right, size_t n, bool none);
    // Whether, with `none`, every target is 1.0 and the release no longer moves the gain.
    bool settled(bool none) const;
    // The rest of a prepared pass: the gain follows the targets, the delayed samples out, and
    // the history kept.
    void follow(float* left, float* right, size_t n, bool none);
    // The last L needs and samples of a pass of n kept as the history of the next.
    void keep_history(size_t n);

    // Each buffer holds the last L values (oldest first) and then the pass's own.
    std::vector<float> delay_left_;
    std::vector<float> delay_right_;
    std::vector<float> need_;       // required gains, in [0, 1]; 1.0 = no reduction
    std::vector<float> reduction_;  // 1 - need, for the pass's targets
    std::vector<float> target_;     // the pass's target gains
    std::vector<float> weight_;     // attack ramp, oldest entry first
    size_t lookahead_;
    float ceiling_;
    float release_;
    float gain_ = 1.0f;
};

}  // namespace engine::dsp::limiter
