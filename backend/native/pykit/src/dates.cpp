#include "pykit/dates.h"

#include "pykit/module.h"

#include <atomic>

namespace pykit {

namespace {

// datetime.datetime and datetime.timezone.utc, looked up once per extension module (they
// never change; the local zone is not cached anywhere). Filled under the GIL without a
// blocking guard, so that a lookup that lets another thread run cannot deadlock; a lost
// race keeps one extra reference.
nb::handle once(std::atomic<PyObject*>& slot, nb::object (*lookup)()) {
    PyObject* known = slot.load(std::memory_order_acquire);
    if (known) return known;
    PyObject* found = lookup().release().ptr();
    if (!slot.compare_exchange_strong(known, found, std::memory_order_acq_rel)) return known;
    return found;
}

nb::handle datetime_type() {
    static std::atomic<PyObject*> slot{nullptr};
    return once(slot, [] { return import_attr("datetime", "datetime"); });
}

nb::handle utc_zone() {
    static std::atomic<PyObject*> slot{nullptr};
    return once(slot, [] { return nb::object(import_attr("datetime", "timezone").attr("utc")); });
}

double as_double(const nb::object& value) {
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

}  // namespace

nb::object local_datetime(nb::handle timestamp) {
    return datetime_type().attr("fromtimestamp")(timestamp);
}

nb::object utc_datetime(nb::handle timestamp) {
    return datetime_type().attr("fromtimestamp")(timestamp, utc_zone());
}

double timestamp_of(nb::handle dt) {
    return as_double(dt.attr("timestamp")());
}

double seconds_between(nb::handle a, nb::handle b) {
    return as_double((nb::borrow(a) - nb::borrow(b)).attr("total_seconds")());
}

nb::object from_isoformat(nb::handle text) {
    return datetime_type().attr("fromisoformat")(text);
}

nb::object strptime(nb::handle text, nb::handle format) {
    return datetime_type().attr("strptime")(text, format);
}

}  // namespace pykit
