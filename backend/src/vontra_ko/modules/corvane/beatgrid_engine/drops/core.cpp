/*
 * Turns a low-band envelope and a beat grid into scored drop candidates, and decides whether a
 * found drop stays and where it belongs. candidate_stage drives the search: it sets the bar length
 * and loudness levels, takes the breakdown returns from breakdown_candidates and adds downbeats
 * where the power jumps and holds. passes_track_change_guard and position_target each work on a
 * single time and measure power through local_power. Times become frames through frame_of, whose
 * limits keep index ranges inside the envelope. The functions share no state.
 */
#include "core.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace drops {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Nearest integer, ties to even (the default rounding mode), of a finite value.
double nearest(double x) {
    return std::nearbyint(x);
}

std::vector<double> squares(Values x) {
    std::vector<double> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] * x[i];
    return out;
}

// Repeats the end values so that the result holds x.size() + w - 1 values, exactly one full window
// per input value. With w = 4, two copies go in front and one behind. x must not be empty, since
// its front and back are read.
std::vector<double> padded_copy(Values x, std::int64_t w) {
    const auto left = static_cast<std::size_t>(w / 2);
    const auto right = static_cast<std::size_t>(w - 1) - left;
    std::vector<double> padded;
    padded.reserve(x.size() + left + right);
    padded.insert(padded.end(), left, x.front());
    padded.insert(padded.end(), x.begin(), x.end());
    padded.insert(padded.end(), right, x.back());
    return padded;
}

// Counts over positions 0..size-1 with the k-th occupied position found by descent.
class OrderTree {
public:
    // tree_ is a Fenwick tree counted from 1, hence the extra slot. top_ becomes the largest power
    // of two not above size, the first stride of kth.
    explicit OrderTree(std::size_t size) : tree_(size + 1, 0) {
        while (top_ * 2 <= size) top_ *= 2;
    }
    void add(std::size_t pos, int delta) {
        // i & (~i + 1) is the lowest set bit of i; adding it leads to the next node whose range
        // covers pos.
        for (std::size_t i = pos + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += delta;
    }
    // The position of the k-th occupied slot (k from 0).
    std::size_t kth(std::int64_t k) const {
        // Skips a block of positions when its count is at most k, and takes that count off k. With
        // positions 1 and 3 of 4 occupied, k = 1 refuses the block of four (count 2), skips the
        // first two (count 1), then position 2 (count 0), and returns 3. k must be below the
        // number of occupied positions.
        std::size_t pos = 0;
        for (std::size_t step = top_; step > 0; step /= 2) {
            if (pos + step < tree_.size() && tree_[pos + step] <= k) {
                pos += step;
                k -= tree_[pos];
            }
        }
        return pos;
    }

private:
    std::vector<std::int64_t> tree_;
    std::size_t top_ = 1;
};

}  // namespace

std::int64_t frame_of(double t, double rate, std::int64_t n) {
    const double x = t * rate;
    // NaN has to go first, since it fails both limit tests below and would reach the integer cast.
    // Those tests also catch infinities and values too large to convert. At 10 frames per second
    // 0.25 s is 2.5 and gives frame 2, while 0.75 s is 7.5 and gives frame 8.
    if (std::isnan(x)) throw std::domain_error("cannot convert float NaN to integer");
    if (x >= static_cast<double>(n)) return n;
    if (x <= 0.0) return 0;
    return std::clamp(static_cast<std::int64_t>(nearest(x)), std::int64_t{0}, n);
}

std::int64_t effective_window(std::int64_t window, std::size_t n) {
    return std::max<std::int64_t>(1, std::min<std::int64_t>(window, static_cast<std::int64_t>(n)));
}

