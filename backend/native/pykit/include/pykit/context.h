#pragma once
// The with statement over a Python context manager, from C++.
#include <nanobind/nanobind.h>

#include <functional>

namespace pykit {

namespace nb = nanobind;

// `with cm as value: body(value)`: __enter__ and __exit__ looked up on the type, as the
// with statement does. An error of the body reaches __exit__ and goes on even when
// __exit__ would swallow it (the block then has no result to give).
inline void with_context(nb::handle cm, const std::function<void(nb::handle)>& body) {
    nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(cm.ptr())));
    nb::object exit = nb::getattr(type, "__exit__");
    nb::object value = nb::getattr(type, "__enter__")(cm);
    try {
        body(value);
    } catch (nb::python_error& e) {
        nb::object error_type = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(e.value().ptr())));
        nb::object tb = nb::steal(PyException_GetTraceback(e.value().ptr()));
        if (!tb.is_valid()) tb = nb::none();
        exit(cm, error_type, e.value(), tb);
        throw;
    }
    exit(cm, nb::none(), nb::none(), nb::none());
}

}  // namespace pykit
