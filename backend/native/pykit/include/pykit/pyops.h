#pragma once
// Python operations on caller objects: each does what the Python expression in its
// comment does and raises what it raises.
#include <nanobind/nanobind.h>

#include "pykit/capi.h"

#include <array>
#include <initializer_list>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace pykit {

namespace nb = nanobind;

// float(x) for numbers: ints, floats and objects with __float__ or __index__; text and
// None raise TypeError.
inline double as_double(nb::handle x) {
    if (PyFloat_CheckExact(x.ptr())) return PyFloat_AS_DOUBLE(x.ptr());
    const double v = PyFloat_AsDouble(x.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// x == y, x != y, x < y, x <= y, x > y as a container compares items: identical objects
// are equal (see compare).
inline bool equal(nb::handle x, nb::handle y) {
    return compare(x, y, Py_EQ);
}
inline bool not_equal(nb::handle x, nb::handle y) {
    return compare(x, y, Py_NE);
}
inline bool less(nb::handle x, nb::handle y) {
    return compare(x, y, Py_LT);
}
inline bool less_equal(nb::handle x, nb::handle y) {
    return compare(x, y, Py_LE);
}
inline bool greater(nb::handle x, nb::handle y) {
    return compare(x, y, Py_GT);
}

// x <op> y itself, before any truth test: a numpy comparison gives a numpy bool.
inline nb::object comparison(nb::handle x, nb::handle y, int op) {
    return checked(PyObject_RichCompare(x.ptr(), y.ptr(), op));
}

// bool(x <op> y) as the expression itself gives it: no identity shortcut, so an object whose
// == says False (a NaN) is unequal to itself.
inline bool holds(nb::handle x, nb::handle y, int op) {
    const nb::object r = comparison(x, y, op);
    const int t = PyObject_IsTrue(r.ptr());
    if (t < 0) throw nb::python_error();
    return t != 0;
}

// [float(x) for x in items] for a sequence of numbers (list, tuple, any sequence); a
// one-dimensional float64 numpy array is read from its buffer. Text and None raise
// TypeError as float() would.
std::vector<double> as_doubles(nb::handle items);

// The entries of a one-dimensional buffer of C doubles (a float64 numpy array, array('d'),
// such a memoryview), strides included, as iterating it would give them; nullopt for any
// other object.
std::optional<std::vector<double>> float64_buffer(nb::handle items);

// item in container
inline bool contains(nb::handle container, nb::handle item) {
    const int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r;
}

// for item in iterable: fn(item), pulling one item at a time, so an iterator is never read
// past the item whose handling raised. Errors of iter() and next() pass.
template <class Fn>
void for_each(nb::handle iterable, Fn&& fn) {
    nb::object it = checked(PyObject_GetIter(iterable.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        nb::object o = nb::steal(item);
        fn(nb::handle(o));
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

// list(items)
inline nb::list as_list(nb::handle items) {
    return nb::borrow<nb::list>(checked(PySequence_List(items.ptr())));
}

// A new tuple of Python floats: tuple(values).
nb::object float_tuple(std::initializer_list<double> values);

// x / y as a float, for numbers: two ints are divided exactly as Python divides them
// (correctly rounded, OverflowError past float range, ZeroDivisionError for a zero divisor).
double true_divide(nb::handle x, nb::handle y);

// x + y, x - y, x * y
inline nb::object add(nb::handle x, nb::handle y) {
    return checked(PyNumber_Add(x.ptr(), y.ptr()));
}
inline nb::object sub(nb::handle x, nb::handle y) {
    return checked(PyNumber_Subtract(x.ptr(), y.ptr()));
}
inline nb::object mul(nb::handle x, nb::handle y) {
    return checked(PyNumber_Multiply(x.ptr(), y.ptr()));
}

// operator.index(x) (ints and objects with __index__; others raise TypeError), clamped to
// [-limit, limit]: integers of any size become a bounded count or position.
std::int64_t index_clamped(nb::handle x, std::int64_t limit = INT64_MAX);

// The n values of `a, b, ... = x` (n names, no starred one) into out[0..n), with the
// interpreter's errors: "cannot unpack non-iterable <type> object" for an object that
// has neither __iter__ nor the sequence protocol (any other error of iter(x) passes
// unchanged), "not enough values to unpack (expected n, got k)", and "too many values to
// unpack (expected n)" as soon as an (n+1)-th value exists: the rest of x is never read,
// so an iterator that would fail later is not reached. An error of next() passes.
void unpack_into(nb::handle x, nb::object* out, int n);

// a, b, ... = x
template <int N>
std::array<nb::object, N> unpack(nb::handle x) {
    std::array<nb::object, N> out;
    unpack_into(x, out.data(), N);
    return out;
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

// Items grouped under Python keys, the groups in order of their key's first appearance
// (the first-occurrence order of a KeyIndex).
template <class T>
class Grouped {
public:
    // The group of `key`, new and empty when the key is new.
    std::vector<T>& at(nb::handle key) {
        const int k = keys_.add(key);
        if (static_cast<std::size_t>(k) == items_.size()) items_.emplace_back();
        return items_[static_cast<std::size_t>(k)];
    }
    std::size_t size() const { return items_.size(); }
    const nb::object& key(std::size_t i) const { return keys_.key(static_cast<int>(i)); }
    std::vector<T>& items(std::size_t i) { return items_[i]; }

private:
    KeyIndex keys_;
    std::vector<std::vector<T>> items_;
};

}  // namespace pykit