std::vector<double> rolling_mean(const Numpy& np, Values x, std::int64_t window) {
    if (x.empty()) return {};
    const std::int64_t w = effective_window(window, x.size());
    if (w == 1) return {x.begin(), x.end()};
    const std::vector<double> padded = padded_copy(x, w);
    std::vector<double> out(x.size());
    // Each window is averaged afresh; a running sum would round differently from np.mean.
    for (std::size_t t = 0; t < out.size(); ++t)
        out[t] = np.mean(Values(padded.data() + t, static_cast<std::size_t>(w)));
    return out;
}

std::vector<double> rolling_median(Values x, std::int64_t window) {
    if (x.empty()) return {};
    const std::int64_t w = effective_window(window, x.size());
    if (w == 1) return {x.begin(), x.end()};
    const std::vector<double> padded = padded_copy(x, w);
    const std::size_t m = padded.size();
    // Rank every value once (NaN apart); the window is then a set of ranks whose middle
    // ones are found in logarithmic time.
    std::vector<std::size_t> order;
    order.reserve(m);
    // NaN has no place in the sort order, so it gets no rank and is counted in nans instead.
    for (std::size_t i = 0; i < m; ++i)
        if (!std::isnan(padded[i])) order.push_back(i);
    // Equal values still get different ranks, so each padded position owns one tree slot and can
    // leave without disturbing its equals.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return padded[a] < padded[b]; });
    constexpr std::size_t kNoRank = static_cast<std::size_t>(-1);
    std::vector<std::size_t> rank(m, kNoRank);
    for (std::size_t r = 0; r < order.size(); ++r) rank[order[r]] = r;

    OrderTree tree(order.size());
    std::int64_t nans = 0;
    auto enter = [&](std::size_t i, int delta) {
        if (rank[i] == kNoRank)
            nans += delta;
        else
            tree.add(rank[i], delta);
    };
    const auto width = static_cast<std::size_t>(w);
    // Only w - 1 values go in here. Each pass of the loop below adds the newest, reads the median
    // and then removes the oldest, so the window holds exactly w values when it is read.
    for (std::size_t i = 0; i + 1 < width; ++i) enter(i, +1);
    std::vector<double> out(x.size());
    for (std::size_t t = 0; t < out.size(); ++t) {
        enter(t + width - 1, +1);
        // Without NaN the tree holds w ranks, which keeps the lookups below in range. For w = 5
        // the middle is occupied slot 2, for w = 4 slots 1 and 2.
        if (nans > 0) {
            out[t] = kNaN;
        } else if (w % 2 == 1) {
            out[t] = padded[order[tree.kth(w / 2)]];
        } else {
            out[t] = (padded[order[tree.kth(w / 2 - 1)]] + padded[order[tree.kth(w / 2)]]) / 2.0;
        }
        enter(t, -1);
    }
    return out;
}

double local_power(const Numpy& np, Values low, double rate, double start, double end) {
    const auto n = static_cast<std::int64_t>(low.size());
    const std::int64_t i0 = frame_of(start, rate, n);
    const std::int64_t i1 = frame_of(end, rate, n);
    if (i1 <= i0) return 1e-10;
    const std::vector<double> power =
        squares(low.subspan(static_cast<std::size_t>(i0), static_cast<std::size_t>(i1 - i0)));
    return np.mean(power) + 1e-10;
}

std::optional<double> local_beat_period(const Numpy& np, Values beats, double t) {
    if (beats.empty()) return std::nullopt;
    std::vector<double> selected;
    // Both limits are open, and a NaN time selects nothing. Intervals run between neighbours in
    // the selection, so the long gap left by a missing beat falls outside 0.3 to 0.7 s and is
    // dropped.
    for (double b : beats)
        if (b > t - 30.0 && b < t + 30.0) selected.push_back(b);
    if (selected.size() < 8) return std::nullopt;
    std::vector<double> plausible;
    for (std::size_t i = 1; i < selected.size(); ++i) {
        const double ibi = selected[i] - selected[i - 1];
        if (ibi > 0.3 && ibi < 0.7) plausible.push_back(ibi);
    }
    if (plausible.size() < 4) return std::nullopt;
    return np.median(plausible);
}

