/*
 * Plans which camera is shown when: from the first grid point to the end of the scope it picks a
 * camera, finds where its shot ends and reports new and kept cuts through callbacks. MomentMap
 * sorts times into drop, buildup, mix, breakdown or groove from the drops, track starts and energy
 * envelope, and Planner uses that to set shot lengths and weigh cameras. In share mode the books
 * of entitled and used seconds link the steps: account must record a stretch before the next
 * choice reads them. Times are compared with a kEps slack in most places, so grid points, drops
 * and spans that differ by rounding still meet.
 */
#include "core.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pykit/listsort.h"
#include "pykit/pysum.h"

namespace planner {

namespace {

// clamp(x, 0, 1) as the planner writes it: 0.0 unless x > 0, 1.0 unless x < 1; NaN gives 0.0.
double clamp01(double x) {
    if (!(x > 0.0)) return 0.0;
    if (!(x < 1.0)) return 1.0;
    return x;
}

// min(a, b) / max(a, b) of Python: a unless b is strictly smaller / greater.
double py_min(double a, double b) {
    return b < a ? b : a;
}
double py_max(double a, double b) {
    return b > a ? b : a;
}

// An integral double clamped into [0, n] as a position.
std::size_t clamp_index(double v, std::size_t n) {
    // The bounds are tested before the cast because converting a double outside the range of
    // size_t is undefined.
    if (!(v > 0.0)) return 0;
    if (v >= static_cast<double>(n)) return n;
    return static_cast<std::size_t>(v);
}

// Index of the first element above x, so the one before it is the last element at or below x;
// lower gives the first element not below x. Both need v in ascending order.
std::size_t upper(const std::vector<double>& v, double x) {
    return static_cast<std::size_t>(std::upper_bound(v.begin(), v.end(), x) - v.begin());
}
std::size_t lower(const std::vector<double>& v, double x) {
    return static_cast<std::size_t>(std::lower_bound(v.begin(), v.end(), x) - v.begin());
}

// Columns follow the order of kRoleNames and rows the mapping in role_affinity, so a change to one
// must be made in the other. Values multiply a camera's weight in choose and kRolePullBars in
// choose_by_share.
constexpr double kAffinity[3][kRoles] = {
    // stage, wide, crowd, drone, dj, close, other
    {1.0, 1.0, 0.9, 0.8, 0.5, 0.4, 0.6},  // drop
    {0.6, 0.5, 0.4, 0.3, 1.0, 1.0, 0.5},  // breakdown
    {0.9, 0.7, 0.6, 0.5, 0.8, 0.8, 0.6},  // groove, also build-up and mix
};

}  // namespace

const char* const kRoleNames[kRoles] = {"stage", "wide", "crowd", "drone", "dj", "close", "other"};

const char* moment_name(Moment m) {
    switch (m) {
        case Moment::drop: return "drop";
        case Moment::breakdown: return "breakdown";
        case Moment::groove: return "groove";
        case Moment::buildup: return "buildup";
        case Moment::mix: return "mix";
    }
    return "groove";
}

double role_affinity(Moment m, int role) {
    // A role index outside the table gets 0.6, which is also the "other" value for a drop or
    // groove, though not for a breakdown.
    if (role < 0 || role >= kRoles) return 0.6;
    const int row = m == Moment::drop ? 0 : m == Moment::breakdown ? 1 : 2;
    return kAffinity[row][role];
}

double trunc_checked(double x) {
    if (std::isnan(x)) throw TruncError(true);
    if (std::isinf(x)) throw TruncError(false);
    return std::trunc(x);
}

// Weighted mean of the bands that have samples, cut to the shortest of them. An empty band drops
// out together with its weight: low 0.6 and high 0.2 without mid give (0.3 + 0.04) / 0.7, about
// 0.486. With no band at all the result is a single neutral 0.5.
std::vector<double> combine_bands(std::span<const double> low, std::span<const double> mid,
                                  std::span<const double> high) {
    const std::span<const double> bands[3] = {low, mid, high};
    constexpr double weights[3] = {0.5, 0.3, 0.2};
    pykit::NeumaierSum total;
    std::size_t n = std::numeric_limits<std::size_t>::max();
    bool any = false;
    for (int b = 0; b < 3; ++b) {
        if (bands[b].empty()) continue;
        any = true;
        n = std::min(n, bands[b].size());
        total.add(weights[b]);
    }
    if (!any) return {0.5};
    const double weight_total = total.value();
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        pykit::NeumaierSum acc;
        for (int b = 0; b < 3; ++b)
            if (!bands[b].empty()) acc.add(bands[b][i] * weights[b]);
        out[i] = acc.value() / weight_total;
    }
    return out;
}

