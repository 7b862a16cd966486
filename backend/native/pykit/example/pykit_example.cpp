// A minimal module built through add_analysis_module: the pattern later modules follow.
#include <nanobind/nanobind.h>
#include "pykit/module.h"

namespace nb = nanobind;

NB_MODULE(_pykit_example, m) {
    m.attr("SCALE") = 2;
    nb::handle self = m;
    m.def("scaled", [self](nb::object x) {
        return x * pykit::module_global(self, "SCALE");
    }, nb::arg("x"));
}
