/*
 * Merges claimed frame ranges, finds the parts of a span they leave free, and puts frames on the
 * sample clock. merged yields the sorted, disjoint order that unowned relies on as it feeds a walk
 * whose cursor moves right; rest then gives the tail.
 */
#include "core.h"

#include <algorithm>

#include "pykit/rational.h"

namespace reelmap {

std::vector<Interval> merged(std::vector<Interval> intervals) {
    std::sort(intervals.begin(), intervals.end(), [](const Interval& a, const Interval& b) {
        const int c = cmp(a.start, b.start);
        return c < 0 || (c == 0 && a.end < b.end);
    });
    std::vector<Interval> out;
    for (auto& iv : intervals) {
        if (!out.empty() && iv.start <= out.back().end) {
            if (iv.end > out.back().end) out.back().end = iv.end;
        } else {
            out.push_back(std::move(iv));
        }
    }
    return out;
}

std::optional<Interval> UnownedWalk::feed(const mpz_class& start, const mpz_class& end) {
    if (settled_ || end <= cursor_) return std::nullopt;
    // The cursor stays where it is here, so rest() still returns the tail. For span [0, 10) with
    // [2, 4) and [12, 15) claimed, feed gives [0, 2), then settles, and rest gives [4, 10).
    if (start >= f1_) {
        settled_ = true;
        return std::nullopt;
    }
    std::optional<Interval> piece;
    if (start > cursor_) piece = Interval{cursor_, start};
    if (end > cursor_) cursor_ = end;
    if (cursor_ >= f1_) settled_ = true;
    return piece;
}

std::optional<Interval> UnownedWalk::rest() const {
    if (cursor_ < f1_) return Interval{cursor_, f1_};
    return std::nullopt;
}

std::vector<Interval> unowned(const mpz_class& f0, const mpz_class& f1, const std::vector<Interval>& owned) {
    std::vector<Interval> pieces;
    UnownedWalk walk(f0, f1);
    for (const auto& iv : owned) {
        if (auto piece = walk.feed(iv.start, iv.end)) pieces.push_back(std::move(*piece));
        if (walk.settled()) break;
    }
    if (auto piece = walk.rest()) pieces.push_back(std::move(*piece));
    return pieces;
}

mpz_class wire_sample(const mpz_class& frame, const mpq_class& rate) {
    return pykit::round_half_even(mpq_class(frame * kWireRate) / rate);
}

Wire span_wire(const mpz_class& out_f0, const mpz_class& out_f1, const mpz_class& source_in_frame,
               const mpq_class& rate) {
    const mpz_class start = wire_sample(out_f0, rate);
    const mpz_class end = wire_sample(out_f1, rate);
    // At 30000/1001 fps, frames 1 and 2 fall at 1601.6 and 3203.2, rounded to 1602 and 3203, so
    // the length is 1601.
    return {start, end - start, wire_sample(source_in_frame, rate)};
}

}  // namespace reelmap