// Finds the term of min_bars, 2 * min_bars, 4 * min_bars and so on up to max_bars that lies
// nearest to bars, with its number of doublings. The strict comparison gives a tie to the smaller
// term: 6 between 1 and 16 is 2 away from both 4 and 8 and yields 4. When min_bars is above
// max_bars the loop does not run and min_bars comes back.
Snapped snap_pow2(double bars, double min_bars, double max_bars) {
    // These inputs would loop forever: doubling zero or a negative number never gets past
    // max_bars, and an infinite max_bars is never exceeded.
    if (min_bars <= max_bars && (min_bars <= 0.0 || std::isinf(max_bars)))
        throw ArgumentError("the doubling series from min_bars never passes max_bars: min_bars must be "
                            "above 0 and max_bars finite");
    Snapped best{min_bars, 0};
    double best_dist = std::fabs(bars - min_bars);
    double b = min_bars;
    for (int k = 0; b <= max_bars; ++k, b *= 2) {
        const double dist = std::fabs(bars - b);
        if (dist < best_dist) {
            best = {b, k};
            best_dist = dist;
        }
    }
    return best;
}

// Interpolates between knots of {setting, min bars, max bars}, then snaps both results to powers
// of two. A setting of 65 lies 0.6 of the way from 50 to 75, giving 1.4 and 5.6 bars, which snap
// to (1, 4). NaN is refused first because it would pass the clamp and match no segment.
std::pair<int, int> rhythm_bars(double value) {
    if (std::isnan(value)) throw ArgumentError("rhythm setting is NaN");
    constexpr double knots[5][3] = {{0, 8, 16}, {25, 4, 8}, {50, 2, 8}, {75, 1, 4}, {100, 1, 2}};
    const double r = value > 100.0 ? 100.0 : (value < 0.0 ? 0.0 : value);
    for (int k = 0; k + 1 < 5; ++k) {
        const auto& a = knots[k];
        const auto& b = knots[k + 1];
        if (r <= b[0]) {
            const double t = (r - a[0]) / (b[0] - a[0]);
            const double lo = a[1] + t * (b[1] - a[1]);
            const double hi = a[2] + t * (b[2] - a[2]);
            return {static_cast<int>(snap_pow2(lo, 1, 16).value), static_cast<int>(snap_pow2(hi, 1, 16).value)};
        }
    }
    return {1, 2};  // not reached: r <= 100
}

// Half-open sample range for a stretch of time; the added 1 takes in the sample at scope_end. At
// 10 samples a second, 1.0 to 2.0 gives [10, 21), then cut to the envelope length.
Window percentile_window(std::size_t n, double rate, double scope_start, double scope_end) {
    const double i0 = trunc_checked(scope_start * rate);
    const double i1 = trunc_checked(scope_end * rate) + 1.0;
    // A window whose upper index is not above its lower one is empty, also when that index
    // is negative (it is never read from the end of the envelope).
    return {clamp_index(i0, n), clamp_index(i1, n)};
}

// Ranks are rounded down, without interpolation: 11 samples give 1 and 9, 6 samples give 0 and 4.
// n must be at least 1, since n - 1 would wrap around for 0.
std::pair<std::size_t, std::size_t> percentile_ranks(std::size_t n) {
    const double last = static_cast<double>(n - 1);
    return {static_cast<std::size_t>(last * 0.1), static_cast<std::size_t>(last * 0.9)};
}

