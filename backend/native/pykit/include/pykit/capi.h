#pragma once
// Small adapters over CPython C API calls that return new references or status codes:
// each turns a pending Python error into nb::python_error.
#include <nanobind/nanobind.h>

#include <atomic>
#include <string>

namespace pykit {

namespace nb = nanobind;

// Takes ownership of a new reference from the C API, or raises the pending error.
inline nb::object checked(PyObject* p) {
    if (!p) throw nb::python_error();
    return nb::steal(p);
}

// bool(a <op> b), with op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE; as in a container,
// identical objects are equal (pyops.h's `holds` is the plain expression).
inline bool compare(nb::handle a, nb::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// getattr(o, name) and setattr(o, name, value), with `name` a Python text (interned once).
inline nb::object get_attr(nb::handle o, nb::handle name) {
    return checked(PyObject_GetAttr(o.ptr(), name.ptr()));
}
// getattr(o, name, fallback): only a missing attribute (AttributeError) gives the fallback;
// any other error of the lookup passes.
inline nb::object get_attr_or(nb::handle o, nb::handle name, nb::handle fallback) {
    if (PyObject* r = PyObject_GetAttr(o.ptr(), name.ptr())) return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::borrow(fallback);
}
inline void set_attr(nb::handle o, nb::handle name, nb::handle value) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), value.ptr()) != 0) throw nb::python_error();
}

// A copy of the bytes of a bytes-like object (bytes, bytearray, memoryview, ...); TypeError
// for anything else.
inline std::string buffer_bytes(nb::handle bytes_like) {
    Py_buffer view;
    if (PyObject_GetBuffer(bytes_like.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
    std::string out(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    return out;
}

// A heap type made from `type_def` on first use and kept in `slot` for good: one type per
// extension module (a meaning-free cache). Callers hold the GIL; a race between threads
// that released it keeps the first type made.
inline PyTypeObject* type_once(std::atomic<PyObject*>& slot, PyType_Spec* type_def) {
    if (PyObject* t = slot.load()) return reinterpret_cast<PyTypeObject*>(t);
    PyObject* made = PyType_FromSpec(type_def);
    if (!made) throw nb::python_error();
    PyObject* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, made)) {
        Py_DECREF(made);
        return reinterpret_cast<PyTypeObject*>(expected);
    }
    return reinterpret_cast<PyTypeObject*>(made);
}

// sys.intern(text): the attribute names and words a module looks up once at import.
inline nb::object interned(const char* text) {
    return checked(PyUnicode_InternFromString(text));
}

}  // namespace pykit
