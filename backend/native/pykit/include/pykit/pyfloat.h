#pragma once
// Python float semantics in plain C++: round(), format(), repr(), int conversion, // and %.
// Text is produced with std::to_chars, never printf, so it does not depend on LC_NUMERIC.
// The functions need no GIL; where Python raises, they raise the same Python exception with
// Python's message as nb::python_error, taking the GIL for it (a zero divisor gets the
// interpreter's own ZeroDivisionError from the Python operator).
#include <cstdint>
#include <string>
#include <utility>

namespace pykit {

// repr(x) / str(x) / f"{x}": shortest round-trip digits; "1.0", "1e-05", "1e+16", "nan", "-inf".
std::string float_repr(double x);

// The digits repr() shows for finite x: x == sign * 0.d1d2... * 10**(exponent + 1), that is
// d1.d2... * 10**exponent, with the fewest digits that read back as x.
struct ShortestDigits {
    bool negative;
    std::string digits;  // no leading or trailing zeros (just "0" for zero)
    int exponent;
};
ShortestDigits shortest_digits(double x);

// format(x, ".Nf"): correctly rounded, exact ties to even; "nan" (never "-nan"), "inf", "-0.000".
std::string format_fixed(double x, int precision);

// format(x, ".Ng"): like C's %g (trailing zeros removed, exponent of at least two digits).
std::string format_general(double x, int precision);

// round(x, ndigits) -> float: the decimal nearest to the exact binary value, ties to even.
// NaN/inf come back unchanged; -0.0 and the sign of values rounding to zero survive.
// Raises OverflowError("rounded value too large to represent").
double round_ndigits(double x, long long ndigits);

// round(x) as a float, half to even (also numpy's rint). NaN and inf pass through.
double round_half_even(double x);

// np.round(x, decimals) / np.around on float64 (and on float32 arrays, in float32):
// rint(x * 10**d) / 10**d, or rint(x / 10**-d) * 10**-d for negative d.
double np_round(double x, int decimals);
float np_round(float x, int decimals);

// round(x), int(x), math.floor(x), math.ceil(x) as an int64. NaN raises ValueError
// ("cannot convert float NaN to integer"), inf OverflowError("cannot convert float infinity
// to integer"); a result outside int64 raises OverflowError (Python itself would return a
// big int: use bigint.h's to_pyint forms when that can happen).
std::int64_t round_to_int64(double x);
std::int64_t trunc_to_int64(double x);
std::int64_t floor_to_int64(double x);
std::int64_t ceil_to_int64(double x);

// math.isclose(a, b, rel_tol=rel_tol, abs_tol=abs_tol): equal values (infinities included)
// are close, an infinity is close to nothing else, NaN to nothing.
bool is_close(double a, double b, double rel_tol, double abs_tol = 0.0);

// Python's float // and % (CPython's float_divmod: the remainder takes the divisor's sign,
// 1 // 0.1 == 9.0, inf // x is nan). A zero divisor raises Python's ZeroDivisionError.
double float_floordiv(double a, double b);
double float_mod(double a, double b);
std::pair<double, double> float_divmod(double a, double b);

// Python's int // and % on int64 (floored). (&, |, ^ and >> on int64 already act as Python's
// do on negative ints.) A zero divisor raises Python's ZeroDivisionError;
// INT64_MIN // -1 raises OverflowError (Python would return 2**63).
std::int64_t int_floordiv(std::int64_t a, std::int64_t b);
std::int64_t int_mod(std::int64_t a, std::int64_t b);

}  // namespace pykit
