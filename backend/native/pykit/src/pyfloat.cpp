/*
 * Gives C++ numbers the text, rounding and division rules of Python floats and ints, together with
 * numpy's round. round_ndigits works on exact decimal text from std::to_chars and parses it back,
 * which avoids the error of scaling in binary, while np_round scales on purpose as numpy does.
 * Division by zero is raised by running the real Python operator, so the exception and its message
 * come from the interpreter. The int64 conversions share one range check that comes before the
 * cast.
 */
#include "pykit/pyfloat.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include <nanobind/nanobind.h>

#include "raise_gil.h"

namespace nb = nanobind;

namespace pykit {
namespace {

// Longest fixed text round() produces: 309 integer digits, the point, 323 decimals, a sign.
constexpr int kMaxRoundDigits = 323;   // beyond this round(x, n) returns x (CPython's NDIGITS_MAX)
constexpr int kMinRoundDigits = -308;  // below this round(x, n) returns 0.0 * x (NDIGITS_MIN)

std::string non_finite_text(double x) {
    if (std::isnan(x)) return "nan";
    return x > 0 ? "inf" : "-inf";
}

// Parses decimal text produced here back into a double; an out-of-range magnitude raises
// as CPython's double_round does, while underflow gives a signed zero.
double parse_rounded(std::string_view text, bool large) {
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars reports overflow and underflow with the same code, so the caller says through
        // `large` which of them is possible.
        if (large) detail::raise_with_gil(PyExc_OverflowError, "rounded value too large to represent");
        return text.front() == '-' ? -0.0 : 0.0;
    }
    if (ec != std::errc() || ptr != text.data() + text.size())
        detail::raise_with_gil(PyExc_SystemError, "pykit: unparsable rounded text");
    return value;
}

// round(x, -k) for k >= 1: rounds the exact integer part of |x| to a multiple of 10**k,
// half to even, where a fractional part breaks an exact tie upwards.
double round_to_power_of_ten(double x, int k) {
    const double ax = std::fabs(x);
    std::string digits;
    bool fraction = false;
    // Below 2**53 the integer part fits a uint64 exactly and a fraction may remain. From there up
    // each double is an integer, so its text with 0 decimals is exact.
    if (ax < 0x1p53) {
        const auto ip = static_cast<std::uint64_t>(ax);
        fraction = static_cast<double>(ip) != ax;
        digits = std::to_string(ip);
    } else {
        char buf[400];
        auto r = std::to_chars(buf, buf + sizeof buf, ax, std::chars_format::fixed, 0);
        digits.assign(buf, r.ptr);
    }
    const auto len = static_cast<int>(digits.size());
    // With k = 2, 1250 splits into "12" and "50", a tie that stays at the even 12 and gives 1200.
    // 1350 goes from 13 to 14, giving 1400, and 1250.5 is above the tie and gives 1300.
    std::string quotient = len > k ? digits.substr(0, len - k) : "0";
    const std::string_view rest =
        len > k ? std::string_view(digits).substr(len - k) : std::string_view(digits);
    // Compare the dropped digits with half of 10**k ("5" followed by k-1 zeros).
    int cmp;
    // Fewer than k digits is always below half: 99 with k = 3 gives 0. With exactly k digits the
    // quotient is "0" but can still round up, as 700 does to 1000.
    if (len < k) {
        cmp = -1;
    } else if (rest[0] != '5') {
        cmp = rest[0] > '5' ? 1 : -1;
    } else {
        cmp = rest.find_first_not_of('0', 1) != std::string_view::npos || fraction ? 1 : 0;
    }
    const bool odd = (quotient.back() - '0') % 2 == 1;
    if (cmp > 0 || (cmp == 0 && odd)) {
        // Carries through trailing nines: 1996 with k = 1 has the quotient "199", which becomes
        // "200". If all digits are nines, "99" becomes "00" and gets a leading 1.
        int i = static_cast<int>(quotient.size()) - 1;
        while (i >= 0 && quotient[i] == '9') quotient[i--] = '0';
        if (i < 0)
            quotient.insert(quotient.begin(), '1');
        else
            ++quotient[i];
    }
    // The sign comes from signbit, so -3.0 rounded to tens gives -0.0 as in Python.
    std::string text = (std::signbit(x) ? "-" : "") + quotient + "e" + std::to_string(k);
    return parse_rounded(text, true);
}

// Takes ownership of a and b, either of which may be null if creating it failed. op is run only
// for the exception it raises.
[[noreturn]] void raise_through_python(PyObject* a, PyObject* b, binaryfunc op) {
    nb::gil_scoped_acquire gil;
    nb::object pa = nb::steal(a), pb = nb::steal(b);
    if (!pa.is_valid() || !pb.is_valid()) throw nb::python_error();
    nb::object r = nb::steal(op(pa.ptr(), pb.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    detail::raise_with_gil(PyExc_SystemError, "pykit: the Python operator accepted a zero divisor");
}

[[noreturn]] void raise_float_zero_division(double a, double b, binaryfunc op) {
    // The arguments are created before raise_through_python is entered, so the GIL has to be held
    // here already.
    nb::gil_scoped_acquire gil;
    raise_through_python(PyFloat_FromDouble(a), PyFloat_FromDouble(b), op);
}

std::int64_t checked_int64(double integral) {
    if (std::isnan(integral)) detail::raise_with_gil(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(integral))
        detail::raise_with_gil(PyExc_OverflowError, "cannot convert float infinity to integer");
    // The upper bound is strict because 2**63 is a double but one past the largest int64. The
    // lower bound, -2**63, fits.
    if (!(integral >= -0x1p63 && integral < 0x1p63))
        detail::raise_with_gil(PyExc_OverflowError, "Python int too large to convert to C int64_t");
    return static_cast<std::int64_t>(integral);
}

// numpy's power_of_ten(): table up to 1e8, then repeated multiplication from 1e9.
double np_power_of_ten(int n) {
    static constexpr double p10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    if (n < 9) return p10[n];
    double r = 1e9;
    while (n-- > 9) r *= 10.;
    return r;
}

// Scaling rounds too, so results can differ from round_ndigits: 2.675 * 100 is 267.5 in double,
// which rint takes to the even 268, giving 2.68. Negative decimals divide first: 1250 with -2
// gives 12.5, then 12, then 1200.
template <class T>
T np_round_impl(T x, int decimals) {
    const bool negative = decimals < 0;
    const T f = static_cast<T>(np_power_of_ten(negative ? -decimals : decimals));
    if (negative) {
        T y = x / f;
        return static_cast<T>(std::rint(y)) * f;
    }
    T y = x * f;
    return static_cast<T>(std::rint(y)) / f;
}

}  // namespace

// x must be finite. -1.2345e+300 gives negative, the digits "12345" and exponent 300, with the
// point understood after the first digit.
ShortestDigits shortest_digits(double x) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, r.ptr - buf);  // "-1.2345e+300", "5e-324"
    const auto epos = sci.find('e');
    ShortestDigits d{sci.front() == '-', {}, 0};
    // from_chars does not accept a leading '+', so that is skipped, while '-' is left for it to
    // read.
    std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), d.exponent);
    for (char c : sci.substr(d.negative ? 1 : 0, epos - (d.negative ? 1 : 0)))
        if (c != '.') d.digits.push_back(c);
    return d;
}

