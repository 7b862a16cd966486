#pragma once
// What the binding files of the harvest module share: the module state and the readers of
// module globals.
#include <nanobind/nanobind.h>

#include "pykit/module.h"

namespace harvest {

namespace nb = nanobind;

// Objects made or looked up once at import.
struct State {
    nb::object bisect_left;
    nb::object path_type;
    nb::object fsencode;
    nb::object sorted;
    nb::object fraction;
    nb::object decimal;
    nb::object decimal_context;
    nb::object json_loads;
    nb::object ceil;
    nb::object cancelled;  // HarvestCancelled
    // Files, folders and numbers of the cuts.
    nb::object mkstemp, mkdtemp, os_close, rmtree;
    nb::object round_half_even, builtin_max, np_asarray, np_ascontiguousarray;
    // Class groups, as the tuples handed to `max_of`.
    nb::object cheer_names, applause_names, crowd_names, singing_names;
    nb::object kinds[3];
};

inline const State& state() {
    return pykit::state<State>();
}

// A module global, read now.
inline nb::object G(nb::handle self, const char* name) {
    return pykit::module_global(self, name);
}

// The clip helpers, audition frames, selections, plans and durations (clips.cpp).
void bind_clip_functions(nb::module_& m);

// The cuts, the audition cache and the cleaned crowd sample (samples.cpp).
void bind_sample_functions(nb::module_& m);

}  // namespace harvest
