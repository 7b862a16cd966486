/*
 * Tries each candidate as an anchor, gathers at most one matching candidate from each other probe,
 * and keeps the group with the greatest score sum.
 */
#include "core.h"

#include <cmath>

#include "pykit/pysum.h"

namespace manytest {

// `positions` runs parallel to `probes` and needs an entry for each, as it is indexed unchecked.
std::optional<Consensus> best_consensus(const std::vector<std::vector<Candidate>>& probes,
                                        const std::vector<double>& positions, double tolerance,
                                        double min_agree) {
    std::optional<Consensus> best;
    std::vector<double> inferred, scores;
    for (std::size_t i = 0; i < probes.size(); ++i) {
        for (const Candidate& anchor : probes[i]) {
            // A candidate at 130 from a probe at 30 implies a start of 100, so a probe at 60
            // should match near 160.
            const double implied = anchor.offset_sec - positions[i];
            inferred.assign(1, implied);
            scores.assign(1, anchor.standard_score);
            for (std::size_t j = 0; j < probes.size(); ++j) {
                if (j == i) continue;
                const double expected = implied + positions[j];
                for (const Candidate& c : probes[j]) {
                    // The first candidate within the tolerance, not the nearest.
                    if (std::fabs(c.offset_sec - expected) <= tolerance) {
                        inferred.push_back(c.offset_sec - positions[j]);
                        scores.push_back(c.standard_score);
                        break;
                    }
                }
            }
            // The anchor's own entry counts, so a `min_agree` of 2 needs one other probe to match.
            if (static_cast<double>(inferred.size()) < min_agree) continue;
            const double sum = pykit::sum312(scores);
            if (!best || sum > best->score_sum) best = Consensus{sum, inferred};
        }
    }
    // Empty when no anchor gathered enough entries.
    return best;
}

}  // namespace manytest
