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
    if (!f)
        throw nb::python_error();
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
    return decimal.attr("Context")(nb::arg("prec") = 28,
                                   nb::arg("rounding") = decimal.attr("ROUND_HALF_EVEN"),
                                   nb::arg("Emin") = -999999, nb::arg("Emax") = 999999,
                                   nb::arg("capitals") = 1, nb::arg("clamp") = 0,
                                   nb::arg("flags") = nb::list(), nb::arg("traps") = traps);
}

nb::object to_decimal(nb::handle x, nb::handle context) {
    return import_attr("decimal", "Decimal")(x, context);
}

nb::object re_compile(const char* pattern, int flags) {
    return import_attr("re", "compile")(nb::str(pattern), flags);
}

nb::object posix_name(nb::handle path) {
    return import_attr("pathlib", "PurePosixPath")(path).attr("name");
}

nb::object posix_stem(nb::handle path) {
    return import_attr("pathlib", "PurePosixPath")(path).attr("stem");
}

}  // namespace pykit
