#pragma once
// Shared by the parts of the faithcheck module: interned texts, attribute access on the
// service layer's duck-typed records, settings read at call time, statuses and demotion.
//
// The gates work on the records in place, by attribute, and hold the GIL throughout:
// every value they touch is a Python object. Numbers are read once as float64 and
// combined in the order of the defining Python expressions, so results match the
// interpreter bit for bit.
#include <cstddef>
#include <optional>
#include <vector>

#include <nanobind/nanobind.h>

#include "pykit/module.h"
#include "pykit/pyops.h"
#include "pykit/types.h"

namespace faithcheck {

namespace nb = nanobind;

// The module's state: attribute names, status and reason words, made at module init by
// init_texts() and kept for the life of the process (immutable, so every thread may read
// them).
struct Texts {
    PyObject* status;
    PyObject* gate_reason;
    PyObject* gate_status;
    PyObject* clip_id;
    PyObject* device_id;
    PyObject* offset_seconds;
    PyObject* duration_seconds;
    PyObject* standard_score;
    PyObject* creation_time;
    PyObject* get;
    PyObject* failed;
    PyObject* pending_review;
    PyObject* parked;
    PyObject* coverage;
    PyObject* clock;
    PyObject* prior_inconsistent;
    PyObject* same_device_overlap;
    PyObject* start;
    PyObject* end;
    PyObject* mapping_abc;  // collections.abc.Mapping
};
void init_texts();
const Texts& texts();

// ---- Python object access -------------------------------------------------------------

inline nb::object attr(nb::handle o, PyObject* name) {
    PyObject* v = PyObject_GetAttr(o.ptr(), name);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

inline void set_attr(nb::handle o, PyObject* name, nb::handle value) {
    if (PyObject_SetAttr(o.ptr(), name, value.ptr()) != 0) throw nb::python_error();
}

using pykit::as_double;  // float(v) for a number; None or text raise TypeError
using pykit::contains;
using pykit::truthy;

// table.get(key, default); plain dicts without the method call.
nb::object table_get(nb::handle table, nb::handle key, nb::handle fallback = nb::none());

// `for item in iterable: fn(item)`.
template <class Fn>
void each(nb::handle iterable, Fn&& fn) {
    nb::object it = nb::steal(PyObject_GetIter(iterable.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject* item = PyIter_Next(it.ptr())) {
        nb::object o = nb::steal(item);
        fn(nb::handle(o));
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

// A number read from the module's own dict the first time it is needed in a call.
class Setting {
public:
    Setting(nb::handle self, const char* name) : self_(self), name_(name) {}
    double get() {
        if (!read_) {
            value_ = as_double(pykit::module_global(self_, name_));
            read_ = true;
        }
        return value_;
    }

private:
    nb::handle self_;
    const char* name_;
    double value_ = 0.0;
    bool read_ = false;
};

// An argument converted to float the first time it is compared.
class LazyNumber {
public:
    explicit LazyNumber(nb::handle v) : v_(v) {}
    double get() {
        if (!read_) {
            value_ = as_double(v_);
            read_ = true;
        }
        return value_;
    }

private:
    nb::handle v_;
    double value_ = 0.0;
    bool read_ = false;
};

using pykit::Grouped;  // records and values by device id, in order of first occurrence

// ---- Statuses and demotion ------------------------------------------------------------

enum class Status {
    auto_accepted,
    pending_review,
    timestamp_positioned,
    manual_override,
    parked,
    failed,
    clockmark_positioned,
    clock_positioned,
    out_of_set,
    unhooked,
    other,
};

Status classify(nb::handle s);

inline Status status_of(nb::handle r) {
    return classify(attr(r, texts().status));
}

// The statuses a gate may demote: "auto_accepted", "pending_review", "timestamp_positioned".
inline bool gateable(Status s) {
    return s == Status::auto_accepted || s == Status::pending_review || s == Status::timestamp_positioned;
}

// Sets status, then gate_reason, then gate_status; a failing assignment leaves the
// earlier ones made.
void demote(nb::handle r, nb::handle status, nb::handle reason);

// Records the gate's reason next to the record's current status, which stays.
void mark(nb::handle r, PyObject* reason, nb::handle current_status);

// A creation time the gates reckon with: present and finite. A NaN or infinite value
// carries no clock information and counts as absent, so it can neither skew a device
// fit nor condemn its clip.
std::optional<double> usable_ct(nb::handle ct);

// ---- What the parts give each other ---------------------------------------------------

// The coverage and clock gates, which the gate driver runs in turn.
nb::list coverage_gate(nb::handle self, nb::handle results, nb::handle master_duration_sec);
nb::list clock_gate(nb::handle self, nb::handle results, nb::handle creation_times,
                    nb::handle master_duration_sec);

// Module functions of each part, registered at init.
void add_probe(nb::module_& m);
void add_gates(nb::module_& m);
void add_driver(nb::module_& m);

}  // namespace faithcheck
