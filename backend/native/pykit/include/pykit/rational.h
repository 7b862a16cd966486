#pragma once
// Rounding of exact rationals as Python rounds a Fraction, on gmpxx values only: no Python
// here, so Python-free cores may use it (their .cmake compiles src/rational.cpp in).
#include <gmpxx.h>

namespace pykit {

// math.floor / math.ceil / int() / round() of a Fraction (round: half to even).
mpz_class floor(const mpq_class& q);
mpz_class ceil(const mpq_class& q);
mpz_class trunc(const mpq_class& q);
mpz_class round_half_even(const mpq_class& q);

// num / den (den > 0) as the nearest double, ties to even: Python's int / int and
// float(Fraction); +-inf beyond the float range, where Python raises OverflowError.
double nearest_double(const mpz_class& num, const mpz_class& den);

}  // namespace pykit
