#include "pykit/text.h"

#include "pykit/module.h"

namespace pykit {

nb::object to_fraction(nb::handle x) {
    return import_attr("fractions", "Fraction")(x);
}

nb::object to_int(nb::handle text, int base) {
    return nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type))(text, base);
}

double to_double(nb::handle x) {
    PyObject* f = PyNumber_Float(x.ptr());
    if (!f) throw nb::python_error();
    double v = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return v;
}

nb::object new_decimal_context() {
    nb::module_ decimal = nb::module_::import_("decimal");
    nb::list traps;
    traps.append(decimal.attr("InvalidOperation"));
    traps.append(decimal.attr("DivisionByZero"));
    traps.append(decimal.attr("Overflow"));
    return decimal.attr("Context")(
        nb::arg("prec") = 28, nb::arg("rounding") = decimal.attr("ROUND_HALF_EVEN"),
        nb::arg("Emin") = -999999, nb::arg("Emax") = 999999, nb::arg("capitals") = 1, nb::arg("clamp") = 0,
        nb::arg("flags") = nb::list(), nb::arg("traps") = traps);
}

nb::object to_decimal(nb::handle x, nb::handle context) {
    return import_attr("decimal", "Decimal")(x, context);
}

nb::object re_compile(const char* pattern, int flags) {
    return import_attr("re", "compile")(nb::str(pattern), flags);
}

namespace {

struct Span {
    Py_ssize_t begin = 0, end = 0;
};

// Bounds [begin, end) of PurePosixPath(text).name within an exact str: the last
// component that is neither empty nor ".", or an empty range when there is none (the
// text is empty or only slashes and "." components). The root ("/" or "//") is made of
// slashes only, so it never holds the name, and ".." is an ordinary component. Code
// points are compared as they stand, lone surrogates included.
Span posix_name_span(PyObject* text) {
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t end = PyUnicode_GET_LENGTH(text);
    while (end > 0) {
        if (PyUnicode_READ(kind, data, end - 1) == '/') {
            --end;
            continue;
        }
        Py_ssize_t begin = end - 1;
        while (begin > 0 && PyUnicode_READ(kind, data, begin - 1) != '/') --begin;
        if (!(end - begin == 1 && PyUnicode_READ(kind, data, begin) == '.')) return {begin, end};
        end = begin;
    }
    return {};
}

// The stem drops the suffix: from the last "." on, unless that last dot opens the name
// (".bashrc") or ends it ("a.", "a.b.", "..").
Span posix_stem_span(PyObject* text) {
    Span name = posix_name_span(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t dot = name.end - 1;
    while (dot >= name.begin && PyUnicode_READ(kind, data, dot) != '.') --dot;
    if (dot > name.begin && dot < name.end - 1) return {name.begin, dot};
    return name;
}

nb::object substring(PyObject* text, Span span) {
    PyObject* s = PyUnicode_Substring(text, span.begin, span.end);
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

}  // namespace

// Exact str is parsed here; anything else (os.PathLike, a pathlib path, a str subclass,
// whose __str__ 3.11's pathlib would call) goes through pathlib itself, with its errors.
nb::object posix_name(nb::handle path) {
    if (PyUnicode_CheckExact(path.ptr())) return substring(path.ptr(), posix_name_span(path.ptr()));
    return import_attr("pathlib", "PurePosixPath")(path).attr("name");
}

nb::object posix_stem(nb::handle path) {
    if (PyUnicode_CheckExact(path.ptr())) return substring(path.ptr(), posix_stem_span(path.ptr()));
    return import_attr("pathlib", "PurePosixPath")(path).attr("stem");
}

}  // namespace pykit
