#pragma once
// Python's own reductions over C++ numbers: CPython 3.12's compensated sum(), math.fsum,
// statistics.median, and max()/min() with their NaN rules. Callable without the GIL; where
// Python is needed (NaN sorting, errors) they take it themselves.
#include <cstddef>
#include <cstdint>
#include <span>

namespace pykit {

// CPython 3.12's sum() with the default start, fed one item at a time: ints before the
// first float are totalled exactly (as int64), the first float is added plainly to that
// total (0 + -0.0 is 0.0), later floats as t = s + x with the lost low part accumulated in
// c, and later ints plainly. value() adds c only when it is non-zero and finite.
class NeumaierSum {
public:
    NeumaierSum() = default;
    // A sum whose start (or running total) is already the float `start`.
    explicit NeumaierSum(double start) : s_(start), in_floats_(true) {}

    void add(double x);
    void add_int(long long v);
    double value() const;

private:
    long long int_total_ = 0;
    double s_ = 0.0;
    double c_ = 0.0;
    bool in_floats_ = false;
};

// sum(xs) of Python floats under CPython 3.12 (not 3.11's plain left-to-right sum).
double sum312(std::span<const double> xs);

// math.fsum(xs): the correctly rounded sum with fsum's inf/NaN rules and errors, computed in
// C++ (exactsum.h); takes the GIL only to raise.
double fsum(std::span<const double> xs);

// statistics.median(xs): the middle of a sorted copy, or (a + b) / 2 of the two middles.
// Sorting follows list.sort exactly (with NaN present the Python sort itself decides, taking
// the GIL). Empty input raises statistics.StatisticsError("no median for empty data").
double statistics_median(std::span<const double> xs);
// Ints: an even count gives the correctly rounded float of (a + b) / 2.
double statistics_median(std::span<const std::int64_t> xs);

// max(xs) / min(xs): the first extreme, replaced only on a strict > / <, so a leading NaN
// wins and a later one never does. Empty input raises ValueError("max() arg is an empty
// sequence" / "min() arg is an empty sequence").
double py_max(std::span<const double> xs);
double py_min(std::span<const double> xs);
// Index of the element max()/min() would return.
std::size_t py_max_index(std::span<const double> xs);
std::size_t py_min_index(std::span<const double> xs);

}  // namespace pykit
