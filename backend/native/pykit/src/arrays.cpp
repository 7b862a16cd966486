#include "pykit/arrays.h"

namespace pykit {

nb::object asarray(nb::handle obj, const char* dtype) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object arr = np.attr("asarray")(obj, nb::arg("dtype") = dtype);
    if (!nb::cast<bool>(arr.attr("flags").attr("c_contiguous"))) arr = np.attr("ascontiguousarray")(arr);
    return arr;
}

nb::object make_readonly(nb::object array) {
    array.attr("setflags")(nb::arg("write") = false);
    return array;
}

}  // namespace pykit
