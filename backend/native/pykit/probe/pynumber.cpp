// Probe bindings of the kit's helpers over Python number objects.
#include <nanobind/stl/string.h>

#include "probe.h"
#include "pykit/pynumber.h"

namespace pykit::probe {
namespace {

void bind(nb::module_& m) {
    m.def("py_round", &py_round);
    m.def("py_trunc", &py_trunc);
    m.def("py_floor", &py_floor);
    m.def("py_ceil", &py_ceil);
    m.def("float_repr_of", &float_repr_of);
    m.def("sum312_of", [](nb::handle it, nb::handle start) { return sum312(it, start); });
    m.def("sum312_of", [](nb::handle it) { return sum312(it); });
    m.def("statistics_median_of", [](nb::handle data) { return statistics_median(data); });
}

const ProbeRegistrar registrar(bind);

}  // namespace
}  // namespace pykit::probe
