/*
 * Finds the position that the most recorders support by trying each vote as the centre of a
 * cluster. The votes are sorted once, then every anchor scans all of them, so the work grows with
 * the square of their number. Because the scan follows the sorted order, the result does not
 * depend on the order in which the caller supplied different votes.
 */
#include "core.h"

#include <cmath>
#include <string_view>
#include <tuple>

#include "pykit/pysum.h"
#include "pykit/sorting.h"

namespace earagree {

std::optional<Cluster> best_cluster(std::vector<Vote> votes, std::span<const std::u32string> keys,
                                    double tol) {
    // Python's tuple order: position, then the key by code point, then weight; stable.
    pykit::stable_sort_by_key(votes, [&](const Vote& v) {
        // The view points into keys without copying, and v.recorder must be a valid index into it.
        return std::tuple<double, std::u32string_view, double>(v.position, keys[v.recorder], v.weight);
    });

    std::optional<Cluster> best;
    std::size_t best_count = 0;
    std::vector<char> seen(keys.size());
    std::vector<std::size_t> recorders;
    std::vector<double> positions;
    for (const Vote& anchor : votes) {
        std::fill(seen.begin(), seen.end(), 0);
        recorders.clear();
        positions.clear();
        pykit::NeumaierSum weight;
        for (const Vote& v : votes) {
            // Written as a negated test so that a NaN tolerance, whose comparison is false, skips
            // every vote.
            if (!(std::fabs(v.position - anchor.position) <= tol)) continue;
            positions.push_back(v.position);
            weight.add(v.weight);
            if (!seen[v.recorder]) {
                seen[v.recorder] = 1;
                recorders.push_back(v.recorder);
            }
        }
        if (positions.empty()) continue;
        const std::size_t count = recorders.size();
        const double total = weight.value();
        // Recorder count decides before weight. With tolerance 1 and unit weights, votes A at 10,
        // B at 10.8 and A at 11.5 give each anchor two recorders; the anchor 10.8 reaches all
        // three votes and wins with weight 3 against 2.
        const bool better = !best || count > best_count || (count == best_count && total > best->weight);
        if (!better) continue;
        best = Cluster{anchor.position, pykit::statistics_median(positions), recorders, total};
        best_count = count;
    }
    return best;
}

}  // namespace earagree
