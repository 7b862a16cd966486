/*
 * Decides on plain numbers, with no state between calls, which clips clash, which are trusted
 * first and which anchor is nearest.
 */
#include "core.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vontra::lensorder {

bool conflicts(const Clip& a, const Clip& b, double tolerance, bool use_clock) {
    // Negative for a gap: clips 0..10 and 12..15 give 10 - 12 = -2.
    const double overlap = std::min(a.end, b.end) - std::max(a.pos, b.pos);
    if (overlap > tolerance) return true;
    if (!use_clock || !a.clock || !b.clock) return false;
    const double dc = *a.clock - *b.clock;
    // Clocks 100 and 90 at positions 5 and 8 give 10 * -3 < 0, a conflict; equal positions give 0
    // and none.
    return std::fabs(dc) > tolerance && dc * (a.pos - b.pos) < 0.0;
}

bool Trust::operator<(const Trust& o) const {
    if (manual != o.manual) return !manual;
    if (confident != o.confident) return !confident;
    if (ncc != o.ncc) return ncc < o.ncc;
    if (has_score != o.has_score) return !has_score;
    // Two absent scores tie without `score` being read, so a NaN left there cannot upset the
    // ordering the sort relies on.
    return has_score && score < o.score;
}

std::vector<std::size_t> trust_order(const std::vector<Trust>& keys) {
    std::vector<std::size_t> order(keys.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // sorted(..., reverse=True) keeps equal keys in input order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[b] < keys[a]; });
    return order;
}

std::size_t nearest_anchor(const std::vector<Anchor>& anchors, double clock) {
    std::size_t best = 0;
    double best_dist = std::fabs(anchors[0].clock - clock);
    for (std::size_t i = 1; i < anchors.size(); ++i) {
        const double d = std::fabs(anchors[i].clock - clock);
        if (d < best_dist || (d == best_dist && anchors[i].ncc > anchors[best].ncc)) {
            best = i;
            best_dist = d;
        }
    }
    return best;
}

}  // namespace vontra::lensorder
