/*
 * Type checks and conversions on Python values, for callers that hold the GIL. A failing Python
 * call leaves as nb::python_error, so false always means a real "no".
 */
#include "pykit/types.h"

#include <cmath>

#include "pykit/module.h"

namespace pykit {

namespace {

bool isinstance_of(nb::handle v, const char* module, const char* name) {
    int r = PyObject_IsInstance(v.ptr(), import_attr(module, name).ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

}  // namespace

bool is_real(nb::handle v) {
    return isinstance_of(v, "numbers", "Real");
}

bool is_integral(nb::handle v) {
    return isinstance_of(v, "numbers", "Integral");
}

bool truthy(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object fspath(nb::handle v) {
    PyObject* p = PyOS_FSPath(v.ptr());
    if (!p) throw nb::python_error();
    return nb::steal(p);
}

std::string fs_encoded(nb::handle v) {
    nb::object path = fspath(v);
    nb::object bytes = nb::borrow(path);
    if (PyUnicode_Check(path.ptr())) {
        // Uses the filesystem encoding with its error handler, so undecodable bytes held as lone
        // surrogates turn back into the original bytes.
        bytes = nb::steal(PyUnicode_EncodeFSDefault(path.ptr()));
        if (!bytes.is_valid()) throw nb::python_error();
    }
    // The size is passed explicitly, so a NUL inside the bytes does not cut the string.
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

bool is_finite(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is also a legitimate value, so only a pending error tells failure apart. An int too
    // large for a double throws here instead of counting as infinite.
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return std::isfinite(d);
}

bool is_mapping(nb::handle v) {
    if (PyDict_Check(v.ptr())) return true;
    return isinstance_of(v, "collections.abc", "Mapping");
}

nb::object mapping_get(nb::handle mapping, nb::handle key, nb::handle fallback) {
    // Only an exact dict takes the direct lookup; a subclass may define its own get or
    // __missing__, so it goes through the method call.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
        if (v) return nb::borrow(v);
        // Null means either a missing key or an error raised while hashing or comparing; only the
        // first yields the fallback.
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(fallback);
    }
    return mapping.attr("get")(key, fallback);
}

}  // namespace pykit