double beat_jump_db(const Numpy& np, Values low, double rate, Values beats, std::int64_t index) {
    const auto n = static_cast<std::int64_t>(beats.size());
    if (index < 1 || index + 1 >= n) return -kInf;
    const auto i = static_cast<std::size_t>(index);
    const double before = beats[i] - beats[i - 1];
    const double after = beats[i + 1] - beats[i];
    // Negated so that a NaN interval is refused too.
    if (!(0.3 <= before && before <= 0.7 && 0.3 <= after && after <= 0.7)) return -kInf;
    const double pre = local_power(np, low, rate, beats[i - 1], beats[i]);
    const double post = local_power(np, low, rate, beats[i], beats[i + 1]);
    return 10.0 * std::log10(post / pre);
}

std::optional<std::size_t> position_target(const Numpy& np, Values low, double rate, Values beats, double t) {
    const auto n = static_cast<std::int64_t>(beats.size());
    if (n < 12) return std::nullopt;
    // beats must be ascending for this search. index may be n here; distance answers infinity
    // outside the grid, so both neighbours can be compared, and a tie goes to the earlier beat.
    auto index = static_cast<std::int64_t>(std::lower_bound(beats.begin(), beats.end(), t) - beats.begin());
    auto distance = [&](std::int64_t i) {
        return (i >= 0 && i < n) ? std::fabs(beats[static_cast<std::size_t>(i)] - t) : kInf;
    };
    if (distance(index - 1) <= distance(index)) index -= 1;
    // The beats measured below reach from index - 2 to index + 8, and each needs a neighbour on
    // both sides; the limits 3 and 9 follow from that.
    if (distance(index) > 0.15 || index < 3 || index + 9 >= n) return std::nullopt;
    const double base = beat_jump_db(np, low, rate, beats, index);
    if (!std::isfinite(base) || base >= kShiftBaseMaxDb) return std::nullopt;
    const double previous = beat_jump_db(np, low, rate, beats, index - 1);
    const double build = beat_jump_db(np, low, rate, beats, index - 2);
    bool any = false;
    double jump = 0.0;
    std::int64_t target = 0;
    // The first offer is taken whatever its value, later ones only when strictly higher, so on
    // equal jumps the earlier offer stays.
    auto offer = [&](double j, std::int64_t k) {
        if (!any || j > jump) {
            jump = j;
            target = k;
        }
        any = true;
    };
    // The beat before the drop competes only when the beat before that one already rose by 10 dB.
    // The eight beats ahead compete only when the drop's own beat rises by less than 3 dB.
    if (build >= kShiftPreviousBuildDb) offer(previous, index - 1);
    if (base < kShiftForwardBaseMaxDb)
        for (std::int64_t offset = 1; offset <= 8; ++offset)
            offer(beat_jump_db(np, low, rate, beats, index + offset), index + offset);
    // With base = 2 the winner needs 17 dB; with base = -4 the absolute limit of 15 dB decides.
    if (!any || jump < kShiftJumpMinDb || jump - base < kShiftMarginDb) return std::nullopt;
    return static_cast<std::size_t>(target);
}

bool passes_track_change_guard(const Numpy& np, Values low, double rate, Values beats, double t) {
    // At the default period each window lasts 15 s. Both are cut at the envelope's ends, so a drop
    // at 0 has nothing before it and pre is the bare 1e-10.
    const double bp = local_beat_period(np, beats, t).value_or(kDefaultBeatPeriodS);
    const double pre = local_power(np, low, rate, t - 32.0 * bp, t);
    const double post = local_power(np, low, rate, t, t + 32.0 * bp);
    // The 2.5 dB limit asks for about 1.78 times the power. Negating the comparison lets a NaN
    // ratio pass.
    return !(10.0 * std::log10(post / pre) < kTrackChangeMaxDb);
}

