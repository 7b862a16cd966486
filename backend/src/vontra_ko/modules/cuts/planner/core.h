#pragma once
// The cut planner's arithmetic, free of Python: energy bands, rhythm bars, the power-of-two
// snapping, the energy reference levels, the moment map of a scope and the bar-by-bar cut
// planning with its camera choice, shot lengths, coverage tests and air-time books.
//
// The planning works on device indices: 0 .. n-1 are the cameras of the plan in ascending id
// order; further indices name devices that only kept cuts mention (no footage). What needs the
// caller's objects (a device's spans, the rhythm of a moment, placing a cut) comes in through
// hooks, so their errors pass through unchanged.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace planner {

// Module constants.
inline constexpr int kDropContextBars = 16;
inline constexpr double kBreakdownEnergy = 0.35;
inline constexpr int kPhrase = 8;
inline constexpr double kNearWindow = 0.6;
inline constexpr double kEps = 1e-6;
inline constexpr double kRolePullBars = 2.0;
inline constexpr double kPrev2Bars = 1.0;
inline constexpr double kNearBars = 1.0;

enum class Moment { drop, breakdown, groove, buildup, mix };
inline constexpr int kMoments = 5;
const char* moment_name(Moment m);

// Camera roles of the affinity table, in its column order; `other_role` for any other name.
inline constexpr int kRoles = 7;
inline constexpr int kUnknownRole = -1;
extern const char* const kRoleNames[kRoles];
// Affinity of a role (index into kRoleNames, or kUnknownRole) for a moment; 0.6 when the row
// has no entry for the role.
double role_affinity(Moment m, int role);

// int(x) of a float that is NaN or infinite: Python raises, so the callers do too.
struct TruncError : std::domain_error {
    explicit TruncError(bool nan)
        : std::domain_error(nan ? "cannot convert float NaN to integer"
                                : "cannot convert float infinity to integer"),
          is_nan(nan) {}
    bool is_nan;
};
// Bad arguments of the numeric helpers (a rhythm of NaN, a doubling series without end).
struct ArgumentError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// A division or remainder by zero, which Python refuses: a float division by default, or the
// integer remainder of the near-tie pick.
struct ZeroDivision : std::domain_error {
    explicit ZeroDivision(const char* what = "float division by zero") : std::domain_error(what) {}
};

// trunc(x) as a double holding an integer; TruncError for NaN and infinities.
double trunc_checked(double x);

// (sum of band[i] * weight over the bands with samples) / (sum of their weights), with
// weights 0.5, 0.3, 0.2 for low, mid, high and CPython 3.12's compensated sums; {0.5} when
// no band has a sample. The result is as long as the shortest band taking part.
std::vector<double> combine_bands(std::span<const double> low, std::span<const double> mid,
                                  std::span<const double> high);

// The member of min_bars, 2 min_bars, 4 min_bars, ... not above max_bars nearest to bars (the
// smaller on a tie); min_bars when min_bars > max_bars. `doublings` is the member's k.
struct Snapped {
    double value;
    int doublings;
};
// ArgumentError when the series never passes max_bars (min_bars <= 0 or max_bars = +inf).
Snapped snap_pow2(double bars, double min_bars, double max_bars);

// (min_bars, max_bars) of a rhythm setting (clamped to 0..100); ArgumentError for NaN.
std::pair<int, int> rhythm_bars(double value);

// The sample window [i0, i1) of the reference levels of a scope, empty when i1 <= i0.
struct Window {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool empty() const { return end <= begin; }
};
Window percentile_window(std::size_t n, double rate, double scope_start, double scope_end);
// The sorted positions of the 10th and 90th percentile of a window of n samples.
std::pair<std::size_t, std::size_t> percentile_ranks(std::size_t n);
// (p10, p90) of a window without NaN, selected in place (the window is reordered);
// std::nullopt when a NaN is present (its order is Python's sort's to decide).
std::optional<std::pair<double, double>> select_levels(std::vector<double>& window);

// What the moment map reads of the planner input.
struct MomentInput {
    std::vector<double> energy;
    double rate = 0.0;
    std::vector<double> drops;
    std::vector<double> track_starts;
};

// The musical moments of one planning range.
class MomentMap {
public:
    // `input` must outlive the map. p10 and p90 are the range's reference levels.
    MomentMap(const MomentInput& input, double bar_sec, double p10, double p90);

