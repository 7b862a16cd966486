#include "solver.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <numeric>
#include <utility>

#include "pykit/listsort.h"
#include "pykit/pysum.h"

namespace meshfit {
namespace {

// Disjoint sets over dense indices. Component numbers and the choice of tree edges
// depend only on which nodes share a set, so rank and path compression change nothing
// that a caller can see.
class DisjointSets {
public:
    explicit DisjointSets(int n) : parent_(n), rank_(n, 0) { std::iota(parent_.begin(), parent_.end(), 0); }

    int find(int x) {
        while (parent_[x] != x) {
            parent_[x] = parent_[parent_[x]];
            x = parent_[x];
        }
        return x;
    }

    // Merges the sets of a and b; false when they were one set already.
    bool unite(int a, int b) {
        a = find(a);
        b = find(b);
        if (a == b) return false;
        if (rank_[a] < rank_[b]) std::swap(a, b);
        parent_[b] = a;
        if (rank_[a] == rank_[b]) ++rank_[a];
        return true;
    }

private:
    std::vector<int> parent_;
    std::vector<int> rank_;
};

}  // namespace

std::vector<int> heaviest_first(std::span<const Edge> edges) {
    // sorted(edges, key=weight, reverse=True): Python's order also when a weight is NaN.
    const std::vector<std::size_t> sorted = pykit::list_sorted_order(
        edges.size(), [&](std::size_t x, std::size_t y) { return edges[x].weight < edges[y].weight; }, true);
    return std::vector<int>(sorted.begin(), sorted.end());
}

Positions tree_positions(int n, std::span<const Edge> edges, std::span<const int> order,
                         std::span<const char> removed) {
    DisjointSets sets(n);
    // Adjacency in the order in which tree edges are taken; each entry is the neighbour
    // and the neighbour's position minus the node's.
    std::vector<std::vector<std::pair<int, double>>> adjacency(n);
    for (int k : order) {
        if (!removed.empty() && removed[k]) continue;
        const Edge& e = edges[k];
        if (e.a < 0 || e.b < 0 || !sets.unite(e.a, e.b)) continue;
        adjacency[e.a].emplace_back(e.b, e.lag);
        adjacency[e.b].emplace_back(e.a, -e.lag);
    }

    Positions pos{std::vector<double>(n, 0.0), std::vector<char>(n, 0), {}};
    pos.order.reserve(n);
    pos.known[0] = 1;
    pos.order.push_back(0);
    for (std::size_t head = 0; head < pos.order.size(); ++head) {
        const int cur = pos.order[head];
        for (const auto& [other, offset] : adjacency[cur]) {
            if (pos.known[other]) continue;
            pos.known[other] = 1;
            pos.value[other] = pos.value[cur] + offset;
            pos.order.push_back(other);
        }
    }

    // The smallest position, the first one on ties, as min() over the walk order finds it.
    double base = pos.value[pos.order.front()];
    for (int node : pos.order)
        if (pos.value[node] < base) base = pos.value[node];
    for (int node : pos.order) pos.value[node] = pos.value[node] - base;
    return pos;
}

std::vector<int> reject_outliers(int n, std::span<const Edge> edges, double tol, std::int64_t max_iters) {
    // The working list keeps list order, so filtering one stable sort of all edges gives
    // the stable sort of the working list in every pass.
    const std::vector<int> order = heaviest_first(edges);
    std::vector<char> removed(edges.size(), 0);
    std::size_t remaining = edges.size();

    for (std::int64_t pass = 0; pass < max_iters && remaining > 0; ++pass) {
        const Positions pos = tree_positions(n, edges, order, removed);
        int worst = -1;
        for (std::size_t k = 0; k < edges.size(); ++k) {
            if (removed[k]) continue;
            const Edge& e = edges[k];
            if (!pos.has(e.a) || !pos.has(e.b)) continue;
            const double residual = std::fabs(pos.value[e.b] - pos.value[e.a] - e.lag);
            if (residual > tol && (worst < 0 || e.weight < edges[worst].weight)) worst = static_cast<int>(k);
        }
        if (worst < 0) break;
        const int object = edges[worst].object;
        for (std::size_t k = 0; k < edges.size(); ++k) {
            if (!removed[k] && edges[k].object == object) {
                removed[k] = 1;
                --remaining;
            }
        }
    }

    std::vector<int> kept;
    kept.reserve(remaining);
    for (std::size_t k = 0; k < edges.size(); ++k)
        if (!removed[k]) kept.push_back(static_cast<int>(k));
    return kept;
}

namespace {

// The rule as it reads, for proposals that hold a NaN (the run order below relies on every
// position having a place): each proposal in Python's order of the (position, weight) pairs
// is an anchor; its group is every proposal within tol of it, in proposal order; the first
// group of the largest total wins, and its median (statistics.median) is the position.
Agreement agree_plainly(std::span<const Proposal> props, double tol) {
    const std::vector<std::size_t> anchors =
        pykit::list_sorted_order(props.size(), [&](std::size_t x, std::size_t y) {
            const Proposal &a = props[x], &b = props[y];
            return pykit::py_tuple_less(a.position, a.weight, b.position, b.weight);
        });
    double best_total = -std::numeric_limits<double>::infinity();
    std::vector<double> best, group, weights;
    for (std::size_t k : anchors) {
        const double anchor = props[k].position;
        group.clear();
        weights.clear();
        for (const Proposal& p : props)
            if (std::fabs(p.position - anchor) <= tol) {
                group.push_back(p.position);
                weights.push_back(p.weight);
            }
        const double total = pykit::sum312(weights);
        if (total > best_total) {
            best_total = total;
            best = group;
        }
    }
    if (best.empty()) throw EmptyGroup();
    return {pykit::list_median(best), static_cast<std::int64_t>(best.size())};
}

}  // namespace

Agreement agree(std::span<const Proposal> props, double tol) {
    if (std::any_of(props.begin(), props.end(),
                    [](const Proposal& p) { return std::isnan(p.position) || std::isnan(p.weight); }))
        return agree_plainly(props, tol);
    const std::size_t d = props.size();
    // Proposals in ascending (position, weight): the anchor order, and also the order in
    // which every group is a contiguous run, since rounded subtraction is monotone.
    std::vector<std::size_t> sorted(d);
    std::iota(sorted.begin(), sorted.end(), std::size_t{0});
    std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t x, std::size_t y) {
        if (props[x].position != props[y].position) return props[x].position < props[y].position;
        return props[x].weight < props[y].weight;
    });
    auto at = [&](std::size_t k) { return props[sorted[k]].position; };

    // The best total starts below every total, so that some group always wins; only an
    // empty winning group (negative or NaN tolerance) is left without a median.
    double best_total = -std::numeric_limits<double>::infinity();
    std::size_t best_lo = 0, best_hi = 0;
    bool have_best = false;
    std::size_t lo = 0, hi = 0;
    std::size_t prev_lo = 0, prev_hi = 0;
    bool have_prev = false;
    std::vector<std::size_t> members;
    std::vector<double> weights;

    for (std::size_t k = 0; k < d; ++k) {
        const double anchor = at(k);
        auto within = [&](std::size_t i) { return std::fabs(at(i) - anchor) <= tol; };
        while (lo < d && at(lo) < anchor && !within(lo)) ++lo;
        if (hi < lo) hi = lo;
        while (hi < d && within(hi)) ++hi;

        // An anchor with the same group as the one before has the same total and cannot
        // beat it under the strict comparison.
        if (have_prev && lo == prev_lo && hi == prev_hi) continue;
        prev_lo = lo;
        prev_hi = hi;
        have_prev = true;

        // The total is summed in proposal order, as the group lists its members.
        members.assign(sorted.begin() + lo, sorted.begin() + hi);
        std::sort(members.begin(), members.end());
        weights.clear();
        for (std::size_t i : members) weights.push_back(props[i].weight);
        const double total = pykit::sum312(weights);
        if (total > best_total) {
            best_total = total;
            best_lo = lo;
            best_hi = hi;
            have_best = true;
        }
    }

    const std::size_t size = have_best ? best_hi - best_lo : 0;
    if (size == 0) throw EmptyGroup();
    // The run is sorted by position already: its median is its middle.
    const std::size_t mid = best_lo + size / 2;
    const double median = size % 2 ? at(mid) : (at(mid - 1) + at(mid)) / 2;
    return {median, static_cast<std::int64_t>(size)};
}

