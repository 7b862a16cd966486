#pragma once
// What the files of the freeweave binding share: module globals read at call time and
// small attribute helpers. module.cpp holds the settings, the request record and the
// progress names; loading.cpp probing and coarse loading; graph.cpp nodes, pairs,
// readmission and result records; measure.cpp the edge measurement; snapshots.cpp the
// provisional and stage snapshots; rescue.cpp the timecode park rescue; run.cpp the run.
#include <nanobind/nanobind.h>

#include "pykit/capi.h"
#include "pykit/module.h"

namespace freeweave_py {

namespace nb = nanobind;

// getattr(o, name)
inline nb::object attr(nb::handle o, const char* name) {
    PyObject* v = PyObject_GetAttrString(o.ptr(), name);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}
inline nb::object attr(nb::handle o, nb::handle name) {
    return pykit::get_attr(o, name);
}

// The field names and words the graph stages read per clip, interned once at import.
struct Names {
    nb::object node_id, device_id, duration_sec, creation_time, a, b, lag, weight, status, position_sec,
        component, clip_name, clip_id, offset_frames, offset_seconds, standard_score, confidence_bucket,
        duration_seconds, recovered_via, gate_status, parked, pairwise, auto_accepted;
};
void make_names();
const Names& names();

// fn(**kwargs) with the keyword names as objects (interned Names).
nb::object call_with(nb::handle fn, std::initializer_list<std::pair<nb::handle, nb::handle>> kwargs);

// mapping[key]
inline nb::object item(nb::handle mapping, nb::handle key) {
    PyObject* v = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

// A clip's id: str(device_id) + "/" + str(clip_name) of its task.
nb::object clip_id_of(nb::handle task);

// [r.model_dump(mode="json") for r in records]
nb::list dump_all(nb::handle records);

// The request's camera devices, or a new empty set when it names none.
nb::object camera_set(nb::handle req);

// The records grouped by device id, devices and their records in first-seen order.
nb::dict records_by_device(nb::handle results);

void add_loading(nb::module_& m);
void add_graph(nb::module_& m);
void add_measure(nb::module_& m);
void add_snapshots(nb::module_& m);
void add_rescue(nb::module_& m);
void add_run(nb::module_& m);

}  // namespace freeweave_py
