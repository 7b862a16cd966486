#include "pykit/dates.h"

#include "pykit/module.h"

namespace pykit {

namespace {

nb::object datetime_type() {
    return import_attr("datetime", "datetime");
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
    nb::object utc = import_attr("datetime", "timezone").attr("utc");
    return datetime_type().attr("fromtimestamp")(timestamp, utc);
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
