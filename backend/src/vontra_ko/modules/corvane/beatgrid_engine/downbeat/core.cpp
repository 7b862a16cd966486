/*
 * Turns per-beat probabilities into downbeat indices and later shifts the bar phase around chosen
 * beats. Activations pass through the logistic, are widened to a per-beat maximum, and feed a
 * four-state decoder that returns beat indices, not times. The search helpers map times back to
 * such indices, which the re-laying step takes as anchors. The functions share no state and check
 * few of their preconditions, so callers must supply matching lengths and sorted input.
 */
#include "core.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace downbeat {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// numpy's order for sorting and searching: NaN after every number.
bool before(double a, double b) {
    return a < b || (std::isnan(b) && !std::isnan(a));
}

}  // namespace

void sigmoid(std::span<const double> x, std::span<double> out) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        // exp never gets a positive argument on either branch; e^x / (1 + e^x) at x = 1000 would
        // be inf / inf, a NaN.
        if (x[i] >= 0.0) {
            out[i] = 1.0 / (1.0 + std::exp(-x[i]));
        } else {
            const double ex = std::exp(x[i]);
            out[i] = ex / (1.0 + ex);
        }
    }
}

std::vector<double> probs_at_beats(std::span<const double> beats, std::span<const double> prob, double fps,
                                   std::int64_t radius) {
    // prob must not be empty: last would be -1 and the clamps below would have crossed bounds.
    const auto last = static_cast<std::int64_t>(prob.size()) - 1;
    std::vector<double> out(beats.size());
    auto at = [&](std::int64_t i) {
        return prob[static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, last))];
    };
    for (std::size_t b = 0; b < beats.size(); ++b) {
        const double x = beats[b] * fps;
        std::int64_t idx = 0;
        // Clamping comes before the cast because converting an out-of-range double to an integer
        // is undefined. Under the default rounding mode halves go to the even frame: a beat at
        // 0.25 s with 50 fps gives 12.5, so frame 12.
        if (!std::isnan(x)) idx = static_cast<std::int64_t>(std::nearbyint(std::clamp(x, -1.0, last + 1.0)));
        idx = std::clamp<std::int64_t>(idx, 0, last);
        double v = at(idx);
        // np.maximum: a NaN on either side wins.
        auto widen = [&v](double p) { v = (std::isnan(v) || std::isnan(p)) ? v + p : std::max(v, p); };
        for (std::int64_t d = 1; d <= radius; ++d) {
            widen(at(idx - d));
            widen(at(idx + d));
        }
        out[b] = v;
    }
    return out;
}

std::vector<std::size_t> viterbi_downbeats(std::span<const double> down_prob,
                                           std::span<const double> beat_prob, double epsilon) {
    const std::size_t n = down_prob.size();
    std::vector<std::size_t> downbeats;
    if (n == 0) return downbeats;
    using Row = std::array<double, kStates>;
    std::vector<Row> log_em(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The floor keeps both logarithms finite at probabilities 0 and 1.
        const double p = std::clamp(down_prob[i], kProbFloor, 1.0 - kProbFloor);
        // The beat probability scales the evidence. With p = 0.9, w = 1 scores position 0 at
        // -0.105 against -2.303 for the others; w = 0.05 shrinks that to -0.005 against -0.115,
        // leaving the transitions to decide.
        const double w = std::clamp(beat_prob[i], kProbFloor, 1.0);
        const double other = w * std::log1p(-p);
        log_em[i] = {w * std::log(p), other, other, other};
    }
    std::array<Row, kStates> log_tr;
    for (Row& row : log_tr) row.fill(-kInf);
    for (int s = 0; s < kStates; ++s) {
        // With epsilon 0.02 a beat advances one position with probability 0.96, and stays or skips
        // one with 0.02 each. Stepping back by one keeps -inf. The three sum to 1 for any epsilon.
        log_tr[s][(s + 1) % kStates] = std::log(1.0 - 2.0 * epsilon);
        log_tr[s][s] = std::log(epsilon);
        log_tr[s][(s + 2) % kStates] = std::log(epsilon);
    }
    Row delta;
    for (int t = 0; t < kStates; ++t) delta[t] = std::log(1.0 / kStates) + log_em[0][t];
    std::vector<std::array<std::int8_t, kStates>> back(n, {0, 0, 0, 0});
    for (std::size_t i = 1; i < n; ++i) {
        Row next;
        for (int t = 0; t < kStates; ++t) {
            // argmax over the previous position: the first of equal maxima (the first NaN).
            int best = 0;
            double best_score = delta[0] + log_tr[0][t];
            for (int r = 1; r < kStates && !std::isnan(best_score); ++r) {
                const double score = delta[r] + log_tr[r][t];
                if (score > best_score || std::isnan(score)) {
                    best = r;
                    best_score = score;
                }
            }
            back[i][t] = static_cast<std::int8_t>(best);
            next[t] = best_score + log_em[i][t];
        }
        delta = next;
    }
    int state = 0;
    for (int t = 1; t < kStates && !std::isnan(delta[state]); ++t)
        if (delta[t] > delta[state] || std::isnan(delta[t])) state = t;
    std::vector<int> states(n);
    states[n - 1] = state;
    // back[i][t] holds the best position at beat i - 1, so the path is read from the end; row 0 is
    // never used.
    for (std::size_t i = n - 1; i > 0; --i) states[i - 1] = back[i][states[i]];
    for (std::size_t i = 0; i < n; ++i)
        if (states[i] == 0) downbeats.push_back(i);
    return downbeats;
}

