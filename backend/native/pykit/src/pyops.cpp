/*
 * Moves values between Python objects and C++ doubles, integers and arrays, matching Python's
 * division and unpacking rules. Where a cheap direct route exists (small exact ints, exact tuples
 * or lists, buffers of doubles) it is tried first, with the interpreter's general protocol as the
 * fallback. The code touches Python objects throughout, so the GIL must be held.
 */
#include "pykit/pyops.h"
#include <cstring>
#include <optional>
#include <string_view>

namespace pykit {

nb::object float_tuple(std::initializer_list<double> values) {
    nb::object t = checked(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals a reference, so release() hands over ownership; without it the float
    // would be freed while the tuple still points to it.
    for (double v : values) PyTuple_SET_ITEM(t.ptr(), i++, checked(PyFloat_FromDouble(v)).release().ptr());
    return t;
}

double true_divide(nb::handle x, nb::handle y) {
    // Ints up to 2^53 convert exactly, so one double division rounds as Python's int division does.
    constexpr long long kExact = 1LL << 53;
    if (PyLong_CheckExact(x.ptr()) && PyLong_CheckExact(y.ptr())) {
        int ox = 0, oy = 0;
        const long long a = PyLong_AsLongLongAndOverflow(x.ptr(), &ox);
        const long long b = PyLong_AsLongLongAndOverflow(y.ptr(), &oy);
        // Zero divisors fall through so that Python raises ZeroDivisionError. 2^53 + 1 must go
        // that way too, as conversion to double would round it before the division.
        if (!ox && !oy && b != 0 && a >= -kExact && a <= kExact && b >= -kExact && b <= kExact)
            return static_cast<double>(a) / static_cast<double>(b);
    }
    return as_double(checked(PyNumber_TrueDivide(x.ptr(), y.ptr())));
}

// Saturates to [-limit, limit] for a non-negative limit: with limit 10, 7 stays 7, -25 becomes -10
// and 2**70, which overflows long long, becomes 10. PyNumber_Index refuses floats.
std::int64_t index_clamped(nb::handle x, std::int64_t limit) {
    nb::object i = checked(PyNumber_Index(x.ptr()));
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow != 0) return overflow > 0 ? limit : -limit;
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return value < -limit ? -limit : (value > limit ? limit : value);
}

void unpack_into(nb::handle x, nb::object* out, int n) {
    PyObject* v = x.ptr();
    // The interpreter's own shortcut for a tuple or list of the right length.
    if ((PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == n) ||
        (PyList_CheckExact(v) && PyList_GET_SIZE(v) == n)) {
        PyObject** items = PyTuple_CheckExact(v) ? &PyTuple_GET_ITEM(v, 0) : &PyList_GET_ITEM(v, 0);
        for (int i = 0; i < n; ++i) out[i] = nb::borrow(items[i]);
        return;
    }
    PyObject* it = PyObject_GetIter(v);
    if (!it) {
        // Rewords the error only for types with no iteration support; a TypeError raised inside an
        // object's own __iter__ goes out unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr &&
            !PySequence_Check(v)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        }
        throw nb::python_error();
    }
    nb::object iter = nb::steal(it);
    for (int i = 0; i < n; ++i) {
        PyObject* item = PyIter_Next(it);
        if (!item) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", n, i);
            throw nb::python_error();
        }
        out[i] = nb::steal(item);
    }
    // Asks for one item past n to detect a surplus, so even an endless iterator stops, having lost
    // n + 1 items.
    if (PyObject* extra = PyIter_Next(it)) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", n);
        throw nb::python_error();
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

}  // namespace pykit

namespace pykit {

std::optional<std::vector<double>> float64_buffer(nb::handle items) {
    if (!PyObject_CheckBuffer(items.ptr()) || PyBytes_Check(items.ptr())) return std::nullopt;
    Py_buffer view;
    if (PyObject_GetBuffer(items.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        // Refusal only means another route is needed, so the pending Python error must not linger.
        PyErr_Clear();
        return std::nullopt;
    }
    const bool doubles = view.ndim == 1 && view.format != nullptr &&
                         (std::string_view(view.format) == "d" || std::string_view(view.format) == "<d" ||
                          std::string_view(view.format) == "=d");
    std::optional<std::vector<double>> out;
    if (doubles) {
        out.emplace(static_cast<std::size_t>(view.shape[0]));
        const char* base = static_cast<const char*>(view.buf);
        // Strides are byte steps and can be negative for a reversed view, hence the signed index;
        // memcpy copes with unaligned elements.
        for (std::size_t i = 0; i < out->size(); ++i)
            std::memcpy(&(*out)[i], base + static_cast<Py_ssize_t>(i) * view.strides[0], sizeof(double));
    }
    PyBuffer_Release(&view);
    return out;
}

std::vector<double> as_doubles(nb::handle items) {
    // A one-dimensional buffer of C doubles is read directly; every other object goes
    // through the sequence protocol.
    if (std::optional<std::vector<double>> direct = float64_buffer(items)) return std::move(*direct);
    std::vector<double> out;
    nb::object seq = checked(PySequence_Fast(items.ptr(), "expected a sequence of numbers"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    // These pointers are borrowed from seq and hold only while it lives.
    PyObject** elems = PySequence_Fast_ITEMS(seq.ptr());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(as_double(elems[i]));
    return out;
}

}  // namespace pykit
