#pragma once
// Dates and local time through Python's datetime, so that time zones, DST gaps and
// folds, microsecond rounding (half to even) and year-range errors are the
// interpreter's own. The local zone is read by the C library at each call (TZ,
// time.tzset), as Python does; nothing is cached here.
#include <nanobind/nanobind.h>

namespace pykit {

namespace nb = nanobind;

// datetime.datetime.fromtimestamp(timestamp): naive local time.
nb::object local_datetime(nb::handle timestamp);

// datetime.datetime.fromtimestamp(timestamp, datetime.timezone.utc).
nb::object utc_datetime(nb::handle timestamp);

// dt.timestamp() as a double: a naive dt is local time (fold as set, gaps as Python
// resolves them).
double timestamp_of(nb::handle dt);

// (a - b).total_seconds(): naive subtraction, no zone or DST applied.
double seconds_between(nb::handle a, nb::handle b);

// datetime.datetime.fromisoformat(text) and datetime.datetime.strptime(text, format).
nb::object from_isoformat(nb::handle text);
nb::object strptime(nb::handle text, nb::handle format);

}  // namespace pykit
