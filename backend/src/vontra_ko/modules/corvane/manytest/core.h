#pragma once
// The probe consensus over plain values: each probe's candidate positions vote for a clip
// start; the anchor whose agreeing candidates have the greatest score sum wins.
#include <cstddef>
#include <optional>
#include <vector>

namespace manytest {

struct Candidate {
    double offset_sec;
    double standard_score;
};

struct Consensus {
    double score_sum;
    std::vector<double> inferred;  // clip starts implied by the anchor and its matches
};

// Every candidate of every probe anchors in turn (probes in order, candidates in list
// order). Each other probe contributes its first candidate within `tolerance` of the start
// the anchor implies; anchors with fewer than `min_agree` entries are dropped. The score
// sum is CPython 3.12's compensated sum; only a strictly greater sum replaces the best.
std::optional<Consensus> best_consensus(const std::vector<std::vector<Candidate>>& probes,
                                        const std::vector<double>& positions, double tolerance,
                                        double min_agree);

}  // namespace manytest
