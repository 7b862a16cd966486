// vontra_ko.modules.corvane.takebounds: which recorder WAV files hold one content, which are
// consecutive pieces of one recording and channel, and how they join, decided from their
// broadcast-wave, iXML and format facts alone.
//
// This file holds the records, the canonical JSON text and identities, the wall-clock
// reading and the Python face of the module; prepare.cpp prepares single files and
// resolve.cpp pairs them and writes the document. Everything works on the service layer's
// Python objects: ids stay Python str, clocks stay Python ints of any size, and every
// "equals" is Python's ==.
#include <nanobind/nanobind.h>

#include <string>

#include "binding.h"
#include "pykit/capi.h"
#include "pykit/digest.h"
#include "pykit/json.h"
#include "pykit/module.h"
#include "pykit/pyops.h"
#include "pykit/records.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace takebounds_py {

// Valid once the module's init has run make_state; the helpers here and in prepare.cpp reach the
// shared objects through it.
State& state() {
    return pykit::state<State>();
}

nb::object word(std::string_view text) {
    const auto& words = state().words;
    if (auto it = words.find(text); it != words.end()) return it->second;
    // Equal in value to an interned text but possibly another object, so results of word() are to
    // be compared with ==, not by identity.
    return nb::str(text.data(), text.size());
}

bool is_integer(nb::handle v) {
    return pykit::is_int_not_bool(v);
}

// The type test comes first, so None or a text answers false and never reaches the ordering
// comparison. The comparison is between Python ints, which keeps it right for counts beyond 64
// bits.
bool is_count(nb::handle v) {
    return is_integer(v) && !pykit::compare(v, state().zero, Py_LT);
}

namespace {

// Looks the marker up on the type, not on the object, and turns classes away: a dataclass itself
// carries the marker too, but has no field values to convert.
bool is_dataclass_instance(nb::handle v) {
    return !PyType_Check(v.ptr()) && PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(v.ptr())),
                                                             "__dataclass_fields__");
}

}  // namespace

namespace {

// Py_EnterRecursiveCall for the length of one level: a tree nested past the interpreter's
// recursion limit raises RecursionError instead of exhausting the C stack.
struct RecursionGuard {
    // When the limit is reached the constructor throws, so the destructor does not run and the
    // failed entry is not left a second time. Copying is deleted because a copy would leave the
    // same level twice.
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" while converting a record into a value tree")) throw nb::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace

// Converts depth first, one guard per level. The container checks come before the dataclass check,
// so a record type derived from dict, list or tuple is converted as that container and its
// dataclass fields are not looked at.
nb::object value_tree(nb::handle v) {
    RecursionGuard guard;
    if (PyDict_Check(v.ptr())) {
        nb::dict out;
        // PyDict_Next lends its references and needs the walked dict to keep its size; the results
        // go into a new dict.
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(v.ptr(), &pos, &key, &value)) out[key] = value_tree(value);
        return out;
    }
    // Named tuples pass this check as well and lose their field names, becoming plain lists.
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        nb::list out;
        for (nb::handle item : nb::borrow<nb::object>(v)) out.append(value_tree(item));
        return out;
    }
    if (is_dataclass_instance(v)) {
        nb::dict out;
        // dataclasses.fields gives the fields in declaration order, and the new dict keeps that
        // order.
        for (nb::handle f : state().dataclass_fields(v)) {
            nb::object name = f.attr("name");
            out[name] = value_tree(nb::getattr(v, name));
        }
        return out;
    }
    // The leaf is shared with the source, not copied, so a mutable object of another type would
    // stay common to both trees.
    return nb::borrow(v);
}

nb::object tree_or_none(nb::handle v) {
    return v.is_none() ? nb::none() : value_tree(v);
}

// Goes through a set and then a list sort, so the items must be hashable and comparable with each
// other; otherwise Python's TypeError comes through. Example: b, a, b gives a, b.
nb::list sorted_distinct(nb::handle items) {
    nb::list out = pykit::as_list(pykit::checked(PySet_New(items.ptr())));
    if (PyList_Sort(out.ptr()) < 0) throw nb::python_error();
    return out;
}