namespace {

double clip01(double v) {
    if (std::isnan(v)) return v;
    return std::min(std::max(v, 0.0), 1.0);
}

double mean_square(const Numpy& np, Values x) {
    if (x.empty()) return 1e-12;
    return np.mean(squares(x)) + 1e-12;
}

bool all_finite(Values x) {
    return std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

std::vector<Candidate> breakdown_candidates(const Numpy& np, Values low, double hop, Values beats,
                                            Values downbeats) {
    const std::size_t n = low.size();
    if (n == 0) return {};
    // A non-finite envelope or frame rate has no level to compare: no breakdowns.
    if (!(static_cast<double>(n) * hop >= kRefShortS) || !all_finite(low)) return {};

    const std::vector<double> s = rolling_mean(np, low, kSmoothFrames);
    // With hop = 0.1 the windows are 1200 and 6000 frames; rolling_median cuts them to the
    // envelope's length.
    const auto w1 = static_cast<std::int64_t>(nearest(kRefShortS / hop));
    const auto w2 = static_cast<std::int64_t>(nearest(kRefLongS / hop));
    const std::vector<double> med_short = rolling_median(s, w1);
    const std::vector<double> med_long = rolling_median(s, w2);
    std::vector<double> loud;
    for (double v : s)
        if (v > 1e-4) loud.push_back(v);
    const double glob = loud.empty() ? 1.0 : np.median(loud);
    std::vector<double> ref(n), r(n);
    for (std::size_t t = 0; t < n; ++t) {
        // When a breakdown fills more than half of the short window, the short median sinks to the
        // breakdown's own level; half the long median then holds the reference up. The share of
        // glob keeps the divisor above zero.
        ref[t] = std::max(med_short[t], kRefFloor * med_long[t]);
        r[t] = s[t] / std::max(ref[t], 1e-3 * glob);
    }

    std::vector<Candidate> cands;
    std::size_t i = 0;
    while (i < n) {
        if (r[i] >= kEnter) {
            ++i;
            continue;
        }
        // Two thresholds give hysteresis: a breakdown opens below 0.35 of the reference and ends
        // only at 0.8, so wobbles in between neither close it nor open another. The rise starts at
        // k, one past the last frame below 0.35, and k never exceeds e0.
        const std::size_t s0 = i;
        std::size_t last_low = i, j = i;
        while (j < n && r[j] < kExit) {
            if (r[j] < kEnter) last_low = j;
            ++j;
        }
        const std::size_t e0 = j;
        // Set before the skips below, so that each continue still moves the scan on. Frame j has
        // reached the exit level and cannot open a breakdown itself.
        i = j + 1;
        if (j >= n) break;  // the breakdown lasts to the end
        const std::size_t k = last_low + 1;
        const double bp =
            local_beat_period(np, beats, static_cast<double>(k) * hop).value_or(kDefaultBeatPeriodS);
        // Only frames under 0.35 count towards the length. At hop = 0.1 and bp = 0.5 the minimum
        // of 8 beats is 40 frames.
        std::size_t low_frames = 0;
        for (std::size_t q = s0; q < k; ++q) low_frames += r[q] < kEnter;
        const double dur_beats = (static_cast<double>(low_frames) * hop) / bp;
        if (dur_beats < kMinBreakBeats) continue;
        const double rise_beats = (static_cast<double>(e0 - k) * hop) / bp;
        if (rise_beats > kMaxRiseBeats) continue;

        // Return time: where the raw envelope crosses the return level, to a fraction of a
        // frame, taken at the frame's centre.
        const double thr = kExit * ref[e0];
        // The smoothing smears the edge over five frames, so the crossing is sought in the raw
        // envelope, from at most three frames before e0 to five after it. Without a crossing e0
        // itself is used.
        std::size_t kk = e0;
        const std::size_t q_end = std::min(e0 + 6, n);
        for (std::size_t q = std::max(e0 >= 3 ? e0 - 3 : 0, k - 1); q < q_end; ++q)
            if (low[q] >= thr) {
                kk = q;
                break;
            }
        // Interpolates linearly between the two frames around the crossing. With kk = 100, r0 =
        // 0.5, r1 = 1.5 and hop = 0.1, frac is 0.5 and t_rise is 9.95 + 0.05 = 10.0 s. The 1e-9
        // floor covers a level that is flat or falling.
        const double r0 = kk > 0 ? low[kk - 1] / thr : 0.0;
        const double r1 = low[kk] / thr;
        const double frac = clip01((1.0 - r0) / std::max(r1 - r0, 1e-9));
        const double t_rise = (static_cast<double>(kk) - 1.0 + frac) * hop + 0.5 * hop;

        const Tier tier = rise_beats <= kRiseStrictBeats  ? Tier::strict
                          : rise_beats <= kRiseLooseBeats ? Tier::loose
                                                          : Tier::slow;
        const auto pre_span = static_cast<std::int64_t>((8.0 * bp) / hop);
        // The level before is taken from the last 8 beats up to k, but never from before the
        // breakdown began.
        const std::size_t a = static_cast<std::size_t>(
            std::max(static_cast<std::int64_t>(k) - pre_span, static_cast<std::int64_t>(s0)));
        const auto post_span = static_cast<std::size_t>(static_cast<std::int64_t>((kPostBeats * bp) / hop));
        const std::size_t b = std::min(e0 + post_span, n);
        const double e_pre = mean_square(np, low.subspan(a, k - a));
        const double e_post = mean_square(np, low.subspan(e0, b - e0));
        const double ratio_db = 10.0 * std::log10(e_post / e_pre);
        const double post_vs_glob = std::sqrt(e_post) / glob;
        const auto beat_frames = static_cast<std::size_t>(std::max(nearest(bp / hop), 1.0));
        // Smoothed levels one beat either side of e0, held inside the array. They are amplitudes,
        // not powers, hence the factor 20 below.
        const double after = s[std::min(e0 + beat_frames, n - 1)];
        const double before = s[e0 >= beat_frames ? e0 - beat_frames : 0];
        const double jump_db = 20.0 * std::log10((after + 1e-9) / (before + 1e-9));

        // Without downbeats snap_s stays NaN. Comparisons with it are false, which leaves snapped
        // false and gives f_snap its lowest value, 0.3.
        double t_db = t_rise, snap_s = kNaN;
        if (!downbeats.empty()) {
            // numpy's argmin: the first NaN, else the first least distance.
            std::size_t best = 0;
            double best_d = std::fabs(downbeats[0] - t_rise);
            for (std::size_t q = 1; q < downbeats.size() && !std::isnan(best_d); ++q) {
                const double d = std::fabs(downbeats[q] - t_rise);
                if (std::isnan(d) || d < best_d) {
                    best = q;
                    best_d = d;
                }
            }
            t_db = downbeats[best];
            snap_s = t_db - t_rise;
        }
        const bool snapped = std::fabs(snap_s) <= kSnapMaxS;
        // A return after digital silence has no return level, so no time: left out.
        if (!std::isfinite(t_rise)) continue;
        const double t = snapped ? t_db : np.round3(t_rise);

        // The weights add up to 1. A one-beat rise (1), 16 low beats (0.5), a 12 dB ratio (0.5),
        // full level (1), a 12 dB jump (1) and a snap of 0.1 s (1) score 0.25 + 0.075 + 0.1 + 0.15
        // + 0.15 + 0.1 = 0.825.
        const double f_rise = clip01(1.0 - (rise_beats - 1.0) / 3.0);
        const double f_dur = clip01(dur_beats / 32.0);
        const double f_ratio = clip01((ratio_db - 6.0) / 12.0);
        const double f_post = clip01(post_vs_glob);
        const double f_jump = clip01((jump_db - 3.0) / 9.0);
        const double abs_snap = std::fabs(snap_s);
        const double f_snap = abs_snap <= 0.12 ? 1.0 : abs_snap <= 0.3 ? 0.6 : 0.3;
        const double score =
            0.25 * f_rise + 0.15 * f_dur + 0.2 * f_ratio + 0.15 * f_post + 0.15 * f_jump + 0.1 * f_snap;
        cands.push_back({t, clip01(score), tier, snapped});
    }
    return cands;
}

bool silent(const Numpy& np, Values low) {
    return np.percentile(squares(low), 75.0) <= 1e-12;
}

Stage candidate_stage(const Numpy& np, Values low, double rate, Values beats, Values downbeats) {
    Stage stage;
    const auto n = static_cast<std::int64_t>(low.size());
    if (n == 0 || !(rate > 0.0) || static_cast<double>(n) / rate < kRefShortS || !all_finite(low))
        return stage;

    std::vector<double> plausible;
    for (std::size_t i = 1; i < downbeats.size(); ++i) {
        const double interval = downbeats[i] - downbeats[i - 1];
        if (interval > 1.2 && interval < 2.6) plausible.push_back(interval);
    }
    // Without a single interval between 1.2 and 2.6 s, a bar is four default beats, 1.875 s.
    const double bar = plausible.empty() ? 4.0 * kDefaultBeatPeriodS : np.median(plausible);
    const std::vector<double> power = squares(low);
    const double p75 = np.percentile(power, 75.0);
    // p75 is a divisor below, so silence has to leave here, with examined still false.
    if (p75 <= 1e-12) return stage;
    stage.examined = true;
    stage.bar = bar;

    // Running totals let mean_power answer a window with one subtraction. Powers 1, 4, 9 give 0,
    // 1, 5, 14, and frames 1 and 2 average (14 - 1) / 2 = 6.5.
    std::vector<double> integral(power.size() + 1, 0.0);
    for (std::size_t i = 0; i < power.size(); ++i) integral[i + 1] = integral[i] + power[i];
    auto mean_power = [&](double start, double end) {
        const std::int64_t i0 = frame_of(start, rate, n), i1 = frame_of(end, rate, n);
        if (i1 <= i0) return 1e-12;
        return (integral[static_cast<std::size_t>(i1)] - integral[static_cast<std::size_t>(i0)]) /
                   static_cast<double>(i1 - i0) +
               1e-12;
    };

    stage.breakdowns = breakdown_candidates(np, low, 1.0 / rate, beats, downbeats);
    // Entry i belongs to breakdowns[i]; a candidate that fails is marked here and not removed.
    for (const Candidate& c : stage.breakdowns)
        stage.passed.push_back(mean_power(c.t_sec, c.t_sec + 8.0 * bar) / p75 >= kPostLevelMin);

    const double p10 = np.percentile(power, 10.0);
    const double p95 = np.percentile(power, 95.0);
    const double dynamic_db = 10.0 * std::log10(p95 / std::max(p10, 1e-12));
    // A recording with little dynamic range gets a lower limit: 15 dB between the percentiles asks
    // for a slam of 6 dB, and from 20 dB upwards it stays at 8.
    const double slam_min = std::min(kSlam1Db, kSlamDynamicFraction * dynamic_db);
    for (double t : downbeats) {
        // Too early a downbeat lacks the eight whole bars that sus8 compares against.
        if (t < 8.0 * bar) continue;
        const double post8 = mean_power(t, t + 8.0 * bar);
        if (post8 / p75 < kGapLevelMin) continue;
        const double slam1 = 10.0 * std::log10(mean_power(t, t + bar) / mean_power(t - bar, t));
        if (slam1 < slam_min) continue;
        const double sus8 = 10.0 * std::log10(post8 / mean_power(t - 8.0 * bar, t));
        if (sus8 < kSus8Db) continue;
        // A slam lies on a downbeat by construction, hence snapped. With 8 dB and 6 dB it scores 1
        // - exp(-0.7), about 0.50.
        stage.slams.push_back({t, clip01(1.0 - std::exp(-(slam1 + sus8) / 20.0)), Tier::strict, true});
    }
    return stage;
}

}  // namespace drops
