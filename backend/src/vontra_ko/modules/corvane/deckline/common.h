#pragma once
// What the binding files of the DJ feed choice share: the module's state and the functions
// that one file binds and another calls through the module's dict.
#include <nanobind/nanobind.h>

#include "pykit/module.h"

namespace deckline {

namespace nb = nanobind;

// What the module looks up once at import (pykit::make_state in NB_MODULE).
struct State {
    nb::object evidence_type, choice_type;  // the two records
    nb::object os_stat, realpath, makedirs;
    nb::object mkdtemp, rmtree, json_loads, path_type, io_open;
};
void make_state();
const State& state();

// A module global read now, as Python reads its globals.
inline nb::object G(nb::handle self, const char* name) {
    return pykit::module_global(self, name);
}

// The choice that says nothing: no device, not safe, zero score and margin, no scores.
nb::object empty_choice();

// _classify_window and _bass_dynamics (sampling.cpp).
nb::object classify_window(nb::handle self, nb::handle path, nb::handle start, nb::handle length,
                           nb::handle cancel, nb::handle cache_dir);
double bass_dynamics(nb::handle self, nb::handle config, nb::handle source, nb::handle path);

// _source_evidence and recognize_deckline (evidence.cpp).
nb::object source_evidence(nb::handle self, nb::handle config, nb::handle source, nb::handle cancel);
nb::object recognize_deckline(nb::handle self, nb::handle config, nb::handle cancel);

// The cancellation error of a set stop event.
[[noreturn]] void raise_cancelled();

}  // namespace deckline
