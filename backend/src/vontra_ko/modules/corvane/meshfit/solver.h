#pragma once
// The numeric core of the offset-graph solver, free of Python: nodes are dense indices
// 0..n-1 of one node set, edges carry their measured lag and weight as doubles. Every
// step keeps the orders that decide ties (list order of edges, node order, stable sort
// by weight), so that the results equal a plain Python evaluation bit for bit.
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace meshfit {

// One measured offset: position(b) = position(a) + lag. An end outside the node set is
// -1. `object` numbers the caller's edge objects: two entries sharing one object share
// the number, so that removal by identity takes every occurrence and nothing else.
struct Edge {
    int a = -1;
    int b = -1;
    double lag = 0.0;
    double weight = 0.0;
    int object = 0;
};

// Positions of the nodes that the spanning tree reaches from node 0, and the order in
// which the breadth-first walk reached them (node 0 first).
struct Positions {
    std::vector<double> value;
    std::vector<char> known;
    std::vector<int> order;

    bool has(int node) const { return node >= 0 && known[node]; }
};

// Indices of `edges`, heaviest first; equal weights keep their list order.
std::vector<int> heaviest_first(std::span<const Edge> edges);

// Positions along the maximum-weight spanning tree taken greedily from `order` (edges
// whose `removed` flag is set are passed over), walked breadth-first from node 0 and
// shifted so that the smallest position is exactly 0.0. `removed` may be empty.
Positions tree_positions(int n, std::span<const Edge> edges, std::span<const int> order,
                         std::span<const char> removed = {});

// Removes, one per pass and for at most `max_iters` passes, the lightest edge whose
// residual against the current tree positions exceeds `tol` (the first in list order on
// equal weights), with every other entry of the same object. Returns the indices of
// the edges that stay, in list order.
std::vector<int> reject_outliers(int n, std::span<const Edge> edges, double tol, std::int64_t max_iters);

// One position a neighbour proposes for a node, with the weight of its measurement.
struct Proposal {
    double position;
    double weight;
};

// The heaviest group of proposals that agree within `tol`; thrown when that group is
// empty (a negative or NaN tolerance), where the median of its positions is undefined.
struct EmptyGroup : std::runtime_error {
    EmptyGroup() : std::runtime_error("no median for empty data") {}
};

struct Agreement {
    double position;     // median of the winning group
    std::int64_t count;  // its size
};

// Groups the proposals around each proposal taken as anchor, in ascending (position,
// weight) order; the group of strictly greatest total weight wins, the earlier anchor on
// equal totals. `props` must not be empty.
Agreement agree(std::span<const Proposal> props, double tol);

// The proposals the node's edges make from the known positions, in edge order.
std::vector<Proposal> proposals_for(int node, const Positions& pos, std::span<const Edge> edges,
                                    std::span<const int> incident);

// Final position and agreement count of every node of one component.
struct NodeResult {
    double position;
    std::int64_t count;
};

// Outlier rejection, tree positions and agreement over one connected component whose
// first node (index 0) starts the walk. Returns one result per node index.
std::vector<NodeResult> solve_component(int n, std::span<const Edge> edges, double tol,
                                        std::int64_t max_iters);

// Component index of each node, numbered by first appearance in node order; edges with
// an end outside the node set join nothing.
std::vector<int> component_labels(int n, std::span<const Edge> edges);

// The whole solve over nodes 0..n-1 whose component indices are `labels`: every
// component, in ascending index, gets its nodes in node order and its edges in edge order
// (each filed under the component of its first end) and goes through solve_component.
// Every edge must have both ends in the node set. Returns one result per node.
std::vector<NodeResult> solve_graph(int n, std::span<const Edge> edges, std::span<const int> labels,
                                    double tol, std::int64_t max_iters);

}  // namespace meshfit
