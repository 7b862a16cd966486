/*
 * Turns Python objects into NumPy arrays that native code can read in place, copying where the
 * layout or dtype does not fit.
 */
#include "pykit/arrays.h"

#include <string>

namespace pykit {

nb::object asarray(nb::handle obj, const char* dtype) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object arr = dtype ? np.attr("asarray")(obj, nb::arg("dtype") = dtype) : np.attr("asarray")(obj);
    nb::object flags = arr.attr("flags");
    // An existing array keeps its strides through asarray: a[::2] or a transposed matrix arrives
    // non-contiguous. "CA" asks for C order and alignment, at the cost of a copy.
    if (!nb::cast<bool>(flags.attr("c_contiguous")) || !nb::cast<bool>(flags.attr("aligned")))
        arr = np.attr("require")(arr, nb::arg("requirements") = "CA");
    return arr;
}

nb::object aligned(nb::handle obj) {
    nb::module_ np = nb::module_::import_("numpy");
    const int is_array = PyObject_IsInstance(obj.ptr(), np.attr("ndarray").ptr());
    if (is_array < 0) throw nb::python_error();
    // Non-arrays come back untouched; this is no conversion to an array.
    if (!is_array || nb::cast<bool>(obj.attr("flags").attr("aligned"))) return nb::borrow(obj);
    return np.attr("require")(obj, nb::arg("requirements") = "CA");
}

Float64Vector float64_vector(nb::handle obj, const char* what) {
    nb::object arr = asarray(obj, "float64");
    if (nb::cast<std::size_t>(arr.attr("ndim")) != 1) {
        const std::string message = std::string(what) + " must be one-dimensional";
        PyErr_SetString(PyExc_ValueError, message.c_str());
        throw nb::python_error();
    }
    // The view is made before arr is moved into the result.
    auto view = nb::cast<ArrayView<double>>(arr);
    return {std::move(arr), std::move(view)};
}

nb::object make_readonly(nb::object array) {
    array.attr("setflags")(nb::arg("write") = false);
    return array;
}

}  // namespace pykit