// Picks the two levels by partial sorting, which reorders the caller's vector; it must not be
// empty. NaN is ruled out first because nth_element needs a consistent order.
std::optional<std::pair<double, double>> select_levels(std::vector<double>& window) {
    if (std::any_of(window.begin(), window.end(), [](double x) { return std::isnan(x); })) return std::nullopt;
    const auto [lo, hi] = percentile_ranks(window.size());
    std::nth_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(hi), window.end());
    const double p90 = window[hi];
    // The first pass left nothing above p90 before position hi, so the lower level can be sought
    // there alone. With one or two samples both ranks are 0, this range is empty and both levels
    // are the same sample.
    std::nth_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(lo),
                     window.begin() + static_cast<std::ptrdiff_t>(hi));
    return std::pair{window[lo], p90};
}

MomentMap::MomentMap(const MomentInput& input, double bar_sec, double p10, double p90)
    : in_(input), bar_sec_(bar_sec), p10_(p10), p90_(p90) {
    // Gives each drop a build-up of 16 bars if energy rises by at least 0.12 from 16 bars before
    // it to 1 bar before it, else 8 bars. With 2-second bars and a drop at 100, energy at 98 is
    // compared with that at 68, and the build-up starts at 68 or 84. energy_at reads the bar
    // length and both levels, so they must be set before this loop.
    for (std::size_t k = 0; k < in_.drops.size(); ++k) {
        const double d = in_.drops[k];
        const double rise = energy_at(d - bar_sec_) - energy_at(d - 16 * bar_sec_);
        const double length = rise >= 0.12 ? 16.0 : 8.0;
        const double start = d - length * bar_sec_;
        // A repeated drop time updates its existing entry, so there is one build-up per distinct
        // time, in order of first appearance.
        auto same = std::find_if(buildups_.begin(), buildups_.end(),
                                 [&](const auto& e) { return in_.drops[e.first] == d; });
        if (same == buildups_.end())
            buildups_.emplace_back(k, start);
        else
            same->second = start;
    }
}

double MomentMap::energy_at(double t) const {
    const std::size_t n = in_.energy.size();
    const double rate = in_.rate;
    const std::size_t i0 = clamp_index(trunc_checked((t - 2.0) * rate), n);
    const std::size_t i1 = clamp_index(trunc_checked((t + 2.0) * rate) + 1.0, n);
    if (i1 <= i0 || p90_ - p10_ < kEps) return 0.5;
    pykit::NeumaierSum sum;
    for (std::size_t i = i0; i < i1; ++i) sum.add(in_.energy[i]);
    const double mean = sum.value() / static_cast<double>(i1 - i0);
    return clamp01((mean - p10_) / (p90_ - p10_));
}

// The order of the tests is the priority where zones overlap: drop, then buildup, then mix, and
// energy decides only what is left. A track start at 0 or below makes no mix zone.
Moment MomentMap::at(double t) const {
    for (double d : in_.drops)
        if (d - kEps <= t && t < d + kDropContextBars * bar_sec_) return Moment::drop;
    for (const auto& [k, b] : buildups_)
        if (b - kEps <= t && t < in_.drops[k]) return Moment::buildup;
    for (double s : in_.track_starts)
        if (s > 0 && s - 16 * bar_sec_ - kEps <= t && t < s + 8 * bar_sec_) return Moment::mix;
    return energy_at(t) < kBreakdownEnergy ? Moment::breakdown : Moment::groove;
}

double MomentMap::buildup_progress(double t) const {
    for (const auto& [k, b] : buildups_) {
        const double d = in_.drops[k];
        // b <= t < d means d - b is above zero here.
        if (b <= t && t < d) return clamp01((t - b) / (d - b));
    }
    return 0.0;
}

