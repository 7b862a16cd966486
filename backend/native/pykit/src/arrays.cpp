#include "pykit/arrays.h"

namespace pykit {

nb::object asarray(nb::handle obj, const char* dtype) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object arr = dtype ? np.attr("asarray")(obj, nb::arg("dtype") = dtype) : np.attr("asarray")(obj);
    nb::object flags = arr.attr("flags");
    if (!nb::cast<bool>(flags.attr("c_contiguous")) || !nb::cast<bool>(flags.attr("aligned")))
        arr = np.attr("require")(arr, nb::arg("requirements") = "CA");
    return arr;
}

nb::object aligned(nb::handle obj) {
    nb::module_ np = nb::module_::import_("numpy");
    const int is_array = PyObject_IsInstance(obj.ptr(), np.attr("ndarray").ptr());
    if (is_array < 0) throw nb::python_error();
    if (!is_array || nb::cast<bool>(obj.attr("flags").attr("aligned"))) return nb::borrow(obj);
    return np.attr("require")(obj, nb::arg("requirements") = "CA");
}

nb::object make_readonly(nb::object array) {
    array.attr("setflags")(nb::arg("write") = false);
    return array;
}

}  // namespace pykit
