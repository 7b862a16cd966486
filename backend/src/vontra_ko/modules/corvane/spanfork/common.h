#pragma once
// What the binding files of source reshaping share: the module's state, reading records
// the way the passes do, file stems and role tokens, new device ids, new and copied
// records, and registry writes that can be taken back.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "core.h"
#include "pykit/capi.h"
#include "pykit/pyops.h"

namespace spanfork {

namespace nb = nanobind;
namespace core = vontra::spanfork;

// What the module makes or looks up once at import (pykit::make_state in NB_MODULE):
// interned attribute names, status words and fixed texts.
struct State {
    // record fields
    PyObject *device_id, *clip_id, *clip_name, *status, *offset_seconds, *offset_frames, *duration_seconds,
        *creation_time, *standard_score, *gate_status, *gate_reason, *recovered_via;
    PyObject *name, *recorder_model, *sample_rate, *channels, *normalized, *source_fingerprint, *clip_count,
        *order, *clip_filenames, *id;
    PyObject *audio_sources, *cameras, *stills_sources, *sync_data, *corvane_master, *offsets, *sources;
    PyObject *model_copy, *update, *casefold, *search, *sub, *isdigit;
    // status words and fixed texts
    PyObject *auto_accepted, *pending_review, *manual_override, *timestamp_positioned, *parked, *failed,
        *bwf_seam;
    PyObject *empty, *nul, *slash, *sep, *lane_word, *lane_l, *underscore;
    // the four statuses under which a clip counts for consolidation
    PyObject* usable_status;
    // operator.attrgetter("order")
    PyObject* by_order;
};
void make_state();
const State& state();

// ---- Reading records ---------------------------------------------------------------------

// getattr(obj, name) with an interned name.
inline nb::object attr(nb::handle obj, PyObject* name) {
    return pykit::checked(PyObject_GetAttr(obj.ptr(), name));
}
// A number field read as float(v), or nothing when it is None.
std::optional<double> number_or_none(nb::handle v);
// `x in group` for a status group (any container).
inline bool in_group(nb::handle group, nb::handle x) {
    return pykit::contains(group, x);
}
// The float key of a start read by a pass that needs one: a None start raises the
// interpreter's TypeError of `start + duration`.
double required_start(nb::handle start, nb::handle duration);

// The stable sort of the passes: Python's own order when a key is NaN.
std::vector<std::size_t> python_order(std::span<const double> keys, bool reverse);

// ---- Names -------------------------------------------------------------------------------

// The stem of a file name as source splitting reads it: the text after the last "/",
// without its suffix from the last "." when that dot is neither its first nor its last
// character. Names must be str.
nb::object file_stem(nb::handle name);
// The channel role token of a file name: the Zoom track word, else the text after the
// last "_" of the stem, else None.
nb::object role_token(nb::handle name);
// The channel role of a source: the one token all its file names share, else None.
nb::object channel_role(nb::handle source);
// `base`, or `base_2`, `base_3`, ... : the first that `taken` (any container) lacks.
nb::object unique_device_id(nb::handle base, nb::handle taken);
// a + b for texts (str concatenation with Python's errors).
inline nb::object concat(nb::handle a, nb::handle b) {
    return pykit::checked(PyUnicode_Concat(a.ptr(), b.ptr()));
}
// text.split("__", 1)[0]
nb::object id_prefix(nb::handle device_id);

// Dense integer keys for Python values compared as dict keys; None is -1.
class Keys {
public:
    int of(nb::handle v) { return v.is_none() ? -1 : index_.add(v); }

private:
    pykit::KeyIndex index_;
};

// ---- Building records ----------------------------------------------------------------------

// One field of an update map or constructor call: an interned name and a value.
using Field = std::pair<PyObject*, nb::handle>;

// record.model_copy(update={...}) with the fields in the given order.
nb::object copy_with(nb::handle record, std::initializer_list<Field> fields);
// A result moved to another device: device_id = new id, clip_id = new id + "/" + clip_name.
nb::object moved_result(nb::handle result, nb::handle new_id);
// AudioSource(...) with exactly the ten fields of a source made from other sources: the
// new id as device_id, `name`, the recorder fields and order of `from`, the files.
nb::object new_audio_source(nb::handle self, nb::handle new_id, nb::handle name, nb::handle from,
                            nb::handle order, nb::handle files);

// ---- Registry --------------------------------------------------------------------------------

// Registry rows written for one call, and how to take them back: rows added are removed,
// rows removed are written again.
class RegistryJournal {
public:
    RegistryJournal(nb::handle self, nb::handle config);
    nb::object find(nb::handle device_id);
    void upsert(nb::handle row);
    // remove_source for a device whose row (found before, possibly None) is `row`.
    void remove(nb::handle device_id, nb::handle row);
    // Takes every write back, latest first; errors while doing so are dropped.
    void undo() noexcept;

private:
    nb::handle self_, config_;
    std::vector<std::pair<nb::object, nb::object>> done_;  // (id, row removed or None)
};

// _mirror_rows: copies the parent's registry row for each new id other than the parent's
// (id and name set to that id), then removes the parent's row unless it stays among them.
void mirror_rows(RegistryJournal& registry, nb::handle parent_id, nb::handle new_ids);

// The folder map of folders_of(config), read through the module dict.
nb::object folders_of(nb::handle self, nb::handle config);
// The folder map the passes make without one: each source's device id to NUL + id.
nb::dict own_folders(nb::handle sources);

}  // namespace spanfork
