#pragma once
// Text grammars and Unicode rules of the running interpreter. Where Python's own library
// defines the behaviour (Fraction, Decimal, int and float from text, regular
// expressions, str methods), call it rather than re-implement it: the result is then
// exact for the interpreter in use, whose Unicode database may differ from ICU's.
//
// Regular expressions are compiled once at init and kept as module constants (real
// re.Pattern objects): m.attr("_TC_RE") = pykit::re_compile(R"(^(\d{2}):(\d{2})$)");
// then at a call: pykit::module_global(self, "_TC_RE").attr("match")(text).
// str methods are called through the object: s.attr("casefold")(), s.attr("strip")().
#include <nanobind/nanobind.h>

namespace pykit {

namespace nb = nanobind;

// fractions.Fraction(x): text ("1/3", " -2.5e-3 ", "1_000") or a number.
nb::object to_fraction(nb::handle x);

// int(text, base): base 0 takes the prefixes 0x/0o/0b; underscores, whitespace and
// non-ASCII decimal digits as Python accepts them.
nb::object to_int(nb::handle text, int base = 10);

// float(x) as a C++ double: text ("nan", "1_0.5", non-ASCII digits) or any object with
// __float__ / __index__; Python's errors.
double to_double(nb::handle x);

// A decimal.Context with the default settings (28 digits, ROUND_HALF_EVEN, traps on
// InvalidOperation, DivisionByZero and Overflow), independent of the calling thread's
// context. Make one at init and pass it to every Decimal operation.
nb::object new_decimal_context();

// decimal.Decimal(x, context): exact conversion; a malformed text signals
// InvalidOperation through `context`.
nb::object to_decimal(nb::handle x, nb::handle context);

// re.compile(pattern, flags); flags as re's integer values (re.IGNORECASE is 2).
nb::object re_compile(const char* pattern, int flags = 0);

// Per-character predicates of the interpreter's Unicode database, for C++ scanners.
// A str method (isalpha, isdigit...) is true when every character passes and the
// text is not empty.
inline bool is_alpha(Py_UCS4 c) {
    return Py_UNICODE_ISALPHA(c);
}
inline bool is_decimal(Py_UCS4 c) {
    return Py_UNICODE_ISDECIMAL(c);
}
inline bool is_digit(Py_UCS4 c) {
    return Py_UNICODE_ISDIGIT(c);
}
inline bool is_space(Py_UCS4 c) {
    return Py_UNICODE_ISSPACE(c);
}
inline bool is_alnum(Py_UCS4 c) {
    return Py_UNICODE_ISALNUM(c);
}

// PurePosixPath(path).name and .stem. An exact str is split here by pathlib's rule, on
// code points (lone surrogates included), without building a path; any other argument
// (os.PathLike, a str subclass) goes through pathlib, with its TypeError for the rest.
nb::object posix_name(nb::handle path);
nb::object posix_stem(nb::handle path);

}  // namespace pykit