std::vector<Proposal> proposals_for(int node, const Positions& pos, std::span<const Edge> edges,
                                    std::span<const int> incident) {
    std::vector<Proposal> props;
    props.reserve(incident.size());
    for (int k : incident) {
        const Edge& e = edges[k];
        if (e.a == node && pos.has(e.b))
            props.push_back({pos.value[e.b] - e.lag, e.weight});
        else if (e.b == node && pos.has(e.a))
            props.push_back({pos.value[e.a] + e.lag, e.weight});
    }
    return props;
}

std::vector<NodeResult> solve_component(int n, std::span<const Edge> edges, double tol,
                                        std::int64_t max_iters) {
    const std::vector<int> kept = reject_outliers(n, edges, tol, max_iters);

    Positions pos;
    if (kept.empty()) {
        pos = {std::vector<double>(n, 0.0), std::vector<char>(n, 1), {}};
    } else {
        std::vector<char> removed(edges.size(), 1);
        for (int k : kept) removed[k] = 0;
        pos = tree_positions(n, edges, heaviest_first(edges), removed);
    }

    // Incident edges of each node in edge order; a loop is listed once.
    std::vector<std::vector<int>> incident(n);
    for (int k : kept) {
        const Edge& e = edges[k];
        incident[e.a].push_back(k);
        if (e.b != e.a) incident[e.b].push_back(k);
    }

    std::vector<NodeResult> out(n);
    for (int node = 0; node < n; ++node) {
        const std::vector<Proposal> props = proposals_for(node, pos, edges, incident[node]);
        if (props.empty()) {
            out[node] = {pos.has(node) ? pos.value[node] : 0.0, 0};
        } else {
            const Agreement g = agree(props, tol);
            out[node] = {g.position, g.count};
        }
    }
    return out;
}

