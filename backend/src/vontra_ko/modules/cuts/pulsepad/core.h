#pragma once
// The downbeat grid without Python: which detected downbeats lie on a steady bar grid at the
// locally followed tempo, the evenly spaced bars that fill the gaps between them, and the
// extension of the grid to the session bounds. Expressions are evaluated in the order and
// grouping written, so the times match the same arithmetic in Python bit for bit.
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace pulsepad {

// The module's tuning values, as read for one call.
struct Constants {
    double gap_factor = 1.75;
    double min_bar_sec = 0.8;
    double max_bar_sec = 6.0;
    double clean_tol_bar = 0.12;
    double clean_tol_span = 0.03;
    double tempo_ema = 0.1;
};

// round() of NaN or of an infinity (Python raises ValueError and OverflowError).
struct RoundError : std::domain_error {
    explicit RoundError(bool nan)
        : std::domain_error(nan ? "cannot convert float NaN to integer" : "cannot convert float infinity to integer"),
          is_nan(nan) {}
    bool is_nan;
};

// A grid that cannot be laid: an unbounded session side to extend to, or more bars than
// kMaxGridTimes.
struct GridRefused : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Most times one grid may hold: 10^7 bars is over three months of 0.8 s bars.
constexpr double kMaxGridTimes = 1e7;

struct Clean {
    bool clean;
    double k;  // the whole number of bars, an integer held as a double
};

// Whether `delta` spans a whole number k of bars of length `bar` within the tolerance;
// (false, 0) for a bar <= 0 or k < 1.
Clean is_clean(double delta, double bar, const Constants& k);

// The grid from the in-session downbeats (any order, duplicates allowed, no NaN).
std::vector<double> fill_downbeat_gaps(std::vector<double> certi, double session_start, double session_end,
                                       const Constants& k);

}  // namespace pulsepad
