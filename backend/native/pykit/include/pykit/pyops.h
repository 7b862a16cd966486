#pragma once
// Python operations on caller objects shared by the graph, confidence and lane modules:
// each does what the Python expression in its comment does and raises what it raises.
#include <nanobind/nanobind.h>

#include "pykit/capi.h"

#include <vector>

namespace graph_pyops {

namespace nb = nanobind;

using pykit::checked;

// float(x) for numbers: ints, floats and objects with __float__ or __index__; text and
// None raise TypeError.
inline double as_double(nb::handle x) {
    const double v = PyFloat_AsDouble(x.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

using pykit::compare;  // bool(x <op> y)

inline bool equal(nb::handle x, nb::handle y) {
    return compare(x, y, Py_EQ);
}

// x <op> y itself, before any truth test: a numpy comparison gives a numpy bool.
inline nb::object comparison(nb::handle x, nb::handle y, int op) {
    return checked(PyObject_RichCompare(x.ptr(), y.ptr(), op));
}

// item in container
inline bool contains(nb::handle container, nb::handle item) {
    const int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r;
}

// list(items)
inline nb::list as_list(nb::handle items) {
    return nb::borrow<nb::list>(checked(PySequence_List(items.ptr())));
}

// x + y, x - y
inline nb::object add(nb::handle x, nb::handle y) {
    return checked(PyNumber_Add(x.ptr(), y.ptr()));
}
inline nb::object sub(nb::handle x, nb::handle y) {
    return checked(PyNumber_Subtract(x.ptr(), y.ptr()));
}

// Dense indices 0, 1, 2, ... of hashable keys in order of first appearance, found
// through a dict, so that keys match as Python's dict matches them (ids stay Python
// objects: no text conversion, lone surrogates included).
class KeyIndex {
public:
    // The index of `key`, adding it when new.
    int add(nb::handle key) {
        const int found = find(key);
        if (found >= 0) return found;
        const int k = size();
        index_[key] = k;
        keys_.push_back(nb::borrow(key));
        return k;
    }

    // The index of `key`, -1 when it was never added.
    int find(nb::handle key) const {
        PyObject* found = PyDict_GetItemWithError(index_.ptr(), key.ptr());  // borrowed
        if (found) return static_cast<int>(PyLong_AsLong(found));
        if (PyErr_Occurred()) throw nb::python_error();
        return -1;
    }

    int size() const { return static_cast<int>(keys_.size()); }
    // The first object added for index k.
    const nb::object& key(int k) const { return keys_[k]; }

private:
    nb::dict index_;
    std::vector<nb::object> keys_;
};

}  // namespace graph_pyops
