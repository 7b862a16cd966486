#pragma once
// The Python-free part of the run without a master: the choice of the clip pairs whose
// offsets are measured, and the size of the measuring pool.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace freeweave {

// One solver node as the pair choice sees it: `uid` numbers its node id (equal ids share
// one number), `duration` in seconds (0.0 when unknown), `creation` in epoch seconds.
struct PairNode {
    int uid = 0;
    double duration = 0.0;
    std::optional<double> creation;
};

// The permutation that sorts `keys` as Python's stable sort does (reverse keeps equal
// keys in input order). Keys may hold NaN, whose order only the caller's sort defines.
using SortOrder = std::function<std::vector<std::size_t>(std::span<const double> keys, bool reverse)>;

// A stable sort for keys without NaN (std::stable_sort).
std::vector<std::size_t> stable_order(std::span<const double> keys, bool reverse);

// The gap between intervals [a0, a1] and [b0, b1]; 0.0 when they overlap or touch.
// max and min keep their first argument on a tie or NaN, as Python's do.
double interval_gap(double a0, double a1, double b0, double b1);

// How many items `xs[:k]` keeps of `n` (Python slice semantics for a negative k).
std::size_t head_count(std::size_t n, std::int64_t k);

// The candidate pairs as (lower uid, higher uid) in the order of `rank` (rank[uid] is the
// id's position in code-point order): each node with the `anchor_k` longest nodes; a node
// with a creation time with its `top_k` nearest-starting nodes whose intervals lie within
// `slack`; a node without one with the longest nodes until `top_k` pairs hold it.
std::vector<std::pair<int, int>> candidate_pairs(const std::vector<PairNode>& nodes, const std::vector<int>& rank,
                                                 double slack, std::int64_t top_k, std::int64_t anchor_k,
                                                 const SortOrder& order);

// Threads of the edge-measuring pool for `cpus` processors (4 when unknown): two left
// to the rest of the system, at least 2, at most 16.
int measure_pool_size(std::optional<std::int64_t> cpus);

}  // namespace freeweave
