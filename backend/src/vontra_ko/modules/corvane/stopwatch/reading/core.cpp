#include "core.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace stopwatch_reading {

double median(std::vector<double>& values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n % 2 == 1) return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) / 2;
}

namespace {

// a < b for pairs, compared as Python compares tuples: the first unequal element decides.
bool tuple_less(double a0, double a1, double b0, double b1) {
    if (!(a0 == b0)) return a0 < b0;
    return a1 < b1;
}

}  // namespace

std::optional<Fit> fit_counter(std::span<const Interval> samples, const Limits& limits) {
    const std::size_t n = samples.size();
    if (static_cast<long long>(n) < limits.min_keep) return std::nullopt;

    // Changes in coverage at every interval end. Ends that compare equal are one key (the
    // first one seen stays, as in a dict keyed by floats).
    std::map<double, long long> events;
    for (const Interval& s : samples) {
        events.try_emplace(s.low, 0).first->second += 1;
        events.try_emplace(s.high, 0).first->second -= 1;
    }

    // The segments between neighbouring ends with the greatest coverage, ascending.
    long long running = 0, best = 0;
    std::vector<std::pair<double, double>> regions;
    for (auto it = events.begin(); it != events.end(); ++it) {
        auto next = std::next(it);
        if (next == events.end()) break;
        running += it->second;
        if (running > best) {
            best = running;
            regions.assign(1, {it->first, next->first});
        } else if (running == best) {
            regions.emplace_back(it->first, next->first);
        }
    }
    if (best < limits.min_keep ||
        static_cast<double>(best) / static_cast<double>(n) < limits.min_keep_fraction)
        return std::nullopt;

    std::vector<double> mids;
    mids.reserve(n);
    for (const Interval& s : samples) mids.push_back((s.low + s.high) / 2);
    const double center = median(mids);

    // The region whose midpoint is nearest the median midpoint; the lower one on a tie.
    std::size_t chosen = 0;
    for (std::size_t i = 1; i < regions.size(); ++i) {
        const auto& [lo, hi] = regions[i];
        const auto& [blo, bhi] = regions[chosen];
        if (tuple_less(std::abs((lo + hi) / 2 - center), lo, std::abs((blo + bhi) / 2 - center), blo))
            chosen = i;
    }
    const auto [low, high] = regions[chosen];

    Fit fit;
    fit.c_sec = (low + high) / 2;
    fit.width_ms = (high - low) * 1000;
    for (std::size_t i = 0; i < n; ++i)
        if (samples[i].low <= fit.c_sec && fit.c_sec < samples[i].high) fit.kept.push_back(i);
    // A window one float wide can have its midpoint round onto its upper end: then no
    // interval holds it, and there is no reading.
    if (fit.kept.empty()) return std::nullopt;
    std::stable_sort(fit.kept.begin(), fit.kept.end(),
                     [&](std::size_t a, std::size_t b) { return samples[a].t < samples[b].t; });

    if (samples[fit.kept.back()].v - samples[fit.kept.front()].v < limits.min_growth_sec) return std::nullopt;

    std::vector<double> times;
    times.reserve(fit.kept.size());
    for (std::size_t i : fit.kept) times.push_back(samples[i].t);
    const double middle = median(times);

    // The finest display step, then the nearest to the middle time, then the earliest.
    auto key_less = [&](std::size_t a, std::size_t b) {
        const Interval &x = samples[a], &y = samples[b];
        if (x.r != y.r) return x.r < y.r;
        const double dx = std::abs(x.t - middle), dy = std::abs(y.t - middle);
        if (dx != dy) return dx < dy;
        return x.t < y.t;
    };
    fit.proof = fit.kept.front();
    for (std::size_t i : fit.kept)
        if (key_less(i, fit.proof)) fit.proof = i;
    return fit;
}

}  // namespace stopwatch_reading
