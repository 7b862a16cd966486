/*
 * Places the sample windows of a recording, turns measurements into a score and ranks the scored
 * sources. ranks_before defines the order, and top_two applies it in one pass without sorting.
 */
#include "core.h"

#include <cmath>

namespace vontra::deckline {

std::array<Window, 3> window_starts(double duration) {
    const double length = duration < 60.0 ? duration : 60.0;
    std::array<Window, 3> out{};
    const double fractions[3] = {0.2, 0.5, 0.8};
    for (int i = 0; i < 3; ++i) {
        // For 100 s the centred starts are -10, 20 and 50, held to 0, 20 and 40; at 60 s or less
        // all three windows coincide at 0.
        double start = duration * fractions[i] - length / 2;
        if (duration - length < start) start = duration - length;
        // Written as a negation so that a NaN start also becomes 0.
        if (!(start > 0.0)) start = 0.0;
        out[i] = {start, length};
    }
    return out;
}

double raw_score(double music, double crowd, double hint, double bass) {
    const double m = 1.2 * music;
    const double c = 1.2 * crowd;
    const double h = 0.28 * hint;
    const double b = 0.15 * bass;
    return ((m - c) + h) + b;
}

double bass_ratio(double mean, double deviation) {
    const double ratio = deviation / ((std::fabs(mean) + deviation) + 1e-9);
    // Must come before the cap, where a NaN would fail the comparison and return 1.0.
    if (std::isnan(ratio)) return 0.0;
    return ratio < 1.0 ? ratio : 1.0;
}

bool ranks_before(const Scored& a, const Scored& b) {
    const bool na = std::isnan(a.score), nb = std::isnan(b.score);
    if (na != nb) return nb;
    if (!na && a.score != b.score) return a.score > b.score;
    return a.id < b.id;
}

std::pair<std::size_t, std::optional<std::size_t>> top_two(std::span<const Scored> scored) {
    std::size_t first = 0;
    std::optional<std::size_t> second;
    for (std::size_t i = 1; i < scored.size(); ++i) {
        if (ranks_before(scored[i], scored[first])) {
            // The old leader already outranks the old second, so it steps down without a
            // comparison.
            second = first;
            first = i;
        } else if (!second || ranks_before(scored[i], scored[*second])) {
            second = i;
        }
    }
    return {first, second};
}

}  // namespace vontra::deckline
