#pragma once
// Loudness envelopes and their correlation on plain arrays, without Python.
//
// An envelope is the RMS of a mono waveform over consecutive, non-overlapping frames of
// `hop` samples (the tail shorter than a frame is dropped). Two envelopes are compared at
// a relative position `start`: the clip's first frame lies on reference frame `start`
// (negative when the clip starts before the reference). Only overlaps of at least
// `min_len` frames are admissible; anything else measures NaN.
//
// Positions handed in from Python arithmetic are clamped to +-kPositionLimit and search
// half-widths to +-kWindowLimit before they get here: every admissible position of real
// arrays lies far inside those limits, so sums of a position and a shift never overflow.
#include <cstddef>
#include <cstdint>
#include <span>

namespace vontra::seatcheck {

inline constexpr std::int64_t kPositionLimit = std::int64_t{1} << 61;
inline constexpr std::int64_t kWindowLimit = std::int64_t{1} << 62;

// round(x) half to even for a finite x, clamped to [-limit, limit].
std::int64_t round_clamped(double x, std::int64_t limit);

// v clamped to [-limit, limit].
inline std::int64_t clamp_to(std::int64_t v, std::int64_t limit) {
    return v < -limit ? -limit : (v > limit ? limit : v);
}

// out[k] = sqrt(mean(x[k*hop .. (k+1)*hop - 1]^2)) in float64 for k < frames; x is read
// with a stride of `stride` elements.
void rms_frames(const float* x, std::ptrdiff_t stride, std::size_t frames, std::size_t hop, double* out);
void rms_frames(const double* x, std::ptrdiff_t stride, std::size_t frames, std::size_t hop, double* out);

// Pearson correlation of two stretches of equal length, each centred on its own mean:
// sum(a*b) / (|a| * |b|), unclamped; 0.0 when either norm is exactly 0.0 (a flat stretch,
// also an empty one); NaN inputs give NaN unless the other stretch is flat.
double pearson(const double* a, const double* b, std::size_t n);

struct Overlap {
    std::int64_t clip_start;
    std::int64_t ref_start;
    std::int64_t length;  // zero or negative when the envelopes do not meet
};

Overlap overlap_at(std::int64_t clip_len, std::int64_t ref_len, std::int64_t start);

// Positions [lo, hi] whose overlap reaches min_len; lo > hi when there are none.
struct Positions {
    std::int64_t lo;
    std::int64_t hi;
    bool empty() const { return lo > hi; }
};

Positions admissible_positions(std::int64_t clip_len, std::int64_t ref_len, std::int64_t min_len);

// The correlation at `start`, or NaN when the overlap there is shorter than min_len.
double ncc_at(std::span<const double> clip, std::span<const double> ref, std::int64_t start,
              std::int64_t min_len);

// The largest correlation strictly above -1.0 over positions lo..hi (ascending), or NaN
// when no admissible position gives one.
double best_ncc(std::span<const double> clip, std::span<const double> ref, std::int64_t lo, std::int64_t hi,
                std::int64_t min_len);

// The shifts d of the window [-window, window] around `predicted` whose position can have
// an admissible overlap; first > last when there are none.
struct Shifts {
    std::int64_t first;
    std::int64_t last;
    std::int64_t count() const { return last < first ? 0 : last - first + 1; }
};

Shifts shift_range(std::size_t clip_len, std::size_t ref_len, std::int64_t predicted, std::int64_t window,
                   std::int64_t min_len);

// Search of the shifts d in `shifts`, d != 0, around `predicted`, in ascending order: a
// correlation that is not NaN and strictly above the running best (which starts at
// `floor`) takes over, so of equal values the most negative shift wins. d is 0 (and ncc
// `floor`) when none does. Searching consecutive parts of a range and keeping, in order,
// each part's result that is strictly better gives the same answer.
struct Shift {
    std::int64_t d;
    double ncc;
};

Shift best_shift(std::span<const double> clip, std::span<const double> ref, std::int64_t predicted,
                 Shifts shifts, double floor, std::int64_t min_len);

// Element-operations a correlation search over `positions` positions costs: above some
// thousands the GIL is worth releasing.
inline std::size_t search_cost(std::size_t clip_len, std::int64_t positions) {
    return positions <= 0 ? 0 : clip_len * static_cast<std::size_t>(positions);
}

}  // namespace vontra::seatcheck
