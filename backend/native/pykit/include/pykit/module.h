#pragma once
// Conventions shared by every analysis module: module globals looked up at call time.
#include <nanobind/nanobind.h>

namespace pykit {

namespace nb = nanobind;

// The value bound to `name` in the module's own dict, read now (as Python reads a
// global), so that a test replacing the attribute is seen by the next call.
nb::object module_global(nb::handle module, const char* name);

}  // namespace pykit
