/*
 * Fits the epoch of a device's clock from its anchors and judges a start predicted from such an
 * epoch. fit_epoch finds the largest group of agreeing estimates and returns its median, while
 * classify tests the predicted interval against the coverage first and then against the device's
 * other clips. Neither keeps state between calls.
 */
#include "core.h"

#include <algorithm>
#include <cmath>

namespace vontra::anchorseat {

std::optional<Epoch> fit_epoch(const std::vector<Anchor>& anchors, const FitLimits& limits) {
    if (static_cast<double>(anchors.size()) < limits.min_anchors) return std::nullopt;
    std::vector<std::size_t> best;
    double best_spread = 0.0;
    std::vector<std::size_t> members;
    // Each anchor serves as centre once. With a spread limit of 10, the estimates 100, 104 and 112
    // give groups of 2, 3 and 2; the middle one wins with a spread of 12, as the limit holds from
    // the centre and not between members.
    for (std::size_t c = 0; c < anchors.size(); ++c) {
        members.clear();
        const double centre = anchors[c].estimate;
        double lo = centre, hi = centre;  // the centre is always a member
        for (std::size_t i = 0; i < anchors.size(); ++i) {
            const double e = anchors[i].estimate;
            if (!(std::fabs(e - centre) <= limits.spread)) continue;
            lo = std::min(lo, e);
            hi = std::max(hi, e);
            members.push_back(i);
        }
        const double spread = hi - lo;
        if (c == 0 || members.size() > best.size() ||
            (members.size() == best.size() && spread < best_spread)) {
            best = members;
            best_spread = spread;
        }
    }
    // The test for an empty group matters when min_anchors is 0 or less, since best.front() is
    // read next.
    if (static_cast<double>(best.size()) < limits.min_anchors || best.empty()) return std::nullopt;

    double ct_lo = anchors[best.front()].ct, ct_hi = ct_lo;
    std::vector<double> estimates;
    for (std::size_t i : best) {
        ct_lo = std::min(ct_lo, anchors[i].ct);
        ct_hi = std::max(ct_hi, anchors[i].ct);
        estimates.push_back(anchors[i].estimate);
    }
    if (ct_hi - ct_lo < limits.min_span) return std::nullopt;

    std::sort(estimates.begin(), estimates.end());
    const std::size_t n = estimates.size();
    const double median = n % 2 ? estimates[n / 2] : (estimates[n / 2 - 1] + estimates[n / 2]) / 2;
    return Epoch{median, n, best_spread};
}

Outcome classify(const Classify& c, const std::vector<Obstacle>& others) {
    if (c.prior + c.duration <= c.lo || c.prior >= c.hi) return Outcome::out_of_set;
    const double end = c.prior + c.duration;
    for (const Obstacle& o : others) {
        if (o.clip == c.clip || o.device != c.device || !o.occupies || !o.placed) continue;
        // A gap gives a negative overlap. An obstacle from 10 to 15 and a clip from 13 to 20
        // overlap by 2, which a tolerance of 2.0 still allows.
        const double overlap = std::min(o.offset + o.duration, end) - std::max(o.offset, c.prior);
        if (overlap > c.overlap_tolerance) return Outcome::unhooked;
    }
    return Outcome::clock_positioned;
}

}  // namespace vontra::anchorseat
