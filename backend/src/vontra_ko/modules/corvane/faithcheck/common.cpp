/*
 * Provides shared helpers over Python objects: interned names, table lookup, status
 * classification, gate fields and creation times. The names live in one Texts state, which
 * init_texts must fill before table_get, demote or mark runs, as these reach it through texts().
 * Interning and lookup turn a Python failure into nb::python_error.
 */
#include "common.h"
#include "pykit/words.h"

#include <cmath>
#include <utility>

namespace faithcheck {

namespace {

// Returns a new reference, which passes to the caller.
PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw nb::python_error();
    return o;
}

}  // namespace

void init_texts() {
    Texts& x = pykit::make_state<Texts>();
    x.status = intern("status");
    x.gate_reason = intern(pykit::fields::gate_reason);
    x.gate_status = intern(pykit::fields::gate_status);
    x.clip_id = intern("clip_id");
    x.device_id = intern("device_id");
    x.offset_seconds = intern(pykit::fields::offset_seconds);
    x.duration_seconds = intern(pykit::fields::duration_seconds);
    x.standard_score = intern(pykit::fields::standard_score);
    x.creation_time = intern("creation_time");
    x.get = intern("get");
    x.failed = intern("failed");
    x.pending_review = intern(pykit::words::pending_review);
    x.parked = intern(pykit::words::parked);
    x.coverage = intern("coverage");
    x.clock = intern("clock");
    x.prior_inconsistent = intern("prior_inconsistent");
    x.same_device_overlap = intern("same_device_overlap");
    x.start = intern("start");
    x.end = intern("end");
    // release() gives up ownership without dropping the reference, so the raw pointer outlives the
    // temporary object.
    x.mapping_abc = pykit::import_attr("collections.abc", "Mapping").release().ptr();
}

const Texts& texts() {
    return pykit::state<Texts>();
}

// Acts as table.get(key, fallback), with a direct path for exact dicts; a dict subclass takes the
// method call, since it may override get.
nb::object table_get(nb::handle table, nb::handle key, nb::handle fallback) {
    if (PyDict_CheckExact(table.ptr())) {
        PyObject* v = PyDict_GetItemWithError(table.ptr(), key.ptr());
        // The dict only lends its value, so a reference is added here; the method call below
        // returns a new one, which is stolen.
        if (v) return nb::borrow(v);
        // Null means either a missing key or a failed hash or comparison, and only the error
        // indicator tells them apart.
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(fallback);
    }
    PyObject* v = PyObject_CallMethodObjArgs(table.ptr(), texts().get, key.ptr(), fallback.ptr(), nullptr);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

Status classify(nb::handle s) {
    static constexpr std::pair<const char*, Status> words[] = {
        {pykit::words::auto_accepted, Status::auto_accepted},
        {pykit::words::pending_review, Status::pending_review},
        {pykit::words::timestamp_positioned, Status::timestamp_positioned},
        {pykit::words::manual_override, Status::manual_override},
        {pykit::words::parked, Status::parked},
        {"failed", Status::failed},
        {pykit::words::clockmark_positioned, Status::clockmark_positioned},
        {pykit::words::clock_positioned, Status::clock_positioned},
        {pykit::words::out_of_set, Status::out_of_set},
        {pykit::words::unhooked, Status::unhooked},
    };
    // The comparison below requires a str, so None and other types are turned away first.
    if (!PyUnicode_Check(s.ptr())) return Status::other;
    for (const auto& [word, status] : words)
        if (PyUnicode_CompareWithASCIIString(s.ptr(), word) == 0) return status;
    return Status::other;
}

// Changes the status itself and repeats it in gate_status, whereas mark leaves the status
// attribute alone.
void demote(nb::handle r, nb::handle status, nb::handle reason) {
    set_attr(r, texts().status, status);
    set_attr(r, texts().gate_reason, reason);
    set_attr(r, texts().gate_status, status);
}

void mark(nb::handle r, PyObject* reason, nb::handle current_status) {
    set_attr(r, texts().gate_reason, reason);
    set_attr(r, texts().gate_status, current_status);
}

// Gives nullopt for None, NaN and infinities, so a caller that gets a value can count on a finite
// number.
std::optional<double> usable_ct(nb::handle ct) {
    if (ct.is_none()) return std::nullopt;
    double v = as_double(ct);
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace faithcheck
