#pragma once
// The device consensus over plain values: votes with a position, a recorder and a weight,
// clustered around each vote in turn; the cluster with the most distinct recorders, then
// the greatest total weight, wins.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace earagree {

// One vote; position and weight are finite.
struct Vote {
    double position;
    std::size_t recorder;  // index of the recorder's key text
    double weight;
};

struct Cluster {
    double anchor;
    double median;                       // of the members' positions
    std::vector<std::size_t> recorders;  // distinct recorder ids, in member order
    double weight;                       // compensated sum of the members' weights
};

// Every vote, in ascending (position, key, weight) order, anchors the cluster of the votes
// within `tol` of it; a cluster replaces the best only with a strictly greater
// (recorders, weight), so the first of equals stays. A cluster without members (a negative
// or NaN tolerance) never wins. No votes give no cluster.
// `keys` holds the recorder key texts (code points) by recorder index.
std::optional<Cluster> best_cluster(std::vector<Vote> votes, std::span<const std::u32string> keys,
                                    double tol);

}  // namespace earagree
