#pragma once
// Type tests at the boundary, as Python code writes them. nanobind's casters ignore these
// rules (a `double` parameter takes ints, an `int` parameter takes bools), so parameters
// whose contract tests the type are nb::handle / nb::object and checked with these.
#include <nanobind/nanobind.h>

#include <string>

namespace pykit {

namespace nb = nanobind;

// type(v) is int (no bool, no int subclass).
inline bool is_exact_int(nb::handle v) {
    return PyLong_CheckExact(v.ptr());
}
// isinstance(v, int) and not isinstance(v, bool): an "integer in the strict sense".
inline bool is_int_not_bool(nb::handle v) {
    return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr());
}
inline bool is_bool(nb::handle v) {
    return PyBool_Check(v.ptr());
}
// type(v) is float / isinstance(v, float).
inline bool is_exact_float(nb::handle v) {
    return PyFloat_CheckExact(v.ptr());
}
inline bool is_float(nb::handle v) {
    return PyFloat_Check(v.ptr());
}

// isinstance(v, numbers.Real): ints, bools, floats, Fraction, numpy numbers; not
// Decimal, not complex, not str.
bool is_real(nb::handle v);
// isinstance(v, numbers.Integral).
bool is_integral(nb::handle v);

// bool(v), through __bool__ / __len__; its errors propagate.
bool truthy(nb::handle v);

// os.fspath(v): str or bytes; TypeError for anything else.
nb::object fspath(nb::handle v);

// os.fsencode(v) as C++ bytes: the file system's name for a path (str, bytes or
// os.PathLike), lone surrogates turned back into their bytes, for C++ file APIs.
std::string fs_encoded(nb::handle v);

// math.isfinite(v): converts with float(); an int beyond float range raises
// OverflowError, a non-number TypeError.
bool is_finite(nb::handle v);

// isinstance(v, collections.abc.Mapping); a dict answers without the abc check.
bool is_mapping(nb::handle v);

// mapping.get(key, fallback): a dict is read directly, any other object through its
// own get method; errors of hashing or of that method propagate.
nb::object mapping_get(nb::handle mapping, nb::handle key, nb::handle fallback = nb::none());

}  // namespace pykit