// Cuts the range at downbeats and at the bar offsets around drops, build-ups and track starts.
// Offsets can fall outside the range, so edges are filtered after they are gathered. Only exactly
// equal times are merged; edges a rounding error apart both stay.
std::vector<double> segment_edges(const MomentMap& map, const MomentInput& in, std::span<const double> downbeats,
                                  double start, double end) {
    const double bar = map.bar_sec();
    std::vector<double> edges{start, end};
    for (double b : downbeats)
        if (start <= b && b < end) edges.push_back(b);
    for (double d : in.drops) {
        edges.push_back(d);
        edges.push_back(d + 16 * bar);
    }
    for (const auto& e : map.buildups()) edges.push_back(e.second);
    for (double s : in.track_starts)
        if (s > 0) {
            edges.push_back(s - 16 * bar);
            edges.push_back(s + 8 * bar);
        }
    std::vector<double> kept;
    for (double x : edges)
        if (start <= x && x <= end) kept.push_back(x);
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    return kept;
}

std::size_t near_tie_index(std::uint32_t attempt, std::uint64_t shot_index, std::size_t n) {
    if (n == 0) throw ZeroDivision("integer modulo by zero");
    const std::uint32_t a = attempt;
    // Unsigned 32-bit arithmetic wraps by definition, so the same attempt and shot index repeat
    // the same choice, while a new attempt can vary it. Attempt 0 and shot 1 give h = 40503, then
    // 2531 after the shift, which is index 2 of 3.
    const std::uint32_t h = a * 2654435761u + static_cast<std::uint32_t>(shot_index) * 40503u + a * a * 97u;
    return static_cast<std::size_t>(h >> 4) % n;
}

void Planner::Books::add(int dev, double amount) {
    const auto i = static_cast<std::size_t>(dev);
    if (i >= value.size()) {
        value.resize(i + 1, 0.0);
        present.resize(i + 1, false);
    }
    // order lists a camera once, at its first add, even if the amount is 0. dev must not be
    // negative, as it is used as an index.
    if (!present[i]) {
        present[i] = true;
        order.push_back(dev);
    }
    value[i] += amount;
}

Planner::Planner(PlanSetup setup, const MomentMap& moments, PlanHooks hooks)
    : setup_(std::move(setup)), moments_(moments), hooks_(std::move(hooks)) {}

// Memoised by exact time, because one step of walk asks about the same t from several methods.
Moment Planner::moment_at(double t) {
    return moment_memo_.get(t, [&] { return moments_.at(t); });
}

double Planner::energy_cached(double t) {
    return energy_memo_.get(t, [&] { return moments_.energy_at(t); });
}

std::pair<int, int> Planner::bars_range(double t) {
    return hooks_.bars(moment_at(t));
}

double Planner::min_shot_sec_at(double t) {
    return bars_range(t).first * setup_.bar_sec;
}

// One span must hold the whole stretch; two spans that meet inside it do not count together.
bool Planner::covers(int dev, double a, double b) {
    for (const Span& s : hooks_.spans(dev))
        if (s.start - kEps <= a && b <= s.end + kEps) return true;
    return false;
}

// The pointer leads into the sequence given by the spans hook and is valid only as long as that
// is. A span no longer runs at its own end time.
const Span* Planner::running_span(int dev, double t) {
    for (const Span& s : hooks_.spans(dev))
        if (s.start - kEps <= t && t < s.end) return &s;
    return nullptr;
}

double Planner::coverage_end(int dev, double t) {
    const Span* s = running_span(dev, t);
    return s ? s->end : t;
}

// Sums the covered seconds over the spans: 10 to 20 against spans 5-12 and 15-30 gives 2 + 5 = 7.
// Spans that overlap each other are counted twice.
double Planner::overlap(int dev, double a, double b) {
    double total = 0.0;
    for (const Span& s : hooks_.spans(dev)) total += py_max(0.0, py_min(s.end, b) - py_max(a, s.start));
    return total;
}

bool Planner::on_air(int dev, double t) {
    return running_span(dev, t) != nullptr;
}

double Planner::share(int dev) const {
    if (dev >= 0 && dev < cameras()) return setup_.shares[static_cast<std::size_t>(dev)];
    return 0.0;
}

std::size_t Planner::grid_upper(double x) const {
    return upper(setup_.grid, x);
}
std::size_t Planner::grid_lower(double x) const {
    return lower(setup_.grid, x);
}

