/*
 * Turns Python records into plain numbers and texts for the lane and seam passes, and builds
 * changed records from the results. make_state has to run before the rest, since the attribute
 * reads, status words and separators come from the one State it fills. Functions of the Python
 * module are looked up by name through pykit::module_global at the moment of use. Failed Python
 * calls surface as C++ exceptions, so a caller that has written registry rows needs
 * RegistryJournal to get back to where it started.
 */
#include "common.h"

#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/sorting.h"
#include "pykit/words.h"

namespace spanfork {

// Each stored pointer is a released reference that the state keeps, so the getters can pass these
// objects around without counting them.
void make_state() {
    State& x = pykit::make_state<State>();
    const std::pair<PyObject * State::*, const char*> words[] = {
        {&State::device_id, "device_id"},
        {&State::clip_id, "clip_id"},
        {&State::clip_name, "clip_name"},
        {&State::status, "status"},
        {&State::offset_seconds, pykit::fields::offset_seconds},
        {&State::offset_frames, pykit::fields::offset_frames},
        {&State::duration_seconds, pykit::fields::duration_seconds},
        {&State::creation_time, "creation_time"},
        {&State::standard_score, pykit::fields::standard_score},
        {&State::gate_status, pykit::fields::gate_status},
        {&State::gate_reason, pykit::fields::gate_reason},
        {&State::recovered_via, pykit::fields::recovered_via},
        {&State::name, "name"},
        {&State::recorder_model, "recorder_model"},
        {&State::sample_rate, "sample_rate"},
        {&State::channels, "channels"},
        {&State::normalized, "normalized"},
        {&State::source_fingerprint, "source_fingerprint"},
        {&State::clip_count, "clip_count"},
        {&State::order, "order"},
        {&State::clip_filenames, "clip_filenames"},
        {&State::id, "id"},
        {&State::audio_sources, "audio_sources"},
        {&State::cameras, "cameras"},
        {&State::stills_sources, "stills_sources"},
        {&State::sync_data, "sync_data"},
        {&State::corvane_master, "corvane_master"},
        {&State::offsets, "offsets"},
        {&State::sources, "sources"},
        {&State::model_copy, "model_copy"},
        {&State::update, "update"},
        {&State::casefold, "casefold"},
        {&State::search, "search"},
        {&State::sub, "sub"},
        {&State::isdigit, "isdigit"},
        {&State::auto_accepted, pykit::words::auto_accepted},
        {&State::pending_review, pykit::words::pending_review},
        {&State::manual_override, pykit::words::manual_override},
        {&State::timestamp_positioned, pykit::words::timestamp_positioned},
        {&State::parked, pykit::words::parked},
        {&State::failed, "failed"},
        {&State::bwf_seam, "bwf_seam"},
        {&State::empty, ""},
        {&State::slash, "/"},
        {&State::sep, "__"},
        {&State::lane_word, "__lane"},
        {&State::lane_l, "__L"},
        {&State::underscore, "_"},
    };
    // Has to come before the tuple below, which reads four of the words set here.
    for (const auto& [member, word] : words)
        x.*member = pykit::checked(PyUnicode_InternFromString(word)).release().ptr();
    // Built with an explicit length, because a C string that starts with NUL would read as empty.
    x.nul = pykit::checked(PyUnicode_FromStringAndSize("\0", 1)).release().ptr();
    x.usable_status = nb::make_tuple(nb::handle(x.auto_accepted), nb::handle(x.pending_review),
                                     nb::handle(x.manual_override), nb::handle(x.timestamp_positioned))
                          .release()
                          .ptr();
    x.by_order = pykit::import_attr("operator", "attrgetter")("order").release().ptr();
}

const State& state() {
    return pykit::state<State>();
}

std::optional<double> number_or_none(nb::handle v) {
    if (v.is_none()) return std::nullopt;
    return pykit::as_double(v);
}

// The duration matters only for a None start, where the failing addition supplies Python's own
// message; otherwise it is ignored.
double required_start(nb::handle start, nb::handle duration) {
    if (start.is_none()) pykit::add(start, duration);  // raises the interpreter's TypeError
    return pykit::as_double(start);
}

std::vector<std::size_t> python_order(std::span<const double> keys, bool reverse) {
    return pykit::sorted_order(keys, reverse);
}

namespace {

// The comma joins the formatting and the throw into one statement, so both depend on the type
// check. Subclasses of str pass.
void require_text(nb::handle v, const char* what) {
    if (!PyUnicode_Check(v.ptr()))
        PyErr_Format(PyExc_TypeError, "%s must be str, not %.200s", what, Py_TYPE(v.ptr())->tp_name),
            throw nb::python_error();
}

nb::object substring(nb::handle text, Py_ssize_t begin, Py_ssize_t end) {
    return pykit::checked(PyUnicode_Substring(text.ptr(), begin, end));
}

}  // namespace

// Works on code points, searching from the right for both marks. "a/b.tar.gz" gives "b.tar", while
// ".wav" and "x." stay whole because their dot is first or last.
nb::object file_stem(nb::handle name) {
    require_text(name, "a file name");
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    const Py_ssize_t slash = PyUnicode_FindChar(name.ptr(), '/', 0, n, -1);
    // With no slash the search gives -1, so the name begins at 0 and can be returned as the same
    // object below.
    const Py_ssize_t begin = slash + 1;
    const Py_ssize_t dot = PyUnicode_FindChar(name.ptr(), '.', begin, n, -1);
    if (dot > begin && dot < n - 1) return substring(name, begin, dot);
    if (begin == 0) return nb::borrow(name);
    return substring(name, begin, n);
}

// The Zoom test goes first because its track words may hold an underscore:
// "ZOOM0001_Tr1_2-0001.WAV" gives "Tr1_2", where the plain rule would give "2-0001". For other
// names, "boom_a.wav" gives "a".
nb::object role_token(nb::handle name) {
    nb::object stem = file_stem(name);
    PyObject* s = stem.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const int track = core::zoom_track(static_cast<std::size_t>(n), [&](std::size_t i) {
        return PyUnicode_READ(kind, data, static_cast<Py_ssize_t>(i));
    });
    if (track >= 0) return nb::str(core::kZoomTracks[track]);
    const Py_ssize_t us = PyUnicode_FindChar(s, '_', 0, n, -1);
    // A stem that ends in an underscore has an empty token, which counts as none.
    if (us < 0 || us == n - 1) return nb::none();
    return substring(stem, us + 1, n);
}

nb::object channel_role(nb::handle source) {
    nb::object first;
    // Tells "no file seen yet" from "the first file has no token", as both would otherwise look
    // like an absent role.
    bool any = false;
    for (nb::handle name : attr(source, state().clip_filenames)) {
        nb::object token = role_token(name);
        if (!any) {
            first = token, any = true;
            continue;
        }
        // None matches only None; the Python comparison runs just for two real tokens.
        const bool same = first.is_none() || token.is_none() ? first.is_none() == token.is_none()
                                                             : pykit::equal(first, token);
        if (!same) return nb::none();
    }
    return any ? first : nb::none();
}

// With "cam" and "cam_2" taken the result is "cam_3". A free base comes back as the same object,
// while a taken one is first formatted to text.
nb::object unique_device_id(nb::handle base, nb::handle taken) {
    if (!pykit::contains(taken, base)) return nb::borrow(base);
    nb::object text = pykit::checked(PyObject_Format(base.ptr(), nullptr));
    for (long long n = 2;; ++n) {
        nb::object candidate = pykit::checked(PyUnicode_FromFormat("%U_%lld", text.ptr(), n));
        if (!pykit::contains(taken, candidate)) return candidate;
    }
}

nb::object id_prefix(nb::handle device_id) {
    require_text(device_id, "a device id");
    const Py_ssize_t n = PyUnicode_GET_LENGTH(device_id.ptr());
    // Finds the first separator, so "rec__a__b" gives "rec"; -1 means there is none and -2 means a
    // Python error is set.
    const Py_ssize_t at = PyUnicode_Find(device_id.ptr(), state().sep, 0, n, 1);
    if (at == -2) throw nb::python_error();
    if (at < 0) return nb::borrow(device_id);
    return substring(device_id, 0, at);
}

// The fields hold borrowed handles, so the caller must keep each value alive until the call
// returns.
nb::object copy_with(nb::handle record, std::initializer_list<Field> fields) {
    nb::dict update;
    for (const auto& [name, value] : fields) update[name] = value;
    nb::dict kwargs;
    kwargs[state().update] = update;
    nb::object method = attr(record, state().model_copy);
    return pykit::checked(PyObject_Call(method.ptr(), nb::tuple().ptr(), kwargs.ptr()));
}

nb::object moved_result(nb::handle result, nb::handle new_id) {
    const State& st = state();
    // For new id "b" and clip name "x.wav" this is "b/x.wav". The local keeps the text alive while
    // copy_with borrows it.
    nb::object clip_id = concat(concat(new_id, st.slash), attr(result, st.clip_name));
    return copy_with(result, {{st.device_id, new_id}, {st.clip_id, clip_id}});
}

nb::object new_audio_source(nb::handle self, nb::handle new_id, nb::handle name, nb::handle from,
                            nb::handle order, nb::handle files) {
    const State& st = state();
    nb::dict kwargs;
    kwargs[st.device_id] = new_id;
    kwargs[st.name] = name;
    for (PyObject* field :
         {st.recorder_model, st.sample_rate, st.channels, st.normalized, st.source_fingerprint})
        kwargs[field] = attr(from, field);
    kwargs[st.clip_count] = nb::int_(PyObject_Length(files.ptr()));
    // A failed length call returns -1 with an error set; this stops that count from reaching the
    // constructor.
    if (PyErr_Occurred()) throw nb::python_error();
    kwargs[st.order] = order;
    kwargs[st.clip_filenames] = files;
    nb::object cls = pykit::module_global(self, "AudioSource");
    return pykit::checked(PyObject_Call(cls.ptr(), nb::tuple().ptr(), kwargs.ptr()));
}

// Both handles are borrowed, so module and config must outlive the journal. Nothing is undone on
// destruction: a caller that wants the rows back must call undo.
RegistryJournal::RegistryJournal(nb::handle self, nb::handle config) : self_(self), config_(config) {}

nb::object RegistryJournal::find(nb::handle device_id) {
    return pykit::module_global(self_, "find_source")(config_, device_id);
}

// Recorded only after the write succeeded, so a call that throws leaves no entry. The null object
// marks an added row.
void RegistryJournal::upsert(nb::handle row) {
    pykit::module_global(self_, "upsert_source")(config_, row);
    done_.emplace_back(attr(row, state().id), nb::object());
}

void RegistryJournal::remove(nb::handle device_id, nb::handle row) {
    pykit::module_global(self_, "remove_source")(config_, device_id);
    done_.emplace_back(nb::borrow(device_id), nb::borrow(row));
}

// A null second value means remove the added row, None means there was no row to restore, and
// anything else is written back.
void RegistryJournal::undo() noexcept {
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
        // Caught inside the loop so that one failing entry doesn't keep the earlier writes from
        // being taken back.
        try {
            if (!it->second.is_valid())
                pykit::module_global(self_, "remove_source")(config_, it->first);
            else if (!it->second.is_none())
                pykit::module_global(self_, "upsert_source")(config_, it->second);
        } catch (...) {
        }
    }
    // Makes a second undo a no-op.
    done_.clear();
}