nb::dict copy_mapping(nb::handle m) {
    // PyDict_Copy returns a plain dict for a dict subclass too, so check_tracks can use the dict C
    // calls on the result.
    if (PyDict_Check(m.ptr())) return nb::borrow<nb::dict>(pykit::checked(PyDict_Copy(m.ptr())));
    // The gate is needed because dict() would also accept an iterable of pairs, which is not a
    // mapping.
    if (!pykit::is_mapping(m))
        pykit::checked(PyErr_Format(PyExc_TypeError, "expected a mapping, not %.200s", Py_TYPE(m.ptr())->tp_name));
    return nb::borrow<nb::dict>(pykit::checked(PyObject_CallOneArg((PyObject*)&PyDict_Type, m.ptr())));
}

namespace {

// The canonical JSON form: keys sorted, ',' and ':' as the only separators, non-ASCII
// characters as themselves.
constexpr pykit::JsonOptions kCanonical{
    .sort_keys = true, .item_separator = ",", .key_separator = ":", .ensure_ascii = false, .allow_nan = true};

}  // namespace

// Sorting the keys makes the text independent of insertion order: b:1, a:2 and a:2, b:1 give the
// same characters. The track sorting, the channel and capture texts and the identities rely on
// that, so a change of options changes all of them.
nb::str canonical_text(nb::handle value) {
    return pykit::json_dumps(value, kCanonical);
}

nb::object identity(nb::handle kind, nb::handle values) {
    // Adding with Python's + makes a kind that is not a str raise TypeError before anything is
    // hashed.
    nb::object head = pykit::checked(PyNumber_Add(kind.ptr(), nb::str(":").ptr()));
    // The hash covers the values alone. The same values under two kinds share their 64 hex digits
    // and differ only in the prefix.
    const std::string bytes = pykit::json_dumps_utf8(values, kCanonical);
    const std::string hex = pykit::sha256_hex(std::string_view(bytes));
    return pykit::checked(PyNumber_Add(head.ptr(), nb::str(hex.data(), hex.size()).ptr()));
}

// Joins the two texts with a space and lets strptime do the checking. 2024-03-01 with 12:30:05
// gives 738946 × 86400 + 45005 = 63844979405. That is the scale of takebounds::scene_seconds,
// which is why try_profile can compare the two directly.
nb::object wall_second(nb::handle day, nb::handle time) {
    if (day.is_none() || time.is_none()) return nb::none();
    nb::object parsed;
    try {
        nb::object joined = pykit::checked(PyNumber_Add(day.ptr(), nb::str(" ").ptr()));
        joined = pykit::checked(PyNumber_Add(joined.ptr(), time.ptr()));
        parsed = state().strptime(joined, "%Y-%m-%d %H:%M:%S");
    } catch (nb::python_error& e) {
        // A part that is not text raises TypeError and an unreadable or impossible date raises
        // ValueError; both count as no reading. Any other exception, such as KeyboardInterrupt,
        // goes on to the caller.
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return nb::none();
        throw;
    }
    const long long days = nb::cast<long long>(parsed.attr("toordinal")());
    const long long seconds = nb::cast<long long>(parsed.attr("hour")) * 3600 +
                              nb::cast<long long>(parsed.attr("minute")) * 60 +
                              nb::cast<long long>(parsed.attr("second"));
    return nb::int_(days * 86400 + seconds);
}

// A missing key yields the empty text, so prepare can treat absent, empty and blank fields alike
// by truth value. A key that is present but holds something without a strip method raises.
nb::object trimmed_field(nb::handle fields, nb::handle key) {
    return pykit::mapping_get(fields, key, state().empty).attr("strip")();
}

}  // namespace takebounds_py

