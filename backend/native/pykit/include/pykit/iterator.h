#pragma once
// Lazy, pull-driven iterators written in C++ (a generator's behaviour without one).
//
//   return pykit::make_lazy_iterator(
//       [state] () -> nb::object { ...; return nb::object(); /* invalid: the end */ },
//       [state] { /* clean-up: kill and reap a child, close files */ });
//
// Nothing runs before the first pull. Each __next__ calls `next`; an invalid object ends
// the sequence. The clean-up runs exactly once: at the end, when `next` raises (then the
// error propagates after it), on close(), or when the iterator is collected. An error
// from the clean-up replaces the iterator's own outcome (on collection it goes to
// sys.unraisablehook, as a generator's would). After the end every pull stops at once.
// A pull while another is running raises ValueError("generator already executing").
// Closures must not hold references that lead back to the iterator (it does not take
// part in garbage collection of cycles).
#include <functional>

#include <nanobind/nanobind.h>

namespace pykit {

namespace nb = nanobind;

nb::object make_lazy_iterator(std::function<nb::object()> next, std::function<void()> cleanup = {});

}  // namespace pykit