std::string float_repr(double x) {
    if (!std::isfinite(x)) return non_finite_text(x);
    const auto [negative, digits, exponent] = shortest_digits(x);
    std::string out = negative ? "-" : "";
    // The limits of Python's repr: 0.0001 and 1e15 are written out, 0.00001 and 1e16 get an
    // exponent of at least two digits.
    if (exponent < -4 || exponent >= 16) {  // "1e-05", "1.5e+16"
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += exponent < 0 ? "e-" : "e+";
        if (std::abs(exponent) < 10) out += '0';
        out += std::to_string(std::abs(exponent));
        return out;
    }
    const auto nd = static_cast<int>(digits.size());
    // Three layouts: 0.00123 has digits "123" and exponent -3, so two zeros follow "0."; 1500.0
    // has "15" and 3, so two zeros and ".0" follow; 12.5 has "125" and 1, so the point goes after
    // two digits.
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else if (nd <= exponent + 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - nd), '0');
        out += ".0";
    } else {
        out.append(digits, 0, exponent + 1);
        out.push_back('.');
        out.append(digits, exponent + 1);
    }
    return out;
}

std::string format_fixed(double x, int precision) {
    if (!std::isfinite(x)) return non_finite_text(x);
    // 330 covers the sign, up to 309 integer digits and the point, so to_chars has room for any
    // finite x. precision must not be negative.
    std::string out(330 + static_cast<std::size_t>(precision), '\0');
    auto r = std::to_chars(out.data(), out.data() + out.size(), x, std::chars_format::fixed, precision);
    out.resize(r.ptr - out.data());
    return out;
}

// precision counts significant digits, and 0 acts as 1, as in C's %g.
std::string format_general(double x, int precision) {
    if (!std::isfinite(x)) return non_finite_text(x);
    std::string out(340 + static_cast<std::size_t>(precision), '\0');
    auto r = std::to_chars(out.data(), out.data() + out.size(), x, std::chars_format::general,
                           precision == 0 ? 1 : precision);
    out.resize(r.ptr - out.data());
    return out;
}

