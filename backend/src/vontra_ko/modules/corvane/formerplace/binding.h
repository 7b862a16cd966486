#pragma once
// What the two halves of the formerplace binding share: recorded starts and probing
// (starts.cpp), readings, placement and the estimate (module.cpp).
#include <nanobind/nanobind.h>

#include <optional>

namespace formerplace_py {

namespace nb = nanobind;

// getattr(o, name)
inline nb::object getattr(nb::handle o, const char* name) {
    PyObject* v = PyObject_GetAttrString(o.ptr(), name);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

// Errors of Python's time conversion that mean "this instant cannot be converted":
// ValueError (year out of range, NaN), OverflowError (beyond time_t) and OSError (the C
// library refused).
bool conversion_failed(const nb::python_error& e);

// os.stat(path), or none when the file cannot be examined: an OSError from the file
// system, or a ValueError for a path the system cannot even name (an embedded NUL).
std::optional<nb::object> stat_or_none(nb::handle stat, nb::handle path);

// Recorded starts, stored probe records and probing within the time budget.
void add_start_functions(nb::module_& m);

}  // namespace formerplace_py
