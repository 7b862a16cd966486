#include "core.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace vontra::stiffband {

namespace {

// max() / min() as Python takes them: the first value, replaced only by a strictly larger
// (smaller) one, so a NaN decides only from the front.
double py_max(const std::vector<double>& v) {
    double best = v.front();
    for (double x : v)
        if (x > best) best = x;
    return best;
}
double py_min(const std::vector<double>& v) {
    double best = v.front();
    for (double x : v)
        if (x < best) best = x;
    return best;
}

void plan_subgroup(const std::vector<Member>& members, const std::vector<std::size_t>& group,
                   const Limits& limits, std::vector<Move>& moves) {
    if (group.size() < 2) return;
    std::unordered_set<int> devices;
    for (std::size_t i : group) devices.insert(members[i].device);
    if (devices.size() < 2) return;

    std::vector<double> durations;
    for (std::size_t i : group)
        if (members[i].has_duration) durations.push_back(members[i].duration);
    if (!durations.empty() && py_max(durations) - py_min(durations) > limits.dur_match) return;

    // The best-scored confident member, the first of equals. A member without a finite
    // offset or a numeric score cannot lend its position to the others.
    const Member* anchor = nullptr;
    std::size_t anchor_index = 0;
    for (std::size_t i : group) {
        const Member& m = members[i];
        if (m.status != Status::auto_accepted || !m.has_offset || !std::isfinite(m.offset) || !m.has_score)
            continue;
        if (!anchor || m.score > anchor->score) {
            anchor = &m;
            anchor_index = i;
        }
    }
    if (!anchor) return;

    for (std::size_t i : group) {
        if (i == anchor_index) continue;
        const Member& m = members[i];
        if (m.status == Status::manual_override) continue;
        if (m.status != Status::parked) {
            // A member without a numeric offset cannot be compared: it is left as it is.
            if (!m.has_offset) continue;
            if (std::fabs(m.offset - anchor->offset) <= limits.tolerance) continue;
        }
        moves.push_back({i, anchor_index});
    }
}

}  // namespace

std::vector<Move> plan_moves(const std::vector<Member>& members, const Limits& limits) {
    std::size_t buckets = 0;
    for (const Member& m : members) buckets = std::max(buckets, m.bucket + 1);
    std::vector<std::vector<std::size_t>> by_bucket(buckets);
    for (std::size_t i = 0; i < members.size(); ++i) by_bucket[members[i].bucket].push_back(i);

    std::vector<Move> moves;
    for (const std::vector<std::size_t>& bucket : by_bucket) {
        if (bucket.size() < 2) continue;
        // Subgroups by creation time; a record is compared with the founders only.
        std::vector<std::vector<std::size_t>> groups;
        for (std::size_t i : bucket) {
            const Member& m = members[i];
            if (!m.has_ct) continue;
            bool joined = false;
            for (std::vector<std::size_t>& g : groups)
                if (std::fabs(members[g.front()].ct - m.ct) <= limits.ct_match) {
                    g.push_back(i);
                    joined = true;
                    break;
                }
            if (!joined) groups.push_back({i});
        }
        for (const std::vector<std::size_t>& g : groups) plan_subgroup(members, g, limits, moves);
    }
    return moves;
}

}  // namespace vontra::stiffband
