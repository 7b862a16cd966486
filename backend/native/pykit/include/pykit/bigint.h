#pragma once
// Python int and fractions.Fraction with GMP (gmpxx), exactly as Python computes them.
//
// gmpxx's own operators on mpz_class: +, -, *, &, |, ^ and >> (a floor shift) act as
// Python's do on ints of any sign; / and % truncate, so use floordiv() and mod() below.
// Functions taking or returning Python objects need the GIL; the others do not, and raise
// Python's exceptions with Python's messages (taking the GIL for it).
#include <compare>

#include <gmpxx.h>
#include <nanobind/nanobind.h>

#include "pykit/rational.h"

namespace pykit {

namespace nb = nanobind;

// A Python int (or any object with __index__, bool included) as an mpz, and back.
mpz_class to_mpz(nb::handle value);
nb::object to_pyint(const mpz_class& value);

// A Fraction (or an int, or any numbers.Rational) as an mpq in lowest terms, and back as a
// plain fractions.Fraction.
mpq_class to_mpq(nb::handle value);
nb::object to_fraction(const mpq_class& value);

// float(Fraction) / float(int): correctly rounded, ties to even (GMP's mpq_get_d and
// mpz_get_d truncate). Beyond the float range: OverflowError("integer division result too
// large for a float") / OverflowError("int too large to convert to float").
double to_double(const mpq_class& value);
double to_double(const mpz_class& value);

// Fraction(x): the exact binary value. NaN raises ValueError("cannot convert NaN to integer
// ratio"), inf OverflowError("cannot convert Infinity to integer ratio").
mpq_class exact_fraction(double x);
// Fraction(repr(x)): the shortest decimal that reads back as x (0.1 -> 1/10). NaN and inf
// raise ValueError("Invalid literal for Fraction: 'nan'") and the like.
mpq_class repr_fraction(double x);

// Fraction <=> float as Python compares them: exact; NaN is unordered.
std::partial_ordering compare(const mpq_class& a, double b);

// floor, ceil, trunc and round_half_even of a Fraction: pykit/rational.h (included above).
// round(Fraction, ndigits): a Fraction rounded half to even at 10**-ndigits.
mpq_class round_ndigits(const mpq_class& q, long ndigits);

// Floored // and % of ints and Fractions (Fraction // gives an int). A zero divisor raises
// the interpreter's ZeroDivisionError from the Python operator.
mpz_class floordiv(const mpz_class& a, const mpz_class& b);
mpz_class mod(const mpz_class& a, const mpz_class& b);
mpz_class floordiv(const mpq_class& a, const mpq_class& b);
mpq_class mod(const mpq_class& a, const mpq_class& b);

}  // namespace pykit
