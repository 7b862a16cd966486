/*
 * Works out in exact rational arithmetic which frame rate a set of stored offsets was written at,
 * and picks the few measured positions closest to a given one. assess_rows first asks infer_rate
 * for the rate the rows imply, then tests the rows against the caller's rate, with near_rate
 * judging how close two rates lie. NearestWitnesses sorts its positions once in the constructor,
 * so that each lookup can walk outwards from a binary-search point.
 */
#include "core.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace keenalign {

namespace {

// GMP expects rationals in canonical form for arithmetic and comparison, and the two-argument
// constructor does not reduce; d must not be zero.
mpq_class frac(long n, long d = 1) {
    mpq_class q(n, d);
    q.canonicalize();
    return q;
}

// Takes the vector by value because it sorts it. The input must not be empty, since n / 2 - 1
// would wrap around; infer_rate checks that first. Ratios 24 and 25 give 49/2.
mpq_class median_of(std::vector<mpq_class> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    if (n % 2 == 1) return v[n / 2];
    return mpq_class((v[n / 2 - 1] + v[n / 2]) / 2);
}

}  // namespace

const std::array<mpq_class, kKnownFpsCount>& known_fps() {
    static const std::array<mpq_class, kKnownFpsCount> table{
        frac(24000, 1001), frac(24), frac(25), frac(30000, 1001), frac(30),
        frac(48000, 1001), frac(48), frac(50), frac(60000, 1001), frac(60)};
    return table;
}

const mpq_class& frame_epsilon() {
    static const mpq_class eps = frac(1, 1000000000);
    return eps;
}

const mpq_class& rate_epsilon() {
    static const mpq_class eps = frac(1, 1000000000);
    return eps;
}

// For a rate of 24 the tolerance is about 0.048, so 24000/1001 (about 0.024 away) counts as near
// and 25 does not.
bool near_rate(const mpq_class& base, const mpq_class& rate) {
    static const mpq_class relative = frac(1, 500) + rate_epsilon();
    return abs(base - rate) <= abs(rate) * relative;
}

std::optional<InferredRate> infer_rate(std::span<const RateRow> rows) {
    const auto& table = known_fps();
    std::vector<mpq_class> ratios;
    for (const RateRow& r : rows) {
        if (!r.trusted) continue;
        // Rounding to whole frames distorts the ratio of a short offset: 0.1 s at 24 fps is 2.4
        // frames, and 2 / 0.1 would read as 20.
        if (abs(r.seconds) < 1 || abs(r.frames) < 1) continue;
        if (sgn(r.frames) != sgn(r.seconds)) continue;
        ratios.push_back(r.frames / r.seconds);
    }
    if (!ratios.empty()) {
        const mpq_class base = median_of(std::move(ratios));
        std::size_t nearest = 0;
        mpq_class best = abs(table[0] - base);
        for (std::size_t i = 1; i < table.size(); ++i) {
            mpq_class d = abs(table[i] - base);
            if (d < best) {
                best = d;
                nearest = i;
            }
        }
        // 24 and 24000/1001 are near each other, so nearness alone cannot choose between them; the
        // nearest entry is found first. A median of 23.98 lands on 24000/1001, index 0.
        if (near_rate(base, table[nearest])) return InferredRate{static_cast<int>(nearest), table[nearest]};
        return InferredRate{-1, base};
    }

    bool any_trusted = false, any_moved = false;
    for (const RateRow& r : rows) {
        if (!r.trusted) continue;
        any_trusted = true;
        if (r.frames != 0) any_moved = true;
    }
    // Trusted rows that all sit at frame 0 cannot tell one rate from another, so one of them must
    // have moved. A row of 0.5 s and 12 frames then fits 24 alone, since 25 would need 12.5.
    if (!any_trusted || !any_moved) return std::nullopt;
    int found = -1;
    for (std::size_t i = 0; i < table.size(); ++i) {
        bool fits = true;
        for (const RateRow& r : rows) {
            if (r.trusted && abs(r.seconds * table[i] - r.frames) > frame_epsilon()) {
                fits = false;
                break;
            }
        }
        if (!fits) continue;
        if (found >= 0) return std::nullopt;
        found = static_cast<int>(i);
    }
    if (found < 0) return std::nullopt;
    return InferredRate{found, table[static_cast<std::size_t>(found)]};
}

