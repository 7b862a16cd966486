#pragma once
// What the shots module's binding files share: the objects looked up at import, the value
// checks of mapped spans, and records made without running their checks again.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace shots_py {

namespace nb = nanobind;

// Objects made or looked up once at import.
struct State {
    nb::object fraction;          // fractions.Fraction
    nb::object path;              // pathlib.Path
    nb::object sorted, by_start;  // builtins.sorted, operator.attrgetter("t_start_sec")
    nb::object zero, hundred, empty_tuple, none_text, in_text;
    nb::object mapped_span, shot, gap;
    std::vector<nb::object> span_names, shot_names, gap_names;  // the records' fields, interned
    // Attribute names the planners read, interned.
    struct {
        nb::object t_start_sec, device_id, zoom, dir, amount, name, file_path, ask, clip_name, clip_path,
            plan_hash, origin_sync, frame_rate, out_f0, out_f1, source_in_frame;
    } n;
};
State& state();

[[noreturn]] void refuse(const char* text);
bool is_instance(nb::handle value, nb::handle type);

// The very int given (no bool); anything else: "Mapped frame indices must be integers".
nb::handle frame_integer(nb::handle value);
// An int (no bool) or a Fraction of any subtype as a plain Fraction; anything else: "Mapped
// grids require exact rational values".
nb::object exact_fraction(nb::handle value);

// getattr(o, name) with an interned name.
inline nb::object get(nb::handle o, const nb::object& name) {
    PyObject* r = PyObject_GetAttr(o.ptr(), name.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The value of an exact int that fits in 64 bits; an int subclass or a bigger int gives none,
// and then Python's own comparison and arithmetic decide.
inline std::optional<std::int64_t> small_int(nb::handle value) {
    if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// _mapped_shots and shots_for_sequence, bound by planners.cpp.
void add_planners(nb::module_& m);

}  // namespace shots_py