namespace {

using namespace takebounds_py;

// Needs the State to exist already, since the finished node class is stored in it.
void add_records(nb::module_& m) {
    pykit::Record file(m, "RecordingFile",
                       "One recorder file location.\n\n"
                       "The observed identity of its audio content, its parsed WAV facts and where it was found.");
    file.field("content_id", "str")
        .field("facts", "vontra_ko.modules.ingest.wav_metadata.WavFacts")
        .field("locator", "str");
    // Frozen: the fields of a file record cannot be assigned after construction.
    file.make({.frozen = true});

    // A factory rather than a shared default: each node gets its own dict. It reads
    // state().unproven when a node is created, not when the class is defined. Preparation
    // recognises an unproven node by this kind.
    nb::object unproven = nb::cpp_function(
        [] {
            nb::dict membership;
            membership["kind"] = state().unproven;
            membership["values"] = nb::dict();
            return membership;
        },
        nb::name("_unproven_membership"));
    pykit::Record node(m, "_Node",
                       "The working record of one content.\n\n"
                       "Its facts, locations and observations, and what preparation proves of it (issues, "
                       "blocking\n"
                       "codes, membership, capture, channel, clock, wall and scene seconds, format).");
    // The list type itself serves as the factory, so two nodes never share the issues or blocked
    // list that preparation appends to.
    nb::object list_type = nb::borrow(reinterpret_cast<PyObject*>(&PyList_Type));
    node.field("content_id", "str")
        .field("facts", "vontra_ko.modules.ingest.wav_metadata.WavFacts")
        .field("locators", "list[str]")
        .field("observations", "list[dict[str, object]]")
        .field("issues", "list[str]", {.default_factory = list_type})
        .field("blocked", "list[str]", {.default_factory = list_type})
        .field("membership", "dict[str, object]", {.default_factory = unproven})
        .field("capture", "str | None", {.default_value = nb::none()})
        .field("channel", "str | None", {.default_value = nb::none()})
        .field("clock", "int | None", {.default_value = nb::none()})
        .field("wall", "int | None", {.default_value = nb::none()})
        .field("scene", "int | None", {.default_value = nb::none()})
        .field("format", "dict[str, object] | None", {.default_value = nb::none()});
    // Made without the frozen option, because prepare assigns clock, wall, capture, channel,
    // format and more on the finished object.
    state().node = node.make();
}

}  // namespace