std::size_t left_insertion(std::span<const double> sorted, double x) {
    return static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), x, before) -
                                    sorted.begin());
}

// A missing neighbour counts as infinitely far, so times outside the grid get the first or last
// beat. Empty beats yield -1 cast to size_t, which callers must reject by a range check.
std::size_t nearest_beat(std::span<const double> beats, double t) {
    const auto n = static_cast<std::int64_t>(beats.size());
    const auto right = static_cast<std::int64_t>(left_insertion(beats, t));
    auto distance = [&](std::int64_t i) {
        return (i >= 0 && i < n) ? std::fabs(beats[static_cast<std::size_t>(i)] - t) : kInf;
    };
    return static_cast<std::size_t>(distance(right - 1) <= distance(right) ? right - 1 : right);
}

std::set<std::size_t> relay_phase(std::span<const double> beats, const std::set<std::size_t>& original,
                                  const std::vector<std::size_t>& anchors,
                                  double (*median)(std::span<const double>)) {
    const auto n = static_cast<std::int64_t>(beats.size());
    std::set<std::size_t> corrected = original;
    for (std::size_t pos = 0; pos < anchors.size(); ++pos) {
        const auto anchor = static_cast<std::int64_t>(anchors[pos]);
        // The window is the anchor plus 16 beats, four bars, on each side; hi is exclusive.
        std::int64_t lo = std::max<std::int64_t>(0, anchor - 16);
        std::int64_t hi = std::min<std::int64_t>(n, anchor + 17);
        // Between neighbouring anchors a < b, beat (a + b) // 2 belongs to a's window.
        if (pos > 0)
            lo = std::max<std::int64_t>(lo, (static_cast<std::int64_t>(anchors[pos - 1]) + anchor) / 2 + 1);
        if (pos + 1 < anchors.size())
            hi = std::min<std::int64_t>(hi, (anchor + static_cast<std::int64_t>(anchors[pos + 1])) / 2 + 1);
        std::vector<double> plausible;
        for (std::int64_t k = lo; k + 1 < hi; ++k) {
            const double interval = beats[k + 1] - beats[k];
            // These bounds in seconds match roughly 86 to 200 beats per minute.
            if (interval >= 0.3 && interval <= 0.7) plausible.push_back(interval);
        }
        if (plausible.size() < 8) continue;  // no trustworthy tempo here: leave the window
        const double period = median(plausible);
        // Only the beats reachable from the anchor without crossing a gap are re-laid.
        for (std::int64_t j = anchor - 1; j >= lo; --j)
            if (beats[j + 1] - beats[j] > 1.5 * period) {
                lo = j + 1;
                break;
            }
        for (std::int64_t j = anchor; j <= hi - 2; ++j)
            if (beats[j + 1] - beats[j] > 1.5 * period) {
                hi = j + 1;
                break;
            }
        for (std::int64_t k = lo; k < hi; ++k) {
            const auto index = static_cast<std::size_t>(k);
            // The added 4 handles negative remainders: for anchor 10, beat 7 gives -3, then 1, and
            // is erased, while beat 6 gives 0 and is inserted.
            if (((k - anchor) % 4 + 4) % 4 == 0)
                corrected.insert(index);
            else
                corrected.erase(index);
        }
    }
    return corrected;
}

}  // namespace downbeat