// Finds the end of a shot from t in grid steps: a length from the intensity, a shift to a phrase
// boundary, the minimum length, then cuts at the camera's coverage, the next drop and the scope
// end. The later cuts may leave less than the minimum, or even return t itself; shot_end in walk
// deals with that.
double Planner::target_end(double t, int dev) {
    const auto& grid = setup_.grid;
    const auto& drops = setup_.drops;
    const Moment ctx = moment_at(t);
    const auto [min_bars, max_bars] = bars_range(t);
    double intensity = setup_.follow_intensity ? energy_cached(t) : 0.5;
    if (ctx == Moment::drop && setup_.follow_intensity) intensity = py_min(intensity + 0.5, 1.0);
    if (ctx == Moment::buildup) intensity = (intensity + moments_.buildup_progress(t)) / 2;
    // Higher intensity means shorter shots: a range of 2 to 8 bars at 0.5 gives 5, which snaps to
    // 4, and at 1.0 gives 2. In a build-up the progress is averaged in, so shots tighten towards
    // the drop.
    const double bars_f = max_bars - (max_bars - min_bars) * intensity;
    const auto bars = static_cast<std::ptrdiff_t>(snap_pow2(bars_f, min_bars, max_bars).value);
    const auto len = static_cast<std::ptrdiff_t>(grid.size());
    const auto idx = static_cast<std::ptrdiff_t>(grid_lower(t - kEps));
    std::ptrdiff_t tgt = idx + bars;
    // Phrases are counted from the last drop at or before t, or from the first grid point when
    // there is none.
    const std::ptrdiff_t di = static_cast<std::ptrdiff_t>(upper(drops, t + kEps)) - 1;
    const std::ptrdiff_t origin =
        di >= 0 ? static_cast<std::ptrdiff_t>(grid_lower(drops[static_cast<std::size_t>(di)] - kEps)) : 0;
    // Nearest candidates come first, and the later one wins at equal distance. If none within two
    // steps is on a phrase boundary, tgt stays as it was.
    for (std::ptrdiff_t delta : {0, 1, -1, 2, -2}) {
        const std::ptrdiff_t cand = tgt + delta;
        if (cand > 0 && cand < len && (cand - origin) % kPhrase == 0) {
            tgt = cand;
            break;
        }
    }
    // The phrase shift can go back as far as idx itself: 10 + 2 bars moved by -2 is 10, a shot of
    // no length. This restores the minimum, and the loop then steps on where grid intervals are
    // too short in seconds.
    tgt = std::max(tgt, idx + min_bars);
    while (tgt < len && grid[static_cast<std::size_t>(tgt)] - t < min_shot_sec_at(t) - kEps) ++tgt;
    double end = tgt < len ? grid[static_cast<std::size_t>(tgt)] : setup_.scope_end;
    const double cov_end = coverage_end(dev, t);
    if (end > cov_end + kEps) {
        // Prefers the last grid point the camera still covers, and ends off the grid only when no
        // such point lies after t. If the camera is not running at t, cov_end is t and so is the
        // end.
        const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(grid_upper(cov_end + kEps)) - 1;
        end = (j >= 0 && grid[static_cast<std::size_t>(j)] > t + kEps) ? grid[static_cast<std::size_t>(j)] : cov_end;
    }
    const std::size_t next_di = upper(drops, t + kEps);
    if (next_di < drops.size() && drops[next_di] < end - kEps) end = drops[next_di];
    return py_min(end, setup_.scope_end);
}

namespace {

struct Candidate {
    double value;
    int dev;
};

// Sorts by value descending, then id ascending (ids ascend with the index), and keeps the
// near band; the pick is the best or the near-tie index. The sort is Python's, on the key
// (-value, id): a NaN value compares neither below nor above any other, which leaves
// std::stable_sort without an order (and a different pool), and Python's sort with its own.
int pick(std::vector<Candidate>& pool, bool by_ratio, double margin, std::uint32_t attempt,
         std::uint64_t shot_index) {
    pykit::list_sort(pool, [](const Candidate& a, const Candidate& b) {
        if (a.value != b.value) return -a.value < -b.value;
        return a.dev < b.dev;
    });
    const double best = pool.front().value;
    // The share keys can be negative, and a factor below 1 would then lift the bound above the
    // best, so that mode subtracts. By ratio, a best of 0.8 and margin 0.9 keep 0.72 and up; by
    // difference, a best of 5 and margin 2 keep 3 and up.
    const double bound = by_ratio ? best * margin : best - margin;
    std::vector<int> near;
    for (const Candidate& c : pool)
        if (c.value >= bound) near.push_back(c.dev);
    if (near.size() == 1) return near.front();
    return near[near_tie_index(attempt, shot_index, near.size())];
}

}  // namespace

