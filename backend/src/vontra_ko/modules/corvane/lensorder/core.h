#pragma once
// Per-camera recording order: a camera records one clip at a time, in the order of its
// clock. The conflict test between two clips of one camera, the order in which clips are
// trusted and the choice of the accepted clip whose clock places a conflicting one. No
// Python here; doubles as Python's floats compute them (no contraction).
#include <cstddef>
#include <optional>
#include <vector>

namespace vontra::lensorder {

// One clip as the pass sees it.
struct Clip {
    double pos = 0.0;             // start on the session timeline (finite)
    double end = 0.0;             // start plus duration
    std::optional<double> clock;  // recording clock (finite), when known
};

// Whether two clips of one camera cannot both stand: they overlap by more than the
// tolerance, or (with a usable clock) their clocks are more than the tolerance apart and in
// the opposite order to their positions. Symmetric.
bool conflicts(const Clip& a, const Clip& b, double tolerance, bool use_clock);

// Trust of a clip, most trusted largest: manual placements, then confident ones, then the
// placement correlation (-1 when absent or not a number), then the score (an absent score,
// or one that is not a number, below every number).
struct Trust {
    bool manual = false;
    bool confident = false;
    double ncc = -1.0;
    bool has_score = false;
    double score = 0.0;
    bool operator<(const Trust& o) const;
};

// Indices of the clips in trust order, most trusted first, equal keys in input order.
std::vector<std::size_t> trust_order(const std::vector<Trust>& keys);

// An accepted clip that may place another by its clock.
struct Anchor {
    double clock = 0.0;
    double ncc = -1.0;  // placement correlation, -1 when absent or not a number
};

// The anchor nearest in clock to `clock`; of equal distances the larger correlation, then
// the first. `anchors` must not be empty.
std::size_t nearest_anchor(const std::vector<Anchor>& anchors, double clock);

}  // namespace vontra::lensorder
