#pragma once
// The numeric part of the weak-clip rules without Python: the clustering of measured
// offsets behind the consensus of neighbour hypotheses.
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace vontra::faintmend {

// The largest cluster of `sorted` (ascending offsets): for each offset taken as anchor in
// turn, its members are every offset o, in order, with within(|o - anchor|); a cluster
// strictly larger than the best so far replaces it, so on equal sizes the one around the
// lowest anchor wins. Empty when no anchor has a member (a NaN tolerance, NaN offsets).
template <class Within>
std::vector<double> largest_cluster(std::span<const double> sorted, Within within) {
    std::size_t best_anchor = 0, best_count = 0;
    for (std::size_t a = 0; a < sorted.size(); ++a) {
        std::size_t count = 0;
        for (double o : sorted)
            if (within(std::fabs(o - sorted[a]))) ++count;
        if (count > best_count) {
            best_count = count;
            best_anchor = a;
        }
    }
    std::vector<double> members;
    if (best_count == 0) return members;
    for (double o : sorted)
        if (within(std::fabs(o - sorted[best_anchor]))) members.push_back(o);
    return members;
}

// largest_cluster with the members within `tol` (inclusive).
std::vector<double> largest_cluster(std::span<const double> sorted, double tol);

}  // namespace vontra::faintmend