// With parent "a", the ids "a" and "b" add a row for "b" and keep "a"; the ids "b" and "c" add
// both and then drop "a".
void mirror_rows(RegistryJournal& registry, nb::handle parent_id, nb::handle new_ids) {
    const State& st = state();
    nb::object row = registry.find(parent_id);
    if (row.is_none()) return;
    // The ids are walked twice and then searched, so they are held as a list.
    nb::list ids = pykit::as_list(new_ids);
    // A separate pass ahead of the writes, so an id of a wrong type raises while the registry is
    // still untouched.
    for (nb::handle i : ids)
        if (!i.is_none() && !PyUnicode_Check(i.ptr()))
            PyErr_Format(PyExc_TypeError, "new_ids must hold device ids (str), not %.200s",
                         Py_TYPE(i.ptr())->tp_name),
                throw nb::python_error();
    for (nb::handle i : ids) {
        if (pykit::equal(i, parent_id)) continue;
        registry.upsert(copy_with(row, {{st.id, i}, {st.name, i}}));
    }
    if (!pykit::contains(ids, parent_id)) registry.remove(parent_id, row);
}

nb::object folders_of(nb::handle self, nb::handle config) {
    return pykit::module_global(self, "folders_of")(config);
}

nb::dict own_folders(nb::handle sources) {
    const State& st = state();
    nb::dict folders;
    for (nb::handle s : sources) {
        nb::object did = attr(s, st.device_id);
        // A file path can't contain NUL, so these values never equal a real folder, and different
        // ids get different values.
        folders[did] = pykit::add(st.nul, did);
    }
    return folders;
}

}  // namespace spanfork
