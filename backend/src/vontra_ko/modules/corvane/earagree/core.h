#pragma once
// The device consensus over plain values: votes with a position, a recorder and a weight,
// clustered around each vote in turn; the cluster with the most distinct recorders, then
// the greatest total weight, wins.
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace earagree {

// Recorder keys by code point, numbered in order of first appearance.
class KeyIndex {
public:
    std::size_t id_of(std::u32string key);
    std::size_t size() const { return texts_.size(); }
    const std::u32string& text(std::size_t id) const { return texts_[id]; }

private:
    std::vector<std::u32string> texts_;
    std::unordered_map<std::u32string, std::size_t> ids_;
};

// One vote; position and weight are finite.
struct Vote {
    double position;
    std::size_t recorder;  // id in the KeyIndex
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
std::optional<Cluster> best_cluster(std::vector<Vote> votes, const KeyIndex& keys, double tol);

}  // namespace earagree
