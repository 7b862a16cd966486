#include "core.h"

#include <cmath>
#include <numeric>

namespace vontra::clockmark {

std::optional<std::int64_t> label_frames(const Label& l, std::int64_t nominal) {
    if (l.hh > 23 || l.mm > 59 || l.ss > 59 || l.ff >= nominal) return std::nullopt;
    const std::int64_t total_minutes = l.hh * 60 + l.mm;
    std::int64_t frames = (l.hh * 3600 + l.mm * 60 + l.ss) * nominal + l.ff;
    if (l.drop) {
        // Drop-frame exists only in the 29.97 and 59.94 families: 2 (or 4) labels are
        // skipped at the start of every minute except each tenth.
        if (nominal != 30 && nominal != 60) return std::nullopt;
        const std::int64_t per_minute = 2 * (nominal / 30);
        if (l.ss == 0 && total_minutes % 10 != 0 && l.ff < per_minute) return std::nullopt;
        frames -= per_minute * (total_minutes - total_minutes / 10);
    }
    return frames;
}

WalkResult walk_device(std::span<const double> creation, std::span<const double> epoch, double tol) {
    const std::size_t n = creation.size();
    WalkResult r;
    const double span_total = creation[n - 1] - creation[0];
    if (span_total < 1.0) {
        r.outcome = Walk::degenerate;
        r.value = span_total;
        r.first = 0;
        r.second = n - 1;
        return r;
    }

    struct Skipped {
        std::size_t pos;
        double anchor_epoch;  // the reference's epoch when the clip was skipped
    };
    std::vector<Skipped> skipped;
    std::vector<std::size_t> checkpoints{0};
    std::size_t ref = 0;
    bool have_worst = false;
    double worst = 0.0;
    std::size_t worst_ref = 0, worst_pos = 0;
    for (std::size_t i = 1; i < n; ++i) {
        const double d_ct = creation[i] - creation[ref];
        if (d_ct < 1.0) {
            skipped.push_back({i, epoch[ref]});
            continue;
        }
        const double delta = std::fabs((epoch[i] - epoch[ref]) - d_ct);
        // Strictly greater: of equal disagreements the earliest pair is kept.
        if (delta > tol && (!have_worst || delta > worst)) {
            have_worst = true;
            worst = delta;
            worst_ref = ref;
            worst_pos = i;
        }
        ref = i;  // a failing clip still becomes the reference: the walk always runs on
        checkpoints.push_back(i);
    }
    if (have_worst) {
        r.outcome = Walk::pairwise;
        r.value = worst;
        r.first = worst_ref;
        r.second = worst_pos;
        return r;
    }

    const double span_cum = creation[ref] - creation[0];
    if (span_cum < 1.0) {  // only reachable when a NaN creation time disturbed the order
        r.outcome = Walk::no_span;
        r.value = span_cum;
        r.first = 0;
        return r;
    }
    const double delta_cum = std::fabs((epoch[ref] - epoch[0]) - span_cum);
    if (delta_cum > tol) {
        r.outcome = Walk::cumulative;
        r.value = delta_cum;
        r.first = 0;
        r.second = ref;
        return r;
    }

    r.mapped = checkpoints;
    std::size_t next = 0;  // checkpoints and skipped positions both increase
    for (const Skipped& s : skipped) {
        while (next < checkpoints.size() && checkpoints[next] <= s.pos) ++next;
        if (next == checkpoints.size()) continue;  // after the last checkpoint: unbracketed
        const double te = epoch[s.pos];
        if (s.anchor_epoch - tol <= te && te <= epoch[checkpoints[next]] + tol) r.mapped.push_back(s.pos);
    }
    return r;
}

std::vector<std::vector<std::size_t>> bias_clusters(std::span<const double> biases, double tol) {
    const std::size_t n = biases.size();
    std::vector<std::size_t> parent(n);
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    auto find = [&parent](std::size_t x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    };
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (std::fabs(biases[i] - biases[j]) <= tol) {
                const std::size_t ri = find(i), rj = find(j);
                if (ri != rj) parent[ri] = rj;
            }

    // Groups in order of their first member; members in increasing position.
    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::size_t> group_of_root(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t root = find(i);
        if (group_of_root[root] == n) {
            group_of_root[root] = groups.size();
            groups.emplace_back();
        }
        groups[group_of_root[root]].push_back(i);
    }
    std::erase_if(groups, [](const auto& g) { return g.size() < 2; });
    return groups;
}

}  // namespace vontra::clockmark