// Scores cameras by weight, role affinity and rotation: weight 80 with affinity 0.9 gives 0.72,
// half of that for the camera before last and 0 for the previous one. The previous camera stays in
// the pool, so it can still be returned when nothing else is available, and walk then prolongs its
// shot.
int Planner::choose(double t, int prev1, int prev2, std::uint64_t shot_index) {
    if (setup_.share_mode) return choose_by_share(t, prev1, prev2, shot_index);
    const Moment ctx = moment_at(t);
    const double w = min_shot_sec_at(t);
    std::vector<Candidate> scored, fallback;
    for (int dev = 0; dev < cameras(); ++dev) {
        const double weight = setup_.weights[static_cast<std::size_t>(dev)];
        if (weight <= 0) continue;
        const double base = weight / 100.0 * role_affinity(ctx, setup_.roles[static_cast<std::size_t>(dev)]);
        const double rotation = dev == prev1 ? 0.0 : (dev == prev2 ? 0.5 : 1.0);
        const double score = base * rotation;
        if (covers(dev, t, t + w)) {
            scored.push_back({score, dev});
        } else {
            // Partial coverage scales the score by the covered part of the minimum shot, and
            // counts only if no camera covers it fully.
            const double ov = overlap(dev, t, t + w);
            if (ov > kEps) {
                if (w == 0.0) throw ZeroDivision();
                fallback.push_back({score * ov / w, dev});
            }
        }
    }
    std::vector<Candidate>& pool = scored.empty() ? fallback : scored;
    if (pool.empty()) {
        int best = 0;
        // With nothing covering t, the heaviest weight wins regardless of coverage; equal weights
        // go to the higher index.
        for (int dev = 1; dev < cameras(); ++dev)
            if (!(setup_.weights[static_cast<std::size_t>(dev)] < setup_.weights[static_cast<std::size_t>(best)]))
                best = dev;
        return best;
    }
    return pick(pool, true, kNearWindow, setup_.attempt, shot_index);
}

int Planner::choose_by_share(double t, int prev1, int prev2, std::uint64_t shot_index) {
    const Moment ctx = moment_at(t);
    const double w = min_shot_sec_at(t);
    std::vector<Candidate> full, partial;
    for (int dev = 0; dev < cameras(); ++dev) {
        if (share(dev) <= 0) continue;
        const auto i = static_cast<std::size_t>(dev);
        const double entitled = i < entitled_.value.size() ? entitled_.value[i] : 0.0;
        const double used = i < used_.value.size() ? used_.value[i] : 0.0;
        if (setup_.bar_sec == 0.0) throw ZeroDivision();
        // How many bars the camera is behind its share: 30 seconds entitled and 20 used with
        // 2-second bars make 5. Being ahead gives a negative value.
        double key = (entitled - used) / setup_.bar_sec;
        key = key + kRolePullBars * role_affinity(ctx, setup_.roles[i]);
        if (dev == prev1)
            key = key - 1000000.0;
        else if (dev == prev2)
            key = key - kPrev2Bars;
        if (covers(dev, t, t + w))
            full.push_back({key, dev});
        else if (overlap(dev, t, t + w) > kEps)
            partial.push_back({key, dev});
    }
    std::vector<Candidate>& pool = full.empty() ? partial : full;
    if (pool.empty()) {
        int best = 0;
        for (int dev = 1; dev < cameras(); ++dev)
            if (!(share(dev) < share(best))) best = dev;
        return best;
    }
    return pick(pool, false, kNearBars, setup_.attempt, shot_index);
}

