#pragma once
// Shared pieces of the pipeline module's binding files: the module state and the Python
// operations the run's functions have in common.
#include <nanobind/nanobind.h>

#include <initializer_list>

#include "pykit/module.h"

namespace pipeline_py {

namespace nb = nanobind;

// Looked up once at import.
struct State {
    nb::object round;        // builtins.round
    nb::object min, max;     // builtins.min, builtins.max
    nb::object stat;         // os.stat
    nb::object path_type;    // pathlib.Path
    nb::object partial;      // functools.partial
    nb::object sorted;       // builtins.sorted
    nb::object device_clip;  // operator.attrgetter("device_id", "clip_name")
    nb::object asarray;      // numpy.asarray
    nb::object ascontiguous; // numpy.ascontiguousarray
    nb::object float32;      // numpy.float32
    nb::object inconsistent; // the gate reason of a match that failed the two-halves test
};

State& state();

// A setting of the synchronisation configuration, read at this call.
nb::object setting(const char* name);

// A name of the audio-input service, read at this call.
nb::object audio_input(const char* name);

// round(x, ndigits) and round(x), as Python rounds.
nb::object round_to(nb::handle x, int ndigits);
nb::object round_int(nb::handle x);

// str(x)
nb::object text(nb::handle x);

// f"{device_id}/{clip_name}"
nb::object clip_key(nb::handle device_id, nb::handle clip_name);

// fn(*args, **fields) with the fields in the given order.
nb::object call(nb::handle fn, std::initializer_list<nb::handle> args, std::initializer_list<pykit::Kw> fields = {});

// `master_start`: the local date-time of (the master file's modification time - duration),
// with that instant as a Python float.
struct MasterStart {
    nb::object instant;
    nb::object local;
};
MasterStart master_start(nb::handle master_path, nb::handle master_duration);

// The ffprobe duration of a clip, or None: exit status 0 and a number on stdout. Every
// ordinary error of the probe (no ffprobe, the time limit, an unreadable answer) gives None.
nb::object probe_duration(nb::handle self, nb::handle clip_path);

// The ffprobe argument for a media path ("file:" before a path ffprobe would misread).
nb::object media_arg(nb::handle path);

void add_surface(nb::module_& m);
void add_clip(nb::module_& m);
void add_passes(nb::module_& m);
void add_run(nb::module_& m);

}  // namespace pipeline_py