NB_MODULE(takebounds, m) {
    m.doc() =
        "Recording spans.\n\n"
        "Which recorder WAV files hold one content, which are consecutive pieces of one recording and\n"
        "channel, and how they join, decided from broadcast-wave and iXML facts alone.";
    // Has to come first: everything below, add_records included, reads or fills this State.
    State& st = pykit::make_state<State>();
    st.dataclass_fields = pykit::import_attr("dataclasses", "fields");
    st.strptime = pykit::import_attr("datetime", "datetime").attr("strptime");
    st.fraction = pykit::import_attr("fractions", "Fraction");
    st.json_loads = pykit::import_attr("json", "loads");
    // Kept as Python ints because they meet clocks and counts of unbounded size in Python
    // arithmetic and comparisons.
    st.zero = nb::int_(0);
    st.seconds_per_day = nb::int_(86400);
    // Interned texts let dict lookups with these keys succeed on identity before comparing
    // characters.
    auto text = [](const char* s) { return nb::borrow<nb::str>(pykit::interned(s)); };
    st.ok = text("ok");
    st.malformed = text("malformed");
    st.sample = text("sample");
    st.samples = text("samples");
    st.empty = text("");
    st.kind = text("kind");
    st.values = text("values");
    st.source = text("source");
    st.unproven = text("unproven");
    st.ixml_kind = text("ixml_family_tracks");
    st.profile_kind = text("h4essential_1_10_profile");
    st.family_uid = text("FAMILY_UID");
    st.file_uid = text("FILE_UID");
    st.track_list = text("TRACK_LIST");
    st.channel_index = text("CHANNEL_INDEX");
    st.interleave_index = text("INTERLEAVE_INDEX");
    st.sample_rate = text("sample_rate");
    // The map's keys are string_views, which do not own their characters. That holds here because
    // each points into a string literal, which lives as long as the program; a word built at run
    // time would need storage of its own.
    for (const char* w :
         {"files", "status", "reasons", "evidence", "first", "second", "delta_samples", "rejected", "candidate",
          "ambiguous", "accepted", "membership_and_sample_interval", "channel_identity_unproven",
          "different_capture", "different_channel", "format_change", "sample_position_unproven",
          "clock_discontinuity", "vendor_scene_link_missing", "competing_successors", "competing_predecessors",
          "clock_epoch_barrier", "intervening_segment", "clock_epoch_discontinuity", "content_id",
          "locators", "start_sample", "end_sample", "epoch_id", "clock_start_sample", "position_precision",
          "frames_available", "frames_declared", "format", "membership", "issues", "origination",
          "observations", "unknown", "from", "to", "contiguous", "gap", "overlap"})
        st.words.emplace(w, text(w));
    // Runs after the texts are in place, so that a node created from here on finds its default
    // membership kind.
    add_records(m);

    m.def(
        "_json", [](nb::handle value) { return canonical_text(value); }, "value"_a.none(),
        nb::sig("def _json(value: object) -> str"),
        "The canonical JSON text of a value.\n\n"
        "Keys sorted, ',' and ':' as the only separators, non-ASCII characters as themselves.");
    // Both arguments pass through None as a value; a None kind then fails in identity at the
    // addition.
    m.def(
        "_id", [](nb::handle kind, nb::handle values) { return identity(kind, values); }, "kind"_a.none(),
        "values"_a.none(), nb::sig("def _id(kind: str, values: object) -> str"),
        "The identity of a value under a kind.\n\n"
        "The kind, ':' and the SHA-256 hex digest of the UTF-8 canonical JSON text of the value.");
    // None has to be admitted for both arguments, since an absent date or time is an ordinary
    // input that wall_second answers with None.
    m.def(
        "_wall", [](nb::handle day, nb::handle time) { return wall_second(day, time); }, "day"_a.none(),
        "time"_a.none(), nb::sig("def _wall(day: str | None, time: str | None) -> int | None"),
        "The wall-clock second (day number × 86400 + seconds of the day) of a 'YYYY-MM-DD' date text and "
        "an 'HH:MM:SS' time text, or None when either is absent or unreadable.");
    m.def(
        "_prepare", [](nb::handle n) { prepare(n); }, "n"_a.none(), nb::sig("def _prepare(n: _Node) -> None"),
        "Prepares one node in place.\n\n"
        "trust, format, clock, wall second, capture, channel and membership, with its issue and blocking\n"
        "codes.");
    // The snapshot shows the node as it stands, so _prepare has to run before it for the issues,
    // format and membership to be filled in.
    m.def(
        "_evidence", [](nb::handle n) { return evidence(n); }, "n"_a.none(),
        nb::sig("def _evidence(n: _Node) -> dict[str, object]"),
        "The evidence snapshot of a prepared node that every pair decision carries.");
    m.def(
        "_time_key", [](nb::handle n) { return time_key(n); }, "n"_a.none(),
        nb::sig("def _time_key(n: _Node) -> tuple[bool, fractions.Fraction, str]"),
        "The order of a node in recording time: (no clock, start in seconds as an exact fraction, "
        "content id).");
    // Builds both snapshots anew for this single call. pair_decision takes them as arguments, so a
    // caller testing many pairs can build each file's snapshot once and pass it again.
    m.def(
        "_pair",
        [](nb::handle a, nb::handle b) { return pair_decision(a, b, evidence(a), evidence(b)); }, "a"_a.none(),
        "b"_a.none(), nb::sig("def _pair(a: _Node, b: _Node) -> dict[str, object]"),
        "The decision whether the later of two prepared files can continue the earlier one.\n\n"
        "status, reasons against it, evidence, and where the test got that far the time order and the\n"
        "samples between them.");
    m.def(
        "_validate_clock_epochs", [](nb::handle nodes, nb::handle decisions) { validate_clock_epochs(nodes, decisions); },
        "nodes"_a.none(), "decisions"_a.none(),
        nb::sig("def _validate_clock_epochs(nodes: collections.abc.Mapping[str, _Node], "
                "decisions: list[dict[str, object]]) -> None"),
        "Joins the accepted decisions into groups in time order and rejects, in place, each one whose group "
        "would hold files with no common clock origin.");
    m.def(
        "resolve_takebounds", [](nb::handle files) { return resolve(files); }, "files"_a.none(),
        nb::sig("def resolve_takebounds(files: collections.abc.Iterable[RecordingFile]) -> dict[str, object]"),
        "Resolves recorder files into the takebounds document.\n\n"
        "Recordings with their channels, clock epochs, segments, relations, gaps and overlaps, every pair\n"
        "decision and the ambiguities.");
}