std::vector<int> component_labels(int n, std::span<const Edge> edges) {
    DisjointSets sets(n);
    for (const Edge& e : edges)
        if (e.a >= 0 && e.b >= 0) sets.unite(e.a, e.b);
    std::vector<int> label_of_root(n, -1);
    std::vector<int> labels(n);
    int next = 0;
    for (int node = 0; node < n; ++node) {
        int& label = label_of_root[sets.find(node)];
        if (label < 0) label = next++;
        labels[node] = label;
    }
    return labels;
}

std::vector<NodeResult> solve_graph(int n, std::span<const Edge> edges, std::span<const int> labels,
                                    double tol, std::int64_t max_iters) {
    const int n_comps = n == 0 ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
    std::vector<std::vector<int>> members(n_comps);
    std::vector<int> local(n);  // index of each node inside its component
    for (int k = 0; k < n; ++k) {
        local[k] = static_cast<int>(members[labels[k]].size());
        members[labels[k]].push_back(k);
    }
    std::vector<std::vector<Edge>> comp_edges(n_comps);
    for (Edge e : edges) {
        auto& list = comp_edges[labels[e.a]];
        e.a = local[e.a];
        e.b = local[e.b];
        list.push_back(e);
    }
    std::vector<NodeResult> out(n);
    for (int c = 0; c < n_comps; ++c) {
        const auto solved =
            solve_component(static_cast<int>(members[c].size()), comp_edges[c], tol, max_iters);
        for (std::size_t j = 0; j < solved.size(); ++j) out[members[c][j]] = solved[j];
    }
    return out;
}

}  // namespace meshfit
