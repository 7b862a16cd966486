/*
 * Chooses which clip pairs are worth measuring and how many threads may measure them, working on
 * plain numbers without Python objects. candidate_pairs ranks the nodes by duration through the
 * caller's sort, joins each node to the longest ones, then adds neighbours by start time or, for a
 * node without one, further long nodes. A PairSet gathers the pairs, drops repeats and counts the
 * pairs that hold each uid; those counts end the search for nodes without a creation time. The
 * result is sorted by the caller's rank, so its order does not depend on the order of insertion.
 */
#include "core.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_set>

namespace freeweave {

std::vector<std::size_t> stable_order(std::span<const double> keys, bool reverse) {
    std::vector<std::size_t> order(keys.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Swapping the operands, instead of reversing an ascending result, keeps equal keys in input
    // order: keys 5, 7, 5 give 1, 0, 2, where a reversed ascending order would give 1, 2, 0.
    if (reverse)
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[b] < keys[a]; });
    else
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
}

double interval_gap(double a0, double a1, double b0, double b1) {
    // [0, 10] and [14, 20] give hi 14, lo 10 and a gap of 4; with [5, 20] the difference is -5 and
    // becomes 0.0. A NaN difference fails the last test and gives 0.0 too.
    const double hi = b0 > a0 ? b0 : a0;
    const double lo = b1 < a1 ? b1 : a1;
    const double d = hi - lo;
    return d > 0.0 ? d : 0.0;
}

std::size_t head_count(std::size_t n, std::int64_t k) {
    if (k >= 0) return std::min<std::size_t>(n, static_cast<std::uint64_t>(k));
    // Adding 1 before the negation keeps the smallest 64-bit value from overflowing. For n = 10
    // and k = -3, drop is 3 and 7 items remain.
    const std::uint64_t drop = static_cast<std::uint64_t>(-(k + 1)) + 1;
    return drop >= n ? 0 : n - static_cast<std::size_t>(drop);
}

namespace {

// The pair set with, per node id, the number of pairs that hold it.
class PairSet {
public:
    // Only a reference to rank is kept, so the vector must outlive the set, and each uid must be a
    // valid index into it.
    PairSet(const std::vector<int>& rank) : rank_(rank), counts_(rank.size(), 0) {}

    void add(int x, int y) {
        if (x == y) return;
        if (rank_[y] < rank_[x]) std::swap(x, y);
        // After the swap, (x, y) and (y, x) yield the same key, with x in the upper 32 bits and y
        // in the lower: 1 and 2 give 4294967298.
        const std::uint64_t key = (static_cast<std::uint64_t>(x) << 32) | static_cast<std::uint32_t>(y);
        // A repeat leaves before the counters, so count() tells distinct pairs only.
        if (!keys_.insert(key).second) return;
        pairs_.emplace_back(x, y);
        ++counts_[x];
        ++counts_[y];
    }
    std::int64_t count(int uid) const { return counts_[uid]; }

    // Callable only on an rvalue, because it moves the pairs out and leaves the set spent.
    std::vector<std::pair<int, int>> sorted() && {
        std::sort(pairs_.begin(), pairs_.end(), [&](const auto& p, const auto& q) {
            return rank_[p.first] != rank_[q.first] ? rank_[p.first] < rank_[q.first]
                                                    : rank_[p.second] < rank_[q.second];
        });
        return std::move(pairs_);
    }

private:
    const std::vector<int>& rank_;
    std::vector<std::int64_t> counts_;
    std::unordered_set<std::uint64_t> keys_;
    std::vector<std::pair<int, int>> pairs_;
};

// The first `k` positions of the stable ascending order of `keys`. Without NaN, a partial
// sort on (key, position) gives them; NaN keys go through the caller's sort.
std::vector<std::size_t> nearest_first(const std::vector<double>& keys, std::size_t k, const SortOrder& order) {
    // NaN breaks the strict weak ordering that std::partial_sort requires. In both branches k must
    // not exceed the number of keys, which head_count ensures at the call.
    if (std::any_of(keys.begin(), keys.end(), [](double x) { return std::isnan(x); })) {
        std::vector<std::size_t> all = order(keys, false);
        all.resize(k);
        return all;
    }
    std::vector<std::size_t> idx(keys.size());
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k), idx.end(),
                      [&](std::size_t a, std::size_t b) { return keys[a] != keys[b] ? keys[a] < keys[b] : a < b; });
    idx.resize(k);
    return idx;
}

}  // namespace

std::vector<std::pair<int, int>> candidate_pairs(const std::vector<PairNode>& nodes, const std::vector<int>& rank,
                                                 double slack, std::int64_t top_k, std::int64_t anchor_k,
                                                 const SortOrder& order) {
    std::vector<double> durations(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) durations[i] = nodes[i].duration;
    const std::vector<std::size_t> ordered = order(durations, true);
    std::vector<int> anchors;
    for (std::size_t i = 0; i < head_count(ordered.size(), anchor_k); ++i) anchors.push_back(nodes[ordered[i]].uid);

    PairSet set(rank);
    std::vector<std::size_t> candidates;
    std::vector<double> distances;
    for (const PairNode& n : nodes) {
        // A node that is itself an anchor meets its own uid here, which add ignores.
        for (int a : anchors) set.add(n.uid, a);
        if (!n.creation) {
            // Pairs made earlier, through the anchors or by other nodes, count toward top_k as
            // well.
            for (std::size_t j : ordered) {
                const PairNode& b = nodes[j];
                if (b.uid == n.uid) continue;
                set.add(n.uid, b.uid);
                if (set.count(n.uid) >= top_k) break;
            }
            continue;
        }
        const double n0 = *n.creation, n1 = n0 + n.duration;
        candidates.clear();
        distances.clear();
        for (std::size_t j = 0; j < nodes.size(); ++j) {
            const PairNode& b = nodes[j];
            if (b.uid == n.uid || !b.creation) continue;
            const double b0 = *b.creation;
            // The slack limits the gap between the intervals, while the ranking uses the distance
            // between the starts. A 50 s clip from 100 and one starting at 170 have a gap of 20
            // but a distance of 70.
            if (interval_gap(n0, n1, b0, b0 + b.duration) <= slack) {
                candidates.push_back(j);
                distances.push_back(std::abs(n0 - b0));
            }
        }
        // nearest_first returns positions in distances; candidates, filled in step with it, turns
        // them back into node indices.
        for (std::size_t i : nearest_first(distances, head_count(distances.size(), top_k), order))
            set.add(n.uid, nodes[candidates[i]].uid);
    }
    return std::move(set).sorted();
}

int measure_pool_size(std::optional<std::int64_t> cpus) {
    // 8 processors give 6 threads, 64 give 16, and 1 or an unknown number gives 2.
    const std::int64_t n = cpus.value_or(4) - 2;
    return static_cast<int>(std::max<std::int64_t>(2, std::min<std::int64_t>(16, n)));
}

}  // namespace freeweave
