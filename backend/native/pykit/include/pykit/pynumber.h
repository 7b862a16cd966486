#pragma once
// Python number semantics over Python objects (GIL held): int results of any size, float
// repr of float-like objects, and sum()/statistics.median over arbitrary numbers.
#include <string>

#include <nanobind/nanobind.h>

namespace pykit {

namespace nb = nanobind;

// round(x), int(x), math.floor(x), math.ceil(x) as Python ints of any size, with Python's
// ValueError (NaN) and OverflowError (inf).
nb::object py_round(double x);
nb::object py_trunc(double x);
nb::object py_floor(double x);
nb::object py_ceil(double x);

// repr() of a float-like value: floats and float subclasses as float.__repr__ gives them;
// other numbers (numpy.float32, ...) converted with float() first.
std::string float_repr_of(nb::handle value);

// sum(iterable, start) exactly as CPython 3.12 computes it over any objects: exact ints,
// Neumaier-compensated floats (ints added plainly among them), and the generic + for the
// rest. `start` defaults to the int 0.
nb::object sum312(nb::handle iterable);
nb::object sum312(nb::handle iterable, nb::handle start);

// statistics.median(data) over any objects: a sorted copy (list.sort), the middle item, or
// (a + b) / 2 in the items' own arithmetic (ints give a float, Fractions stay exact).
// Empty data raises statistics.StatisticsError("no median for empty data").
nb::object statistics_median(nb::handle data);

}  // namespace pykit
