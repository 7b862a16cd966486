// vontra_ko.modules.corvane.keenalign: merges the per-clip results of a new synchronisation
// run into those of the previous run, or carries the previous results forward without a
// run, recognising every clip by a smart identity key and keeping frame fields true on the
// project's current frame rate.
//
// The module changes none of its arguments: every record it returns is a deep copy made by
// the record's own model_copy. The drift-state services are imported when a call first
// needs them, so loading the module does not need them.
#include <nanobind/nanobind.h>

#include "binding.h"
#include "pykit/bigint.h"
#include "pykit/capi.h"
#include "pykit/log.h"
#include "pykit/module.h"
#include "pykit/pyfloat.h"
#include "pykit/pyops.h"
#include "pykit/records.h"
#include "pykit/types.h"
#include "pykit/words.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace keenalign_py {

using pykit::checked;

// Holds the cached types and interned names that make_state fills in. Module initialisation runs
// make_state before it adds any function, so the helpers here may read the state without checking
// for it.
State& state() {
    return pykit::state<State>();
}

// ---- records ---------------------------------------------------------------------------

nb::object attr(nb::handle obj, nb::handle name) {
    return checked(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

void set_attr(nb::handle obj, nb::handle name, nb::handle value) {
    // PyObject_SetAttr reports failure as -1 with the Python error already set, and the throw
    // carries that same error to the caller.
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
}

nb::object item(nb::handle obj, nb::handle key) {
    // Subscripts as Python does, so a missing dict key raises KeyError and an overridden
    // __getitem__ is honoured.
    return checked(PyObject_GetItem(obj.ptr(), key.ptr()));
}

void set_item(nb::handle obj, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

nb::object get(nb::handle mapping, nb::handle key) {
    return pykit::mapping_get(mapping, key);
}

// The handles are borrowed: they add no reference, so the list must outlive the vector and must
// not drop items while it is in use.
std::vector<nb::handle> handles_of(const nb::list& list) {
    std::vector<nb::handle> out;
    out.reserve(nb::len(list));
    for (nb::handle h : list) out.push_back(h);
    return out;
}

// Calls record.model_copy(update=update, deep=True). The update goes in with the copy, so the
// caller's record is never written to, not even briefly.
nb::object deep_copy(nb::handle record, nb::handle update) {
    const State& st = state();
    nb::object method = attr(record, nb::str("model_copy"));
    nb::dict kwargs;
    kwargs[st.update] = update;
    kwargs[st.deep] = nb::bool_(true);
    // Both options go by keyword, but PyObject_Call still demands a real tuple for the positional
    // arguments, hence the shared empty one.
    return checked(PyObject_Call(method.ptr(), st.empty_tuple.ptr(), kwargs.ptr()));
}

// Reads a float by its shortest decimal text, so 0.1 counts as 1/10 and not as the binary value
// next to it. This suits seconds and rates, which people and files write in decimals. Values that
// are not floats have no such gap and are converted directly. PyFloat_Check also accepts
// subclasses of float.
mpq_class decimal_value(nb::handle x) {
    if (PyFloat_Check(x.ptr())) return pykit::repr_fraction(PyFloat_AS_DOUBLE(x.ptr()));
    return pykit::to_mpq(x);
}

// A value that is already a Fraction comes back as the same object; anything else yields a new
// Fraction by way of decimal_value.
nb::object decimal_fraction(nb::handle x) {
    if (nb::isinstance(x, state().fraction)) return nb::borrow(x);
    return pykit::to_fraction(decimal_value(x));
}

// The counterpart of decimal_value: a float keeps its full binary value, so 0.1 becomes
// 3602879701896397/36028797018963968. Choosing between the two changes whether later exact
// comparisons hold, so they are not interchangeable.
mpq_class exact_value(nb::handle x) {
    if (PyFloat_Check(x.ptr())) return pykit::exact_fraction(PyFloat_AS_DOUBLE(x.ptr()));
    return pykit::to_mpq(x);
}

// Stores the rate as two decimal strings, which keeps it exact whatever its size. A rate of 25
// gives numerator "25" and denominator "1"; Fraction(30000, 1001) gives "30000" and "1001".
nb::object fps_map(nb::handle fps) {
    const mpq_class rate = decimal_value(fps);
    nb::dict out;
    out[state().numerator] = nb::str(rate.get_num().get_str().c_str());
    out[state().denominator] = nb::str(rate.get_den().get_str().c_str());
    return out;
}

// ---- services --------------------------------------------------------------------------

namespace {

const char* const kDriftModule = "vontra_ko.modules.corvane.drift_state";

// Imports the service on first use and keeps it in the slot, so later calls skip the import and do
// not notice if the attribute is replaced in its module. A failed import throws before the slot is
// set, so the next call tries again. The returned handle borrows from the slot.
nb::handle drift_name(nb::object& slot, const char* name) {
    if (!slot) slot = pykit::import_attr(kDriftModule, name);
    return slot;
}

}  // namespace

nb::object Drift::stale(nb::handle record, nb::handle reason) {
    return drift_name(stale_, "stale_record")(record, reason);
}

// global_axis is passed on only when it is true; otherwise the keyword is left out altogether and
// the service's own default applies.
nb::object Drift::translate(nb::handle record, nb::handle move, nb::handle offset_frames,
                            nb::handle document_fps, bool global_axis) {
    nb::handle fn = drift_name(translate_, "translate_record");
    nb::object args = nb::make_tuple(record, move);
    if (global_axis)
        return pykit::call_kw(fn, args,
                              {{pykit::fields::offset_frames, nb::borrow(offset_frames)},
                               {"document_fps", nb::borrow(document_fps)},
                               {"global_axis", nb::bool_(true)}});
    return pykit::call_kw(fn, args,
                          {{pykit::fields::offset_frames, nb::borrow(offset_frames)},
                           {"document_fps", nb::borrow(document_fps)}});
}

// Drops whatever the service returns, unlike stale and translate, which hand the result back to
// the caller.
void Drift::discard(nb::handle record) {
    drift_name(discard_, "discard_unverified_auto")(record);
}

// Goes through the name that bind_imports put on the module instead of holding a reference of its
// own, as rescale_frame does too.
nb::object frame_from_seconds(nb::handle self, nb::handle seconds, nb::handle fps) {
    return pykit::module_global(self, "frame_from_seconds")(seconds, fps);
}

nb::object rescale_frame(nb::handle self, nb::handle frame, nb::handle old_fps, nb::handle fps) {
    return pykit::module_global(self, "rescale_frame")(frame, old_fps, fps);
}

// A status in FIRM_STATUSES is enough by itself. A timestamp_positioned result is listed among the
// loose ones, yet counts as firm once placed_by is filled in: with placed_by None it is not firm,
// with any other value it is.
bool is_firm(nb::handle self, nb::handle r) {
    const State& st = state();
    nb::object status = attr(r, st.status);
    if (pykit::contains(pykit::module_global(self, "FIRM_STATUSES"), status)) return true;
    return pykit::holds(status, st.timestamp_positioned, Py_EQ) && !attr(r, st.placed_by).is_none();
}

namespace {

// ---- module frame ----------------------------------------------------------------------

nb::object frozenset_of(std::initializer_list<const char*> texts) {
    // PyFrozenSet_New accepts any iterable, so the texts are gathered in a list first; a repeated
    // text would collapse into one member.
    nb::list items;
    for (const char* t : texts) items.append(nb::str(t));
    return checked(PyFrozenSet_New(items.ptr()));
}

void make_state() {
    State& st = pykit::make_state<State>();
    st.fraction = nb::module_::import_("fractions").attr("Fraction");
    st.pure_posix_path = nb::module_::import_("pathlib").attr("PurePosixPath");
    st.zero = nb::int_(0);
    st.one = nb::int_(1);
    st.empty_tuple = nb::tuple();
    // Interned names let attribute and dict lookups match by pointer in the usual case.
    // PyUnicode_InternFromString returns a new reference, which steal takes over without adding
    // another.
    auto intern = [](const char* text) {
        PyObject* s = PyUnicode_InternFromString(text);
        if (!s) throw nb::python_error();
        return nb::steal<nb::str>(s);
    };
    st.clip_id = intern("clip_id");
    st.device_id = intern("device_id");
    st.clip_name = intern("clip_name");
    st.status = intern("status");
    st.placed_by = intern(pykit::fields::placed_by);
    st.offset_frames = intern(pykit::fields::offset_frames);
    st.offset_seconds = intern(pykit::fields::offset_seconds);
    st.manual_override_frames = intern(pykit::fields::manual_override_frames);
    st.auto_offset_frames = intern(pykit::fields::auto_offset_frames);
    st.clockmark_offset_frames = intern(pykit::fields::clockmark_offset_frames);
    st.post_sync_shift_frames = intern(pykit::fields::post_sync_shift_frames);
    st.auto_placement_snapshot = intern(pykit::fields::auto_placement_snapshot);
    st.drift = intern("drift");
    st.row = intern("row");
    st.document_fps = intern("document_fps");
    st.numerator = intern("numerator");
    st.denominator = intern("denominator");
    st.version = intern("version");
    st.context = intern("context");
    st.reference_rows = intern("reference_rows");
    st.audio_devices = intern("audio_devices");
    st.solver_origin_ids = intern("solver_origin_ids");
    st.update = intern("update");
    st.deep = intern("deep");
    st.global_axis = intern("global_axis");
    st.auto_accepted = intern(pykit::words::auto_accepted);
    st.timestamp_positioned = intern(pykit::words::timestamp_positioned);
    st.parked = intern(pykit::words::parked);
    st.camera = intern("camera");
    st.audio = intern("audio");
    st.identity_unresolved = intern("identity_unresolved");
    st.relative_placement_changed = intern("relative_placement_changed");
    st.lane_mark = intern("__L");
    st.slash = intern("/");
}

// Publishes the status sets and rate constants as module attributes. is_firm looks up
// FIRM_STATUSES there on its way, and a status found in neither set is simply not firm.
void add_constants(nb::module_& m) {
    m.attr("FIRM_STATUSES") =
        frozenset_of({pykit::words::auto_accepted, pykit::words::pending_review,
                      pykit::words::manual_override, pykit::words::clockmark_positioned});
    m.attr("LOOSE_STATUSES") =
        frozenset_of({pykit::words::clock_positioned, pykit::words::timestamp_positioned,
                      pykit::words::unhooked, pykit::words::parked, pykit::words::out_of_set, "failed"});
    // The tuple must keep the order of keenalign::known_fps(), because rate_object uses an
    // inferred rate's index to pick from KNOWN_FPS.
    nb::list known;
    for (const mpq_class& rate : keenalign::known_fps()) known.append(pykit::to_fraction(rate));
    m.attr("KNOWN_FPS") = nb::tuple(known);
    m.attr("_FRAME_EPSILON") = pykit::to_fraction(keenalign::frame_epsilon());
    m.attr("_RATE_EPSILON") = pykit::to_fraction(keenalign::rate_epsilon());
}

// These modules are imported while this one loads, so they must not need it in turn at that
// moment. The names become module attributes, and the rate and frame helpers reach the timing
// functions through them.
void bind_imports(nb::module_& m) {
    pykit::bind_names(m, "vontra_ko.config", {"CorvaneResult", "PLACED_STATUSES", "ProjectConfig"});
    pykit::bind_names(m, "vontra_ko.pipeline.event", {"emit"});
    pykit::bind_names(m, "vontra_ko.project.sources", {"PROXIES_SOURCE_ID", "UnknownSource", "source_dir"});
    pykit::bind_names(m, "vontra_ko.xml.timing", {"exact_frame_rate", "frame_from_seconds", "rescale_frame"});
    m.attr("logger") = pykit::get_logger(m);
}

void add_records(nb::module_& m) {
    // dict is a static type that lives as long as the interpreter, so the constructor lambda can
    // capture a borrowed handle to it.
    nb::handle dict_type(reinterpret_cast<PyObject*>(&PyDict_Type));
    pykit::ClassBuilder(m, "SmartKeys",
                        "The smart identity key of every clip of one result list, by clip id.\n\n"
                        "It comes with the set of device ids that count as audio devices.")
        .method(
            "__init__",
            [dict_type](nb::handle self, nb::handle audio_devices) {
                // Calls dict's own initialiser without contents, so a new SmartKeys starts empty
                // and its keys are filled in later. The device set is stored as given, not copied,
                // so later changes to that set show here as well.
                dict_type.attr("__init__")(self);
                set_attr(self, state().audio_devices, audio_devices);
            },
            "audio_devices"_a.none(), nb::sig("def __init__(self, audio_devices: set[str]) -> None"))
        .instance_attr("audio_devices", "set[str]")
        .make_class(nb::make_tuple(dict_type));

    pykit::Record(m, "SmartMerge",
                  "What a merge hands back.\n\n"
                  "The results to store, the number of placed clips taken from the new run, the number of "
                  "previous\n"
                  "results carried over, and the whole frames by which the placed results were moved last.")
        .field("results", "list[vontra_ko.config.CorvaneResult]")
        .field("new_clips", "int")
        .field("kept", "int")
        .field("shift_frames", "int")
        .make();
}

}  // namespace

}  // namespace keenalign_py

NB_MODULE(keenalign, m) {
    m.doc() =
        "Re-sync merge: carries the per-clip results of the previous synchronisation into a new\n"
        "run (or forward without a run), recognising each clip by a smart identity key, keeping\n"
        "firm placements and keeping frame fields true on the project's current frame rate.";
    // Has to come first: functions added below read their attribute names and cached types through
    // state().
    keenalign_py::make_state();
    keenalign_py::add_constants(m);
    keenalign_py::bind_imports(m);
    keenalign_py::add_records(m);
    keenalign_py::add_key_functions(m);
    keenalign_py::add_rate_functions(m);
    keenalign_py::add_kept_functions(m);
    keenalign_py::add_merge_functions(m);
}
