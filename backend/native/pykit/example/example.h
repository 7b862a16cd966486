#pragma once
// The sections of _pykit_example that live in their own files.
#include <nanobind/nanobind.h>

void add_boundary(nanobind::module_& m);  // signatures, iterators, children, arrays, types
void add_text(nanobind::module_& m);      // text grammars, regular expressions, dates
