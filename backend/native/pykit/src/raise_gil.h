#pragma once
// Internal: raising a Python exception from kit code that may run with the GIL released.
#include <nanobind/nanobind.h>

namespace pykit::detail {

// Takes the GIL (re-entrant) and raises exc_type(message) as nb::python_error.
[[noreturn]] void raise_with_gil(PyObject* exc_type, const char* message);

}  // namespace pykit::detail