// Splits the stretch among cameras on air at its start in proportion to their shares, and books
// covered seconds to the one shown. Shares of 60 and 20 over 8 seconds earn 6 and 2; a camera off
// air earns nothing and so builds up no claim.
void Planner::account(int dev, double a, double b) {
    if (!setup_.share_mode || b <= a) return;
    std::vector<Candidate> live;
    double total = 0.0;
    for (int d = 0; d < cameras(); ++d) {
        const double s = share(d);
        if (s > 0 && on_air(d, a)) {
            live.push_back({s, d});
            total += s;
        }
    }
    if (total > 0)
        for (const Candidate& c : live) entitled_.add(c.dev, c.value / total * (b - a));
    used_.add(dev, overlap(dev, a, b));
}

// Needs a grid with at least one point, and keep in order of start, as ki moves through it once. A
// turn prolongs the running shot, takes a due kept cut or opens a new shot.
void Planner::walk(const std::vector<Kept>& keep, const std::function<void(std::size_t)>& emit_kept,
                   const std::function<void(double, int)>& emit_new) {
    const auto& grid = setup_.grid;
    const auto& drops = setup_.drops;
    const double scope_end = setup_.scope_end;
    std::size_t ki = 0;
    int prev1 = -1, prev2 = -1;
    std::uint64_t shot_index = 0;
    bool placed = false;
    double last_start = 0.0;
    int last_dev = -1;
    double t = grid.front();

    // The end of a shot from `start`: bounded by the pending kept cut, moved to the next grid
    // point when it would not lie after the start; nullopt when even that does not help.
    auto shot_end = [&](double start, int dev) -> std::optional<double> {
        double end = target_end(start, dev);
        if (ki < keep.size()) end = py_min(end, keep[ki].start);
        if (end <= start + kEps) {
            const std::size_t j = grid_upper(start + kEps);
            end = j < grid.size() ? grid[j] : scope_end;
            // The next grid point may lie beyond the pending kept cut, so the bound is applied
            // again.
            if (ki < keep.size()) end = py_min(end, keep[ki].start);
            if (end <= start + kEps) return std::nullopt;
        }
        return end;
    };

    while (t < scope_end - kEps) {
        const std::size_t nd = upper(drops, t + kEps);
        const double min_shot_sec = min_shot_sec_at(t);
        if (placed && nd < drops.size()) {
            const double next_drop = drops[nd];
            const bool keep_before_drop = ki < keep.size() && keep[ki].start < next_drop - kEps;
            // A cut here would leave a shot shorter than the minimum before the drop: with 4
            // seconds required at t = 10 and a drop at 12, it would last 2. The running shot is
            // held up to the drop instead, if its camera covers it from its start and no kept cut
            // comes earlier.
            if (t + kEps < next_drop && next_drop < t + min_shot_sec - kEps && !keep_before_drop &&
                covers(last_dev, last_start, next_drop)) {
                account(last_dev, t, next_drop);
                t = next_drop;
                continue;
            }
        }
        double start;
        int dev;
        if (ki < keep.size() && keep[ki].start <= t + kEps) {
            start = keep[ki].start;
            dev = keep[ki].dev;
            // Advanced before shot_end runs, so that the shot is bounded by the following kept cut
            // and not by its own start.
            ++ki;
            emit_kept(ki - 1);
        } else {
            dev = choose(t, prev1, prev2, shot_index);
            // The same camera again is no cut: nothing is emitted, and the rotation and shot index
            // stay as they are.
            if (dev == prev1 && placed) {
                const std::optional<double> end = shot_end(t, dev);
                if (!end) break;
                account(dev, t, *end);
                t = *end;
                continue;
            }
            start = t;
            emit_new(t, dev);
        }
        placed = true;
        last_start = start;
        last_dev = dev;
        const std::optional<double> end = shot_end(start, dev);
        if (!end) break;
        // Must come before the next choose, which reads these books in share mode.
        account(dev, start, *end);
        prev2 = prev1;
        prev1 = dev;
        ++shot_index;
        t = *end;
    }
}

}  // namespace planner
