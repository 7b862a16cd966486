#pragma once
// The drop detector's numeric core (no Python): rolling statistics of the low-band
// envelope, breakdown candidates, downbeat slams, window powers, beat jumps and the beat
// a drop moves to. Times are seconds from the envelope's start; a time becomes the
// nearest frame (ties to even), an infinite one the envelope's end on its side, and a
// NaN one fails with std::domain_error("cannot convert float NaN to integer").
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace drops {

using Values = std::span<const double>;

// numpy's reductions and Python's round(x, 3), as the binding hands them in (the kit's
// exact statements of them), so that the core stays free of Python.
struct Numpy {
    double (*mean)(Values);                // np.mean (pairwise sum / n)
    double (*median)(Values);              // np.median
    double (*percentile)(Values, double);  // np.percentile, linear
    double (*round3)(double);              // round(x, 3)
};

inline constexpr double kEnter = 0.35;
inline constexpr double kExit = 0.8;
inline constexpr double kMinBreakBeats = 8.0;
inline constexpr double kRiseStrictBeats = 1.0;
inline constexpr double kRiseLooseBeats = 4.0;
inline constexpr double kMaxRiseBeats = 8.0;
inline constexpr double kSnapMaxS = 0.7;
inline constexpr double kLegacyNmsS = 30.0;
inline constexpr double kNmsBars = 8.0;
inline constexpr double kPostLevelMin = 0.6;
inline constexpr double kGapLevelMin = 0.75;
inline constexpr double kSlam1Db = 8.0;
inline constexpr double kSus8Db = 6.0;
inline constexpr double kSlamDynamicFraction = 0.4;
inline constexpr double kRefShortS = 120.0;
inline constexpr double kRefLongS = 600.0;
inline constexpr double kRefFloor = 0.5;
inline constexpr std::int64_t kSmoothFrames = 5;
inline constexpr double kPostBeats = 16.0;
inline constexpr double kDefaultBeatPeriodS = 0.46875;
inline constexpr double kShiftBaseMaxDb = 5.0;
inline constexpr double kShiftForwardBaseMaxDb = 3.0;
inline constexpr double kShiftJumpMinDb = 15.0;
inline constexpr double kShiftMarginDb = 15.0;
inline constexpr double kShiftPreviousBuildDb = 10.0;
inline constexpr double kTrackChangeMaxDb = 2.5;
inline constexpr std::int64_t kChunkFrames = 4096;

enum class Tier { strict, loose, slow };

struct Candidate {
    double t_sec = 0.0;
    double score = 0.0;
    Tier tier = Tier::strict;
    bool snapped = false;
};

// The frame of time t at `rate` frames per second, limited to [0, n].
std::int64_t frame_of(double t, double rate, std::int64_t n);

// The window actually used for `window` frames over n values: max(1, min(window, n)).
std::int64_t effective_window(std::int64_t window, std::size_t n);

// Centred rolling mean / median over `window` frames, ends extended with the end values;
// an even window reaches one frame further back than forward. Equal to numpy's mean and
// median of each window (pairwise sums; the mean of the two middles; NaN gives NaN).
std::vector<double> rolling_mean(const Numpy& np, Values x, std::int64_t window);
std::vector<double> rolling_median(Values x, std::int64_t window);

// Mean power (squared level) of `low` between two times, plus 1e-10; 1e-10 alone for an
// empty, reversed or outside window.
double local_power(const Numpy& np, Values low, double rate, double start, double end);

// The median plausible beat interval within 30 s of t, or nothing when too few beats or
// intervals are there (the caller then answers its default).
std::optional<double> local_beat_period(const Numpy& np, Values beats, double t);

// Level jump in dB across beat `index`; minus infinity when it cannot be measured.
double beat_jump_db(const Numpy& np, Values low, double rate, Values beats, std::int64_t index);

// The beat a drop at t moves to, or nothing when it stays.
std::optional<std::size_t> position_target(const Numpy& np, Values low, double rate, Values beats, double t);

// Whether the level after a drop at t is high enough against the level before it for the
// drop not to be a change of track.
bool passes_track_change_guard(const Numpy& np, Values low, double rate, Values beats, double t);

// Breakdown candidates of an envelope (frames `hop` seconds apart) in breakdown order.
// A non-finite envelope or hop gives none.
std::vector<Candidate> breakdown_candidates(const Numpy& np, Values low, double hop, Values beats,
                                            Values downbeats);

// The candidate stage before suppression: the breakdown candidates (with whether each
// passed the level gate) and the downbeat slams, and the bar length that sets the
// suppression distance. `examined` is false when the envelope gives no drops at all (no
// candidate search takes place).
struct Stage {
    bool examined = false;
    double bar = 0.0;
    std::vector<Candidate> breakdowns;
    std::vector<bool> passed;
    std::vector<Candidate> slams;
};
// Whether the envelope is silent (75th percentile of its power at most 1e-12).
bool silent(const Numpy& np, Values low);
Stage candidate_stage(const Numpy& np, Values low, double rate, Values beats, Values downbeats);

}  // namespace drops
