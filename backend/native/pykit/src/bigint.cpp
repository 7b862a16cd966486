/*
 * Exact integers and rationals on GMP, with conversions to and from Python ints, Fractions and
 * floats. Python values enter through to_mpz and to_mpq, are computed on as mpz_class or
 * mpq_class, and leave through to_pyint, to_fraction or to_double. Rationals are kept canonical,
 * which GMP's comparison and arithmetic require. Zero divisors, NaN, infinities and results beyond
 * the float range end as Python exceptions.
 */
#include "pykit/bigint.h"

#include <cmath>
#include <string>
#include <string_view>

#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/pyfloat.h"
#include "raise_gil.h"

namespace pykit {
namespace {

// Raises what the Python int operator raises for these operands (a zero divisor).
[[noreturn]] void raise_int_operator(const mpz_class& a, const mpz_class& b, binaryfunc op) {
    // The arithmetic above this needs no interpreter, so the GIL is taken here for the error path.
    nb::gil_scoped_acquire gil;
    nb::object pa = to_pyint(a), pb = to_pyint(b);
    // The operator fails on the zero divisor and checked throws its error, so the next line runs
    // just if it succeeded.
    checked(op(pa.ptr(), pb.ptr()));
    detail::raise_with_gil(PyExc_SystemError, "pykit: the Python operator accepted a zero divisor");
}

// a / b (b > 0) correctly rounded to a double; `overflow` names the error beyond the float range.
double ratio_to_double(const mpz_class& num, const mpz_class& den, const char* overflow) {
    const double result = nearest_double(num, den);
    if (std::isinf(result)) detail::raise_with_gil(PyExc_OverflowError, overflow);
    return result;
}

mpz_class pow10(unsigned long n) {
    mpz_class r;
    mpz_ui_pow_ui(r.get_mpz_t(), 10, n);
    return r;
}

}  // namespace

mpz_class to_mpz(nb::handle value) {
    nb::object index = checked(PyNumber_Index(value.ptr()));
    int overflow = 0;
    // An int outside long long sets overflow without raising an error.
    const long long small = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (!overflow) {
        // -1 is both a valid value and the failure marker, so the error indicator decides.
        if (small == -1 && PyErr_Occurred()) throw nb::python_error();
        mpz_class z;
        mpz_set_si(z.get_mpz_t(), small);  // long is 64-bit on the supported platforms
        return z;
    }
    // Hexadecimal text converts in linear time and is not subject to int's digit limit.
    nb::object hex = checked(PyNumber_ToBase(index.ptr(), 16));
    std::string_view text(PyUnicode_AsUTF8(hex.ptr()));
    const bool negative = text.front() == '-';
    // "-0xff" loses three characters and "0xff" two; both leave "ff".
    text.remove_prefix(negative ? 3 : 2);  // "-0x" / "0x"
    mpz_class z(std::string(text), 16);
    return negative ? mpz_class(-z) : z;
}

nb::object to_pyint(const mpz_class& value) {
    if (value.fits_slong_p()) return checked(PyLong_FromLong(value.get_si()));
    const std::string hex = value.get_str(16);
    return checked(PyLong_FromString(hex.c_str(), nullptr, 16));
}

mpq_class to_mpq(nb::handle value) {
    // bool and int subclasses take this path too.
    if (PyLong_Check(value.ptr())) return mpq_class(to_mpz(value));
    mpq_class q(to_mpz(value.attr("numerator")), to_mpz(value.attr("denominator")));
    // Must come before canonicalize, which cannot handle a zero denominator.
    if (q.get_den() == 0) raise(PyExc_ZeroDivisionError, "denominator is zero");
    q.canonicalize();
    return q;
}

nb::object to_fraction(const mpq_class& value) {
    nb::object fraction = nb::module_::import_("fractions").attr("Fraction");
    return fraction(to_pyint(value.get_num()), to_pyint(value.get_den()));
}

double to_double(const mpq_class& value) {
    return ratio_to_double(value.get_num(), value.get_den(), "integer division result too large for a float");
}

double to_double(const mpz_class& value) {
    return ratio_to_double(value, mpz_class(1), "int too large to convert to float");
}

mpq_class exact_fraction(double x) {
    if (std::isnan(x)) detail::raise_with_gil(PyExc_ValueError, "cannot convert NaN to integer ratio");
    if (std::isinf(x))
        detail::raise_with_gil(PyExc_OverflowError, "cannot convert Infinity to integer ratio");
    mpq_class q;
    // mpq_set_d has no result for NaN or infinity, hence the two checks above.
    mpq_set_d(q.get_mpq_t(), x);  // exact: a double is a dyadic rational
    return q;
}

mpq_class repr_fraction(double x) {
    if (!std::isfinite(x)) {
        const std::string message = std::string("Invalid literal for Fraction: '") +
                                    (std::isnan(x) ? "nan"
                                     : x > 0       ? "inf"
                                                   : "-inf") +
                                    "'";
        detail::raise_with_gil(PyExc_ValueError, message.c_str());
    }
    const ShortestDigits d = shortest_digits(x);
    // d1.d2... * 10**exponent is the integer d1d2... * 10**(exponent - decimals).
    const long scale = static_cast<long>(d.exponent) - static_cast<long>(d.digits.size() - 1);
    mpq_class q(mpz_class(d.digits, 10));
    if (d.negative) q = -q;
    if (scale >= 0)
        q *= pow10(static_cast<unsigned long>(scale));
    else
        q /= pow10(static_cast<unsigned long>(-scale));
    q.canonicalize();
    return q;
}

std::partial_ordering compare(const mpq_class& a, double b) {
    if (std::isnan(b)) return std::partial_ordering::unordered;
    if (std::isinf(b)) return b > 0 ? std::partial_ordering::less : std::partial_ordering::greater;
    mpq_class qb;
    // The double is made exact instead of rounding a, so values closer than a double can resolve
    // still compare correctly.
    mpq_set_d(qb.get_mpq_t(), b);
    const int c = cmp(a, qb);
    return c < 0   ? std::partial_ordering::less
           : c > 0 ? std::partial_ordering::greater
                   : std::partial_ordering::equivalent;
}

// Scales, rounds half to even and scales back. 2.675 to 2 digits: 267.5 becomes 268, then 67/25.
// 1250 to -2 digits: 12.5 becomes 12, then 1200. Zero digits use a shift of 1.
mpq_class round_ndigits(const mpq_class& q, long ndigits) {
    const mpz_class shift = pow10(static_cast<unsigned long>(ndigits < 0 ? -ndigits : ndigits));
    if (ndigits > 0) {
        mpq_class r(round_half_even(q * shift), shift);
        r.canonicalize();
        return r;
    }
    return mpq_class(round_half_even(q / shift) * shift);
}

mpz_class floordiv(const mpz_class& a, const mpz_class& b) {
    if (b == 0) raise_int_operator(a, b, PyNumber_FloorDivide);
    mpz_class r;
    // Rounds towards minus infinity as Python does: -7 // 2 is -4, where C++ division gives -3.
    mpz_fdiv_q(r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
    return r;
}

mpz_class mod(const mpz_class& a, const mpz_class& b) {
    if (b == 0) raise_int_operator(a, b, PyNumber_Remainder);
    mpz_class r;
    // The remainder takes the sign of b, matching floordiv: -7 % 2 is 1.
    mpz_fdiv_r(r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
    return r;
}

// Fraction's own definitions: (na*db) // (da*nb) and Fraction((na*db) % (nb*da), da*db).
mpz_class floordiv(const mpq_class& a, const mpq_class& b) {
    // 7/2 // 3/4 is 28 // 6 = 4. A zero b makes the divisor zero, so the integer version raises.
    return floordiv(mpz_class(a.get_num() * b.get_den()), mpz_class(a.get_den() * b.get_num()));
}

mpq_class mod(const mpq_class& a, const mpq_class& b) {
    // 7/2 % 3/4 is (28 % 6) / 8 = 4/8, which canonicalize reduces to 1/2.
    mpq_class r(mod(mpz_class(a.get_num() * b.get_den()), mpz_class(b.get_num() * a.get_den())),
                mpz_class(a.get_den() * b.get_den()));
    r.canonicalize();
    return r;
}

}  // namespace pykit
