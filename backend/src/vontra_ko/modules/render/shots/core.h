#pragma once
// The frame arithmetic of mapped spans and shots, free of Python: the checks that turn the
// segments of a compiled drift plan into spans, on 64-bit frame numbers (callers whose numbers
// do not fit take Python's own arithmetic instead), and the frame-exact laying of cuts over a
// device's spans, on 64-bit frames or on GMP integers of any size.
#include <gmpxx.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "pykit/rational.h"

namespace shots {

// Why a plan segment cannot become a span, in the order the checks run.
enum class SegmentFault {
    none,
    overlaps_previous,  // starts before the previous segment ends
    exceeds_source,     // reads past the last frame of the physical source
};

// One segment [start, end) showing source frames from `source_in`, after a previous segment
// ending at `previous_end` (none for the first), on a source of `source_frame_count` frames.
// Touching segments and gaps are fine; ending exactly at the last source frame is fine.
SegmentFault check_segment(std::optional<std::int64_t> previous_end, std::int64_t start, std::int64_t end,
                           std::int64_t source_in, std::int64_t source_frame_count);

// A span's own frame range: at least one output frame, and a source frame of 0 or more.
inline bool valid_span_range(std::int64_t out_f0, std::int64_t out_f1, std::int64_t source_in) {
    return out_f1 > out_f0 && source_in >= 0;
}

// ---- times on the frame grid ---------------------------------------------------------------

// The frame of the time +-digits * 10**scale seconds on a grid of rate_num / rate_den frames per
// second (both positive), rounded half to even: the exact value, in 128-bit integers. None when
// the terms do not fit (the caller then takes exact rationals of any size).
std::optional<std::int64_t> decimal_frame(bool negative, std::uint64_t digits, int scale,
                                          std::int64_t rate_num, std::int64_t rate_den);

// The time in seconds of source frame `frame` on a grid of rate_num / rate_den frames per second,
// as the nearest double.
double frame_seconds(std::int64_t frame, std::int64_t rate_num, std::int64_t rate_den);

// ---- shots on mapped spans ----------------------------------------------------------------
//
// Frames are `I`: std::int64_t when every frame of a call lies within +-2**62 (so that every
// difference fits), mpz_class otherwise.

// One mapped span of a device: output frames [f0, f1) show source frames from `source` on.
template <class I>
struct Span {
    I f0, f1, source;
};

// A cut's frame extent, clamped to the editorial bounds, and its part inside the trim range.
template <class I>
struct CutExtent {
    I cut_start, cut_end, first, stop;
    bool empty() const { return stop <= first; }
};

// The extent of the cut at `index` of the ordered cuts, whose canonical start frames are
// `boundaries`: the first cut reaches back to full_start, the last runs to full_end.
template <class I>
CutExtent<I> cut_extent(const std::vector<I>& boundaries, std::size_t index, const I& full_start,
                        const I& full_end, const I& start, const I& end) {
    CutExtent<I> c;
    c.cut_start = index == 0 ? full_start : std::max(full_start, boundaries[index]);
    c.cut_end = index + 1 < boundaries.size() ? std::min(full_end, boundaries[index + 1]) : full_end;
    c.first = std::max(start, c.cut_start);
    c.stop = std::min(end, c.cut_end);
    return c;
}

// The zoom percentages at the two ends of a cut's whole extent.
struct Scales {
    double a = 100.0, b = 100.0;
};

// A shot (a piece of one span) or a gap of one cut, in absolute output frames.
template <class I>
struct Piece {
    bool shot;
    I f0, f1;
    I source;              // shots: the source frame at f0
    std::size_t span = 0;  // shots: the index of the span in its lane
    double percent_a = 0, percent_b = 0;
};

// (num / den) for den > 0, as Python's int / int gives it: the nearest double.
inline double ratio(std::int64_t num, std::int64_t den) {
    constexpr std::int64_t exact = std::int64_t{1} << 53;
    if (num >= -exact && num <= exact && den <= exact)
        return static_cast<double>(num) / static_cast<double>(den);
    return pykit::nearest_double(mpz_class(static_cast<long>(num)), mpz_class(static_cast<long>(den)));
}
inline double ratio(const mpz_class& num, const mpz_class& den) {
    return pykit::nearest_double(num, den);
}

// The zoom percentage at `frame` of the cut: the ramp over [cut_start, cut_end), in doubles
// in the written order.
template <class I>
double percent_at(const Scales& s, const I& frame, const CutExtent<I>& c) {
    const double progress = ratio(I(frame - c.cut_start), I(c.cut_end - c.cut_start));
    return s.a + (s.b - s.a) * progress;
}

// Lays the non-empty cut `c` over a device's lane (spans ordered, disjoint, non-empty): the
// shots and gaps that tile [c.first, c.stop), appended to `out` in output order. The spans
// that end at or before the cut's first frame are passed over by binary search.
template <class I>
void lay_cut(const std::vector<Span<I>>& lane, const CutExtent<I>& c, const Scales& scales,
             std::vector<Piece<I>>& out) {
    I cursor = c.first;
    auto it = std::upper_bound(lane.begin(), lane.end(), cursor,
                               [](const I& frame, const Span<I>& s) { return frame < s.f1; });
    for (; it != lane.end() && it->f0 < c.stop; ++it) {
        if (it->f0 > cursor) {
            out.push_back(Piece<I>{false, cursor, it->f0, I(0)});
            cursor = it->f0;
        }
        const I item_end = std::min(c.stop, it->f1);
        Piece<I> shot{true, cursor, item_end, I(it->source + (cursor - it->f0)),
                      static_cast<std::size_t>(it - lane.begin())};
        shot.percent_a = percent_at(scales, cursor, c);
        shot.percent_b = percent_at(scales, item_end, c);
        out.push_back(std::move(shot));
        cursor = item_end;
        if (cursor >= c.stop) break;
    }
    if (cursor < c.stop) out.push_back(Piece<I>{false, cursor, c.stop, I(0)});
}

}  // namespace shots
