#pragma once
// The counter fit of one stopwatch track, without Python.
//
// Every sample read in a frame says: at clip time t the counter showed v with display step
// r, so the counter offset lies in [v - t, v - t + r). The fit sweeps these intervals and
// takes the offsets that most of them share; misreads land elsewhere and are outvoted.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace stopwatch_reading {

// One sample's numbers; `low` and `high` are its interval ends, already rounded to the
// endpoint digits by the caller.
struct Interval {
    double t = 0;
    double v = 0;
    double r = 0;
    double low = 0;
    double high = 0;
};

struct Limits {
    long long min_keep = 10;           // least agreeing samples
    double min_keep_fraction = 0.6;    // least share of agreeing samples
    double min_growth_sec = 1.0;       // least counter advance across the agreeing samples
};

struct Fit {
    double c_sec = 0;                 // midpoint of the chosen window
    double width_ms = 0;              // width of the chosen window
    std::vector<std::size_t> kept;    // agreeing samples, by clip time (ties in list order)
    std::size_t proof = 0;            // index (into the samples) of the proof sample
};

// The offset that most samples agree on, or nullopt when they are too few, agree too
// weakly or do not show the counter advancing. The samples' numbers must be finite.
std::optional<Fit> fit_counter(std::span<const Interval> samples, const Limits& limits);

// statistics.median of finite values: the middle value, or the mean of the two middle
// values (a + b) / 2. `values` is sorted in place.
double median(std::vector<double>& values);

}  // namespace stopwatch_reading
