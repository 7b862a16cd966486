// Output-frame arithmetic of the video view, free of Python: merging claimed frame ranges, the
// stretches of a span that earlier clips have not claimed, and frames on the 48 kHz sample clock.
//
// Frame numbers are unbounded integers and rates exact rationals; nothing here rounds except
// the half-to-even step from frames to samples.
#pragma once

#include <optional>
#include <vector>

#include <gmpxx.h>

namespace reelmap {

// The session sample rate of the engine timeline.
inline constexpr long kWireRate = 48000;

// Output frames [start, end).
struct Interval {
    mpz_class start;
    mpz_class end;
};

// The intervals sorted by start, ties by end, with overlapping and touching ones merged.
std::vector<Interval> merged(std::vector<Interval> intervals);

// Walks the sorted, disjoint claimed intervals along one span of output frames [f0, f1) and
// gives the stretches of the span that none of them covers, in output order.
class UnownedWalk {
public:
    UnownedWalk(mpz_class f0, mpz_class f1) : f1_(std::move(f1)), cursor_(std::move(f0)) {}

    // Takes the next claimed interval: the uncovered stretch just before it, if there is one.
    std::optional<Interval> feed(const mpz_class& start, const mpz_class& end);
    // True once the claimed intervals can give no further stretch: the span is used up, or the
    // intervals have passed its end.
    bool settled() const { return settled_; }
    // The uncovered stretch after the last interval fed, if there is one.
    std::optional<Interval> rest() const;

private:
    mpz_class f1_;
    mpz_class cursor_;
    bool settled_ = false;
};

// All uncovered stretches of [f0, f1) under the claimed intervals (sorted and disjoint).
std::vector<Interval> unowned(const mpz_class& f0, const mpz_class& f1, const std::vector<Interval>& owned);

// The sample of output frame `frame` on the grid `rate` (frames per second, > 0):
// frame * 48000 / rate rounded half to even.
mpz_class wire_sample(const mpz_class& frame, const mpq_class& rate);

// A span's (start, length, source) on the sample clock; the length is the difference of the two
// rounded ends, so spans that meet on the frame grid meet on the sample clock.
struct Wire {
    mpz_class start;
    mpz_class length;
    mpz_class source;
};
Wire span_wire(const mpz_class& out_f0, const mpz_class& out_f1, const mpz_class& source_in_frame,
               const mpq_class& rate);

}  // namespace reelmap
