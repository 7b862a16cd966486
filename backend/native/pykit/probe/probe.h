#pragma once
// The test-only _pykit_probe module is assembled from every probe/*.cpp: each file registers
// the bindings of its kit area with a static ProbeRegistrar, so areas add files rather than
// editing one shared list.
#include <nanobind/nanobind.h>

namespace pykit::probe {

namespace nb = nanobind;

using BindFn = void (*)(nb::module_&);

struct ProbeRegistrar {
    explicit ProbeRegistrar(BindFn fn);
};

}  // namespace pykit::probe