    double bar_sec() const { return bar_sec_; }
    double p10() const { return p10_; }
    double p90() const { return p90_; }
    // (drop position in `drops`, build-up start) in drop order, one entry per distinct drop.
    const std::vector<std::pair<std::size_t, double>>& buildups() const { return buildups_; }

    double energy_at(double t) const;
    Moment at(double t) const;
    double buildup_progress(double t) const;

private:
    const MomentInput& in_;
    double bar_sec_, p10_, p90_;
    std::vector<std::pair<std::size_t, double>> buildups_;
};

// The edges of moment_segments: start, end, the downbeats inside, the zone edges, filtered to
// [start, end], distinct and ascending.
std::vector<double> segment_edges(const MomentMap& map, const MomentInput& in, std::span<const double> downbeats,
                                  double start, double end);

struct Span {
    double start, end;
};

// The fixed set-up of one planning call.
struct PlanSetup {
    double scope_start = 0.0, scope_end = 0.0, bar_sec = 0.0;
    std::vector<double> grid;   // the bar grid: scope downbeats and drops, distinct, ascending
    std::vector<double> drops;  // distinct drops of the scope, ascending
    bool follow_intensity = true;
    bool share_mode = false;
    std::uint32_t attempt = 0;  // the attempt reduced modulo 2^32
    // Per camera of the plan (ascending id order):
    std::vector<double> weights;  // weights.get(dev, 60)
    std::vector<int> roles;       // index into kRoleNames or kUnknownRole
    std::vector<double> shares;   // the camera's target share (share mode)
};

struct PlanHooks {
    // The spans of a device index, in stored order (empty for a device without coverage).
    std::function<const std::vector<Span>&(int dev)> spans;
    // rhythm_bars(rhythm[m]) of a moment.
    std::function<std::pair<int, int>(Moment m)> bars;
};

// The near-tie pick position among n candidates. n = 0 (a best value of NaN leaves no candidate
// near it) is the remainder by zero that Python refuses: ZeroDivision.
std::size_t near_tie_index(std::uint32_t attempt, std::uint64_t shot_index, std::size_t n);

// The planning state of one call and its operations.
class Planner {
public:
    Planner(PlanSetup setup, const MomentMap& moments, PlanHooks hooks);

    const PlanSetup& setup() const { return setup_; }
    int cameras() const { return static_cast<int>(setup_.weights.size()); }

    Moment moment_at(double t);
    std::pair<int, int> bars_range(double t);
    double min_shot_sec_at(double t);
    bool covers(int dev, double a, double b);
    double coverage_end(int dev, double t);
    double overlap(int dev, double a, double b);
    bool on_air(int dev, double t);
    double share(int dev) const;
    double target_end(double t, int dev);
    int choose(double t, int prev1, int prev2, std::uint64_t shot_index);
    int choose_by_share(double t, int prev1, int prev2, std::uint64_t shot_index);
    void account(int dev, double a, double b);

    // Air-time books: value per device index, and the order in which entries appeared.
    struct Books {
        std::vector<double> value;
        std::vector<bool> present;
        std::vector<int> order;
        void add(int dev, double amount);
    };
    const Books& entitled() const { return entitled_; }
    const Books& used() const { return used_; }

    // Places the cuts of the scope: `keep` holds the kept cuts (start, device index), sorted
    // and de-duplicated; emit_kept(k) places keep[k], emit_new(t, dev) a new cut. Both may
    // throw, which ends the walk.
    struct Kept {
        double start;
        int dev;
    };
    void walk(const std::vector<Kept>& keep, const std::function<void(std::size_t)>& emit_kept,
              const std::function<void(double, int)>& emit_new);

private:
    double energy_cached(double t);
    // The first span of dev, in stored order, that runs at t (start tolerant, end exclusive).
    const Span* running_span(int dev, double t);
    // First grid index above x / not below x.
    std::size_t grid_upper(double x) const;
    std::size_t grid_lower(double x) const;

    PlanSetup setup_;
    const MomentMap& moments_;
    PlanHooks hooks_;
    Books entitled_, used_;
    // The value at the last time asked: the walk asks for the same time many times in a row.
    template <class T>
    struct LastValue {
        bool valid = false;
        double t = 0.0;
        T value{};
        template <class F>
        T get(double at, F compute) {
            if (!(valid && t == at)) {
                value = compute();
                t = at;
                valid = true;
            }
            return value;
        }
    };
    LastValue<Moment> moment_memo_;
    LastValue<double> energy_memo_;
};

}  // namespace planner