RateFacts assess_rows(std::span<const RateRow> rows, const std::optional<mpq_class>& rate) {
    RateFacts facts;
    facts.inferred = infer_rate(rows);
    if (!rate) return facts;
    bool any_trusted = false;
    for (const RateRow& r : rows) any_trusted = any_trusted || r.trusted;
    // Rows without a single trusted one prove nothing and leave same_base false. An empty list
    // goes on instead and ends as the same base, because no row contradicts the rate.
    if (!rows.empty() && !any_trusted) return facts;

    static const mpq_class half_frame = frac(1, 2) + frame_epsilon();
    static const mpq_class one_frame = frac(1) + frame_epsilon();
    static const mpq_class equal_rates = frac(1, 1000000000);
    bool within_half = true, within_one = true;
    for (const RateRow& r : rows) {
        if (!r.trusted) continue;
        const mpq_class error = abs(r.seconds * *rate - r.frames);
        within_half = within_half && error <= half_frame;
        within_one = within_one && error <= one_frame;
    }
    // Rounding to the nearest frame explains up to half a frame of error, so rows within that need
    // no further evidence, whatever rate was inferred.
    if (within_half) {
        facts.same_base = true;
    } else if (facts.inferred) {
        const mpq_class& base = facts.inferred->rate;
        if (abs(base - *rate) <= *rate * equal_rates) {
            facts.same_base = true;
        } else {
            const auto& table = known_fps();
            const bool known = std::find(table.begin(), table.end(), base) != table.end();
            // Rows written at 24000/1001 count as the same base under a rate of 24, even where
            // long offsets miss by many frames. A rate outside the table gets no such allowance.
            facts.same_base = known && near_rate(base, *rate);
        }
    } else {
        facts.same_base = within_one;
    }
    return facts;
}

NearestWitnesses::NearestWitnesses(std::span<const double> positions) {
    std::vector<std::size_t> order(positions.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stability keeps equal positions in index order. The comparison needs positions without NaN,
    // or neither this sort nor the later binary search is valid.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return positions[a] < positions[b]; });
    pos_.reserve(order.size());
    for (std::size_t i : order) pos_.push_back(positions[i]);
    index_ = std::move(order);
}

std::vector<std::size_t> NearestWitnesses::nearest(double x) const {
    // Distances grow (never shrink) walking away from x on either side, so each side is
    // walked outwards until its next distance exceeds the worst of the best kept so far;
    // ties at that distance are still taken in, and the index decides among them.
    using Entry = std::pair<double, std::size_t>;  // (distance, witness index)
    std::vector<Entry> best;                       // a max-heap of at most kMaxWitnesses
    auto consider = [&](std::size_t s) -> bool {
        const Entry e{std::abs(pos_[s] - x), index_[s]};
        // Returning false ends the walk on that side. The test is strict so that an entry at
        // exactly the worst kept distance still reaches the pair comparison below, where a lower
        // index can displace a higher one.
        if (best.size() == kMaxWitnesses && e.first > best.front().first) return false;
        if (best.size() < kMaxWitnesses) {
            best.push_back(e);
            std::push_heap(best.begin(), best.end());
        } else if (e < best.front()) {
            std::pop_heap(best.begin(), best.end());
            best.back() = e;
            std::push_heap(best.begin(), best.end());
        }
        return true;
    };
    const std::size_t split =
        static_cast<std::size_t>(std::lower_bound(pos_.begin(), pos_.end(), x) - pos_.begin());
    // The condition tests s before lowering it, so the body sees split - 1 down to 0 and the
    // unsigned counter never indexes past the start.
    for (std::size_t s = split; s-- > 0;)
        if (!consider(s)) break;
    for (std::size_t s = split; s < pos_.size(); ++s)
        if (!consider(s)) break;
    std::sort(best.begin(), best.end());
    std::vector<std::size_t> out;
    out.reserve(best.size());
    for (const Entry& e : best) out.push_back(e.second);
    return out;
}

}  // namespace keenalign