// Rounds the exact value of the double, so 2.675 with 2 digits gives 2.67: the stored number lies
// just below the tie.
double round_ndigits(double x, long long ndigits) {
    if (!std::isfinite(x) || ndigits > kMaxRoundDigits) return x;
    // The product keeps the sign of x, so a negative x gives -0.0.
    if (ndigits < kMinRoundDigits) return 0.0 * x;
    if (ndigits < 0) return round_to_power_of_ten(x, static_cast<int>(-ndigits));
    char buf[700];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, static_cast<int>(ndigits));
    return parse_rounded(std::string_view(buf, r.ptr - buf), false);
}

double round_half_even(double x) {
    // CPython's float.__round__(None): round half away, then fix exact halves to even.
    double rounded = std::round(x);
    // 2.5 first rounds to 3, exactly 0.5 away, so it becomes 2 * round(1.25) = 2. 3.5 becomes 2 *
    // round(1.75) = 4.
    if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
    return rounded;
}

double np_round(double x, int decimals) {
    return np_round_impl(x, decimals);
}
float np_round(float x, int decimals) {
    return np_round_impl(x, decimals);
}

std::int64_t round_to_int64(double x) {
    return checked_int64(round_half_even(x));
}
std::int64_t trunc_to_int64(double x) {
    return checked_int64(std::trunc(x));
}
std::int64_t floor_to_int64(double x) {
    return checked_int64(std::floor(x));
}
std::int64_t ceil_to_int64(double x) {
    return checked_int64(std::ceil(x));
}

// The quotient is floored and the remainder takes the divisor's sign. For -7 and 2, fmod gives -1
// and div is -3; the signs differ, so the remainder becomes 1 and the quotient -4.
std::pair<double, double> float_divmod(double vx, double wx) {
    if (wx == 0.0) raise_float_zero_division(vx, wx, PyNumber_FloorDivide);
    double mod = std::fmod(vx, wx);
    // fmod is exact, so vx - mod is mathematically a multiple of wx; the division may still
    // be a hair off an integer, which the snapping below absorbs.
    double div = (vx - mod) / wx;
    if (mod != 0.0) {
        if ((wx < 0) != (mod < 0)) {  // the remainder takes the divisor's sign
            mod += wx;
            div -= 1.0;
        }
    } else {
        mod = std::copysign(0.0, wx);
    }
    double floordiv;
    if (div != 0.0) {
        floordiv = std::floor(div);
        if (div - floordiv > 0.5) floordiv += 1.0;
    } else {
        // A zero quotient still carries the sign of the true one: 0.0 divided by -1.0 gives -0.0.
        floordiv = std::copysign(0.0, vx / wx);
    }
    return {floordiv, mod};
}

double float_floordiv(double a, double b) {
    return float_divmod(a, b).first;
}

bool is_close(double a, double b, double rel_tol, double abs_tol) {
    // Catches equal infinities before the next line turns other infinite pairs away. NaN fails
    // each comparison and is close to nothing.
    if (a == b) return true;
    if (std::isinf(a) || std::isinf(b)) return false;
    const double diff = std::fabs(b - a);
    return diff <= std::fabs(rel_tol * b) || diff <= std::fabs(rel_tol * a) || diff <= abs_tol;
}

// Gives the same remainder as float_divmod: -7 and 3 give 2, 7 and -3 give -2. The addition can
// round up to the divisor itself, as -1e-20 and 1.0 give 1.0.
double float_mod(double vx, double wx) {
    if (wx == 0.0) raise_float_zero_division(vx, wx, PyNumber_Remainder);
    double mod = std::fmod(vx, wx);
    if (mod != 0.0) {
        if ((wx < 0) != (mod < 0)) mod += wx;
    } else {
        mod = std::copysign(0.0, wx);
    }
    return mod;
}

std::int64_t int_floordiv(std::int64_t a, std::int64_t b) {
    if (b == 0) {
        nb::gil_scoped_acquire gil;
        raise_through_python(PyLong_FromLongLong(a), PyLong_FromLongLong(b), PyNumber_FloorDivide);
    }
    // The quotient would be 2**63, which int64 cannot hold, and the C++ division would be
    // undefined.
    if (b == -1 && a == std::numeric_limits<std::int64_t>::min())
        detail::raise_with_gil(PyExc_OverflowError, "Python int too large to convert to C int64_t");
    std::int64_t q = a / b;
    // C++ truncates towards zero: -7 / 2 is -3 with remainder -1, and as the signs differ the
    // floor is -4.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::int64_t int_mod(std::int64_t a, std::int64_t b) {
    if (b == 0) {
        nb::gil_scoped_acquire gil;
        raise_through_python(PyLong_FromLongLong(a), PyLong_FromLongLong(b), PyNumber_Remainder);
    }
    // The remainder is 0 for any a, and returning here avoids the smallest int64 % -1, which is
    // undefined in C++.
    if (b == -1) return 0;
    std::int64_t r = a % b;
    // -7 % 2 is -1 in C++ and becomes 1; 7 % -2 is 1 and becomes -1.
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

}  // namespace pykit
