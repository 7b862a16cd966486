/*
 * Rounds, formats, sums and takes medians of Python numbers as the interpreter does, working on
 * live Python objects, so callers must hold the GIL. The rounding helpers share one conversion
 * from double to int. The sum passes one iterator and one running result through up to three
 * stages; a stage hands over at the first item it can't take, and control never returns to an
 * earlier one.
 */
#include "pykit/pynumber.h"

#include <climits>
#include <cmath>

#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/pyfloat.h"
#include "pykit/pysum.h"

namespace pykit {
namespace {

nb::object int_of(double integral) {
    return checked(PyLong_FromDouble(integral));
}

// The next item of a Python iterator, or an invalid object at the end.
nb::object next_item(nb::handle iter) {
    PyObject* item = PyIter_Next(iter.ptr());
    // PyIter_Next returns null both at exhaustion and on error; only the error indicator tells
    // them apart.
    if (!item && PyErr_Occurred()) throw nb::python_error();
    return nb::steal(item);
}

}  // namespace

nb::object py_round(double x) {
    return int_of(round_half_even(x));
}
nb::object py_trunc(double x) {
    return int_of(x);
}  // PyLong_FromDouble truncates
nb::object py_floor(double x) {
    return int_of(std::floor(x));
}
nb::object py_ceil(double x) {
    return int_of(std::ceil(x));
}

std::string float_repr_of(nb::handle value) {
    if (PyFloat_Check(value.ptr())) return float_repr(PyFloat_AS_DOUBLE(value.ptr()));
    const double x = PyFloat_AsDouble(value.ptr());
    // -1.0 is also a legitimate value, so the error indicator decides whether the conversion
    // failed.
    if (x == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return float_repr(x);
}

nb::object sum312(nb::handle iterable) {
    return sum312(iterable, nb::int_(0));
}

// CPython 3.12's builtin sum(), stage by stage: a C long total while the items are exact
// ints, a compensated double total while they are exact floats (or ints), then the generic
// + for whatever follows.
nb::object sum312(nb::handle iterable, nb::handle start) {
    if (PyUnicode_Check(start.ptr()))
        raise(PyExc_TypeError, "sum() can't sum strings [use ''.join(seq) instead]");
    if (PyBytes_Check(start.ptr()))
        raise(PyExc_TypeError, "sum() can't sum bytes [use b''.join(seq) instead]");
    if (PyByteArray_Check(start.ptr()))
        raise(PyExc_TypeError, "sum() can't sum bytearray [use b''.join(seq) instead]");
    nb::object iter = checked(PyObject_GetIter(iterable.ptr()));
    nb::object result = nb::borrow(start);

    if (PyLong_CheckExact(result.ptr())) {
        int overflow = 0;
        long total = PyLong_AsLongAndOverflow(result.ptr(), &overflow);
        if (total == -1 && PyErr_Occurred()) throw nb::python_error();
        // A start beyond long, such as 2**70, skips this stage and goes to the generic loop, even
        // if floats follow.
        if (!overflow) {
            for (;;) {
                nb::object item = next_item(iter);
                if (!item.is_valid()) return checked(PyLong_FromLong(total));
                if (PyLong_CheckExact(item.ptr()) || PyBool_Check(item.ptr())) {
                    int item_overflow = 0;
                    const long b = PyLong_AsLongAndOverflow(item.ptr(), &item_overflow);
                    // Checks the headroom before adding, since signed overflow is undefined: with
                    // total at LONG_MAX - 1, b = 1 still fits, while b = 2 falls through to
                    // Python's unbounded addition.
                    if (!item_overflow && (total >= 0 ? b <= LONG_MAX - total : b >= LONG_MIN - total)) {
                        total += b;
                        continue;
                    }
                }
                // The item is already off the iterator, so it must be added here or it would be
                // lost. For [1, 2, 0.5] the total 3 becomes 3.5 and the float stage takes over.
                nb::object so_far = checked(PyLong_FromLong(total));
                result = checked(PyNumber_Add(so_far.ptr(), item.ptr()));
                break;
            }
        }
    }

    if (PyFloat_CheckExact(result.ptr())) {
        NeumaierSum acc(PyFloat_AS_DOUBLE(result.ptr()));
        for (;;) {
            nb::object item = next_item(iter);
            if (!item.is_valid()) return nb::float_(acc.value());
            if (PyFloat_CheckExact(item.ptr())) {
                acc.add(PyFloat_AS_DOUBLE(item.ptr()));
                continue;
            }
            // Wider than the int stage: int subclasses count here too. An int too big for long
            // ends the stage.
            if (PyLong_Check(item.ptr())) {
                int overflow = 0;
                const long v = PyLong_AsLongAndOverflow(item.ptr(), &overflow);
                if (!overflow) {
                    acc.add_int(v);
                    continue;
                }
            }
            // Leaving the float stage commits the compensation first.
            nb::object so_far = nb::float_(acc.value());
            result = checked(PyNumber_Add(so_far.ptr(), item.ptr()));
            break;
        }
    }

    for (;;) {
        nb::object item = next_item(iter);
        if (!item.is_valid()) return result;
        result = checked(PyNumber_Add(result.ptr(), item.ptr()));
    }
}

nb::object statistics_median(nb::handle data) {
    // Sorting a fresh list leaves the caller's data in its order.
    nb::object items = checked(PySequence_List(data.ptr()));
    if (PyList_Sort(items.ptr()) != 0) throw nb::python_error();
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    if (n == 0) raise(nb::module_::import_("statistics").attr("StatisticsError"), "no median for empty data");
    // An odd count returns the middle item itself, type included; an even one, such as [1, 2, 3,
    // 10], gives (2 + 3) / 2 = 2.5.
    if (n % 2 == 1) return nb::borrow(PyList_GET_ITEM(items.ptr(), n / 2));
    nb::object total =
        checked(PyNumber_Add(PyList_GET_ITEM(items.ptr(), n / 2 - 1), PyList_GET_ITEM(items.ptr(), n / 2)));
    nb::object two = nb::int_(2);
    return checked(PyNumber_TrueDivide(total.ptr(), two.ptr()));
}

}  // namespace pykit
