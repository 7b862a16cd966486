// vontra_ko.modules.engine.reelmap: the exact video timing of a project, which frames of which
// physical clip play at which output frame, and the canonical digests that identify it.
//
// This file holds the shared value guards, the canonical JSON text and its SHA-256 digest, the
// record-to-map conversion, the configuration revision and the declared timing records (clip
// facts, neutral placements and the timing context), each validated and normalised once in
// __post_init__; view.cpp holds the view, its builder and span_wire.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <climits>
#include <numeric>
#include <string>

#include "pykit/bigint.h"
#include "pykit/capi.h"
#include "pykit/digest.h"
#include "pykit/errors.h"
#include "pykit/json.h"
#include "pykit/module.h"
#include "pykit/records.h"
#include "pykit/types.h"
#include "binding.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace reelmap_py {

namespace {
constexpr const char* kRationalRequired = "Video timing requires exact rational facts";
constexpr const char* kIntegerRequired = "Video frames must be integers";
constexpr const char* kTextRequired = "Video identity and provenance must be explicit";
}  // namespace

State& state() {
    return pykit::state<State>();
}

void refuse(const char* message) {
    pykit::raise(PyExc_ValueError, message);
}

nb::object field(nb::handle obj, const char* name) {
    // The lookup compares text and makes no Python string. A name missing from the table is still
    // read, through the plain attribute access below, so the table affects speed and not results.
    const auto& names = state().names;
    if (auto it = names.find(name); it != names.end()) return pykit::get_attr(obj, it->second);
    return obj.attr(name);
}

bool is_instance(nb::handle value, nb::handle type) {
    const int r = PyObject_IsInstance(value.ptr(), type.ptr());
    // The check can run Python code through __instancecheck__, so -1 means an exception is pending
    // and must be passed on, not read as a no.
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// ---- guards -----------------------------------------------------------------------------------

// An int or a Fraction (a subclass of either included, a bool never) as a plain Fraction in
// lowest terms.
nb::object exact_rational(nb::handle value) {
    // bool is a subclass of int, so this test has to come before PyLong_Check, which would
    // otherwise accept True as the rate 1.
    if (pykit::is_bool(value)) refuse(kRationalRequired);
    if (PyLong_Check(value.ptr())) return pykit::to_fraction(mpq_class(pykit::to_mpz(value)));
    if (is_instance(value, state().fraction)) return pykit::to_fraction(pykit::to_mpq(value));
    // refuse is declared noreturn, which is why no return follows it here.
    refuse(kRationalRequired);
}

nb::handle integer(nb::handle value) {
    if (!pykit::is_int_not_bool(value)) refuse(kIntegerRequired);
    // The handle passes through without a new reference, so the caller must keep the object alive
    // while using the result.
    return value;
}

void text(nb::handle value) {
    if (!PyUnicode_Check(value.ptr()) || PyUnicode_GET_LENGTH(value.ptr()) == 0) refuse(kTextRequired);
}

// pathlib.Path(value): the parsed path; a value of any other kind raises the path type's own
// TypeError.
nb::object parsed_path(nb::handle value) {
    return state().path(value);
}

bool differ(nb::handle a, nb::handle b) {
    const State& st = state();
    // This is an exact type test, since a subclass may define its own equality. Fractions in
    // lowest terms with positive denominators are equal just when both terms match: 1/2 and 1/3
    // agree on the numerator and are told apart by the denominator.
    if (Py_TYPE(a.ptr()) == st.fraction_type && Py_TYPE(b.ptr()) == st.fraction_type)
        return !pykit::compare(pykit::get_attr(a, st.numerator_slot), pykit::get_attr(b, st.numerator_slot), Py_EQ) ||
               !pykit::compare(pykit::get_attr(a, st.denominator_slot), pykit::get_attr(b, st.denominator_slot),
                               Py_EQ);
    return pykit::compare(a, b, Py_NE);
}

bool equals_int(nb::handle value, long n) {
    const State& st = state();
    int overflow = 0;
    if (PyLong_CheckExact(value.ptr())) {
        // An int beyond 64 bits raises nothing here: the call returns -1 and sets overflow. Such a
        // value cannot equal a long, and without the overflow test it would be taken for equal to
        // n = -1.
        const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        return !overflow && v == n;
    }
    if (Py_TYPE(value.ptr()) == st.fraction_type) {
        nb::object num = pykit::get_attr(value, st.numerator_slot), den = pykit::get_attr(value, st.denominator_slot);
        if (PyLong_CheckExact(num.ptr()) && PyLong_CheckExact(den.ptr())) {
            const long long d = PyLong_AsLongLongAndOverflow(den.ptr(), &overflow);
            // In lowest terms a whole number has denominator 1, so 3/2 is rejected here, while 4/1
            // goes on to compare 4 with n.
            if (overflow || d != 1) return false;
            const long long v = PyLong_AsLongLongAndOverflow(num.ptr(), &overflow);
            return !overflow && v == n;
        }
    }
    // Floats, subclasses of int or Fraction and other types get here and follow Python's own
    // equality.
    return pykit::compare(value, nb::int_(n), Py_EQ);
}

// ---- canonical text ---------------------------------------------------------------------------

bool is_record_type(nb::handle type);

namespace {

nb::object encode(nb::handle value) {
    if (is_instance(value, state().fraction)) {
        // Fraction subclasses and terms beyond 64 bits arrive here because write_exact declines
        // them. The shape must stay equal to what write_exact writes, with Fraction(3, 4) giving
        // the two texts "3" and "4", or the digest would depend on which path a value took.
        const mpq_class q = pykit::to_mpq(value);
        nb::list pair;
        pair.append(nb::str(q.get_num().get_str().c_str()));
        pair.append(nb::str(q.get_den().get_str().c_str()));
        return pair;
    }
    if (is_instance(value, state().pure_path)) return pykit::checked(PyObject_Str(value.ptr()));
    nb::object name = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__name__");
    pykit::raise(pykit::new_error(PyExc_TypeError, name));
}

// n/d in lowest terms with a positive denominator, both terms within 64 bits (exact ints).
bool small_lowest_terms(nb::handle num, nb::handle den) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(num.ptr(), &overflow);
    // std::gcd needs the absolute value of both arguments to be representable, and that of
    // LLONG_MIN does not fit in a long long.
    if (overflow || n == LLONG_MIN) return false;
    const long long d = PyLong_AsLongLongAndOverflow(den.ptr(), &overflow);
    // std::gcd(0, d) is d, so zero passes as 0/1 and not as 0/5. A pair such as 6/4 has a gcd of 2
    // and is left to the slower path.
    return !overflow && d > 0 && std::gcd(n, d) == 1;
}

// The writer's fast path for plain Fractions in lowest terms with 64-bit terms and for plain
// POSIX paths: the same text as _encode's replacement, written without making it. Anything
// else goes to _encode.
bool write_exact(nb::handle value, pykit::JsonSink& sink) {
    PyTypeObject* type = Py_TYPE(value.ptr());
    const State& st = state();
    if (type == st.fraction_type) {
        nb::object num = pykit::get_attr(value, st.numerator_slot), den = pykit::get_attr(value, st.denominator_slot);
        // All tests come before the first write to the sink. Returning false hands the value back
        // to the writer, so text already written would end up in the output beside the
        // replacement.
        if (!PyLong_CheckExact(num.ptr()) || !PyLong_CheckExact(den.ptr()) || !small_lowest_terms(num, den))
            return false;
        sink.raw("[\"");
        sink.integer(num);
        sink.raw("\",\"");
        sink.integer(den);
        sink.raw("\"]");
        return true;
    }
    // Other path types, such as PureWindowsPath or a subclass of these two, fail this exact test
    // and are turned into text by _encode, which accepts any PurePath.
    if (type == st.posix_path_type || type == st.pure_posix_path_type) {
        sink.string(pykit::checked(PyObject_Str(value.ptr())));
        return true;
    }
    return false;
}

bool write_record(nb::handle value, pykit::JsonSink& sink);

// The canonical text's SHA-256 hex digest, with `hook` writing what the writer does not.
std::string digest_with(nb::handle value, bool (*hook)(nb::handle, pykit::JsonSink&)) {
    // Sorted keys and fixed separators make the text independent of the order in which dicts were
    // filled. The digests identify stored values by this text, so a change to an option that
    // alters the text changes them as well.
    const std::string text = pykit::json_dumps_utf8(value, {.sort_keys = true,
                                                            .item_separator = ",",
                                                            .key_separator = ":",
                                                            .ensure_ascii = true,
                                                            .allow_nan = false,
                                                            .default_fn = state().encode,
                                                            .write_hook = hook});
    // Building the text needs the GIL because the hook and the default function touch Python
    // objects. Hashing reads just the std::string, so other threads may run meanwhile; the lock is
    // taken back on return, before callers make a Python str of the result.
    nb::gil_scoped_release unlocked;
    return pykit::sha256_hex(text);
}

}  // namespace

std::string record_digest(nb::handle value) {
    return digest_with(value, &write_record);
}

std::string digest(nb::handle value) {
    // write_exact does not know dataclass records, so one inside the tree ends up at _encode and
    // raises TypeError. Trees that hold records belong in record_digest.
    return digest_with(value, &write_exact);
}

nb::str video_context_revision(nb::handle config) {
    // JSON mode reduces the dump to plain JSON types, so digest is enough and no record handling
    // is needed. A change to a configuration field outside revision_fields leaves the revision as
    // it was.
    nb::object dump = config.attr("model_dump")("mode"_a = "json", "include"_a = state().revision_fields);
    return nb::str(digest(dump).c_str());
}

// The field names of a record's type: cached for the module's own records and the mapped span,
// asked of dataclasses.fields for any other.
nb::object record_fields(nb::handle type) {
    const State& st = state();
    // A null result means either a missing key or an error, and the PyErr_Occurred test below
    // tells them apart. The returned reference is borrowed, so nb::borrow takes one for the
    // caller. The key is the exact type: a subclass of a cached record misses and is asked for its
    // fields.
    if (PyObject* names = PyDict_GetItemWithError(st.field_names.ptr(), type.ptr())) return nb::borrow(names);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::list names;
    for (nb::handle f : st.fields(type)) names.append(f.attr("name"));
    return names;
}

namespace {

// The writer's hook for trees holding records: leaves as write_exact writes them, the module's
// own records and the mapped span field by field in the order of the canonical text, any other
// record through its record-to-map conversion.
bool write_record(nb::handle value, pykit::JsonSink& sink) {
    if (write_exact(value, sink)) return true;
    nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
    // The names are a borrowed tuple owned by the state's dict, which is filled at import and not
    // changed by the code here afterwards, so the pointer holds throughout the loop below.
    PyObject* names = PyDict_GetItemWithError(state().sorted_field_names.ptr(), type.ptr());
    if (!names) {
        if (PyErr_Occurred()) throw nb::python_error();
        // Returning false leaves the value to the writer and its default function. The view type
        // has no entry in sorted_field_names, so a view met as a value passes this test and is
        // written through record_map.
        if (!is_record_type(type)) return false;
        sink.value(record_map(value));
        return true;
    }
    // This text must match what the writer gives for record_map(value): names in sorted order and
    // the same separators as in digest_with. A NeutralVideoSpan therefore starts with clip_name,
    // then declared_offset_sync, then device_id, whatever its declaration order. Changing the
    // format in one place requires changing the other.
    sink.raw("{");
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        nb::handle name(PyTuple_GET_ITEM(names, i));
        if (i) sink.raw(",");
        sink.string(name);
        sink.raw(":");
        sink.value(pykit::get_attr(value, name));
    }
    sink.raw("}");
    return true;
}

}  // namespace

// Whether instances of the type are records (asdict's test: the type has __dataclass_fields__),
// looked up along the type's MRO without raising for the many leaf types.
bool is_record_type(nb::handle type) {
    const State& st = state();
    PyObject* t = type.ptr();
    // Common leaf types are answered by pointer comparison, which spares them the walk along the
    // MRO. Subclasses of them do not match and take the walk, since a subclass can be a dataclass.
    if (t == reinterpret_cast<PyObject*>(&PyUnicode_Type) || t == reinterpret_cast<PyObject*>(&PyLong_Type) ||
        t == reinterpret_cast<PyObject*>(&PyFloat_Type) || t == reinterpret_cast<PyObject*>(&PyBool_Type) ||
        t == reinterpret_cast<PyObject*>(Py_TYPE(Py_None)) ||
        t == reinterpret_cast<PyObject*>(st.fraction_type) || t == reinterpret_cast<PyObject*>(st.posix_path_type))
        return false;
    PyObject* mro = reinterpret_cast<PyTypeObject*>(t)->tp_mro;
    if (!mro) return false;
    // Checking every class on the MRO means that an undecorated subclass of a dataclass counts as
    // a record too.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        // CPython may leave tp_dict null for static built-in types; these carry no dataclass
        // fields and are skipped.
        if (!dict) continue;
        if (PyDict_GetItemWithError(dict, st.dataclass_fields.ptr())) return true;
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return false;
}

nb::object record_map(nb::handle value) {
    PyObject* v = value.ptr();
    if (PyTuple_Check(v) || PyList_Check(v)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
        // The new list has null slots until they are filled, and storing an item takes over its
        // reference, hence the release() below. If a nested conversion throws, the partly filled
        // list is still destroyed correctly, as null slots are allowed there.
        nb::object out = pykit::checked(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i)
            PyList_SET_ITEM(out.ptr(), i, record_map(PySequence_Fast_GET_ITEM(v, i)).release().ptr());
        return out;
    }
    if (PyDict_Check(v)) {
        nb::dict out;
        for (auto [k, item] : nb::borrow<nb::dict>(value)) out[record_map(k)] = record_map(item);
        return out;
    }
    nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(v)));
    // A leaf is the same object as in the record and not a copy, so changing a mutable leaf
    // through the map would change the record's value too.
    if (!is_record_type(type)) return nb::borrow(value);
    nb::dict out;
    // Fields enter the map in declaration order; sorting is left to the writer. Values are
    // converted recursively, so a context yields a list of maps for its facts.
    for (nb::handle name : record_fields(type)) out[name] = record_map(pykit::get_attr(value, name));
    return out;
}

// ---- records ----------------------------------------------------------------------------------

namespace {

nb::tuple key_of(nb::handle self) {
    // Both parts are needed: two devices may each have a clip of the same name, and those are
    // different physical clips.
    return nb::make_tuple(field(self, "device_id"), field(self, "clip_name"));
}

void require_bool(nb::handle value) {
    if (!pykit::is_bool(value)) refuse("Video facts require explicit booleans");
}

void clip_facts_init(nb::handle self) {
    for (const char* name : {"device_id", "clip_name", "source_identity"}) text(field(self, name));
    // The record is frozen, so ordinary assignment would raise; set_field stores the normalised
    // value instead. Later readers then find a Path and plain Fractions whatever accepted form the
    // caller passed.
    pykit::set_field(self, "path", parsed_path(field(self, "path")));
    nb::object rate = exact_rational(field(self, "frame_rate"));
    pykit::set_field(self, "frame_rate", rate);
    pykit::set_field(self, "source_pts_origin", exact_rational(field(self, "source_pts_origin")));
    constexpr const char* kInvalid = "Video rate or physical frame count is invalid";
    // The sign is tested on the converted value, so an int rate and a Fraction rate meet the same
    // test. Zero is refused along with negative rates.
    if (pykit::compare(rate, nb::int_(0), Py_LE)) refuse(kInvalid);
    nb::object count = field(self, "source_frame_count");
    // The type check comes before the comparison, because True or 2.5 would compare with 0 without
    // complaint. A count of 0 is accepted and -1 is refused.
    integer(count);
    if (pykit::compare(count, nb::int_(0), Py_LT)) refuse(kInvalid);
    for (const char* name : {"source_cfr", "rates_authoritative", "proxy_time_equivalent"})
        require_bool(field(self, name));
    nb::object proxy = field(self, "proxy_path");
    // proxy_identity defaults to None, which text() refuses, so giving a proxy path makes an
    // identity compulsory. Without a path the identity is not examined.
    if (!proxy.is_none()) {
        pykit::set_field(self, "proxy_path", parsed_path(proxy));
        text(field(self, "proxy_identity"));
    }
}

void neutral_span_init(nb::handle self) {
    for (const char* name : {"device_id", "clip_name", "quantization_method"}) text(field(self, name));
    nb::object f0 = field(self, "out_f0"), f1 = field(self, "out_f1"), in = field(self, "source_in_frame");
    for (nb::handle v : {f0, f1, in}) integer(v);
    // The output range is half-open, so [10, 10) is empty and refused, while [10, 11) holds one
    // frame. out_f0 itself has no lower bound here; the source frame must be at least 0.
    if (pykit::compare(f1, f0, Py_LE) || pykit::compare(in, nb::int_(0), Py_LT))
        refuse("Neutral video placement has an invalid range");
    // Both offsets may be negative or zero, as they are checked for exactness and not for sign.
    for (const char* name : {"declared_offset_sync", "placement_residual_sync"})
        pykit::set_field(self, name, exact_rational(field(self, name)));
}

// A tuple (or tuple subclass) whose every item is of `type`.
bool tuple_of(nb::handle items, nb::handle type) {
    // A list is refused even when its items are right, because it could be changed after the
    // frozen context was validated. An empty tuple passes.
    if (!PyTuple_Check(items.ptr())) return false;
    for (nb::handle item : nb::borrow<nb::tuple>(items))
        if (!is_instance(item, type)) return false;
    return true;
}

bool keys_distinct(nb::handle records) {
    // Equal keys collapse in the set, so its size matches the count just when no key repeats:
    // three records with two distinct keys give 2 against 3. The argument must already be known to
    // be a tuple, which context_init makes sure of with tuple_of.
    nb::object keys = pykit::checked(PySet_New(nullptr));
    Py_ssize_t n = 0;
    for (nb::handle record : nb::borrow<nb::tuple>(records)) {
        if (PySet_Add(keys.ptr(), record.attr("key").ptr()) != 0) throw nb::python_error();
        ++n;
    }
    return PySet_GET_SIZE(keys.ptr()) == n;
}

void context_init(nb::handle self) {
    nb::object rate = exact_rational(field(self, "frame_rate"));
    pykit::set_field(self, "frame_rate", rate);
    pykit::set_field(self, "origin_sync", exact_rational(field(self, "origin_sync")));
    if (pykit::compare(rate, nb::int_(0), Py_LE)) refuse("Video rate must be positive");
    text(field(self, "revision"));
    nb::object facts = field(self, "facts"), neutral = field(self, "neutral_spans");
    if (!tuple_of(facts, state().clip_facts) || !tuple_of(neutral, state().neutral_span))
        refuse("Video context must contain immutable declared facts");
    // The two tuples are checked separately: one clip may have both facts and a neutral placement,
    // but not two of either.
    if (!keys_distinct(facts) || !keys_distinct(neutral)) refuse("Duplicate physical video keys");
}

void add_records(nb::module_& m) {
    constexpr const char* kKeySig = "def key(self) -> tuple[str, str]";
    constexpr const char* kKeyDoc = "The physical key of the clip: (device_id, clip_name).";

    pykit::Record facts(
        m, "VideoClipFacts",
        "The declared physical timing facts of one clip of one device.\n\n"
        "Its source file, exact frame rate, frame count and presentation-time origin, and an\n"
        "optional runtime proxy.");
    facts.field("device_id", "str")
        .field("clip_name", "str")
        .field("path", "pathlib.Path")
        .field("source_identity", "str")
        .field("frame_rate", "fractions.Fraction")
        .field("source_frame_count", "int")
        .field("source_pts_origin", "fractions.Fraction")
        .field("source_cfr", "bool")
        .field("rates_authoritative", "bool")
        .field("proxy_path", "pathlib.Path | None", {.default_value = nb::none()})
        .field("proxy_identity", "str | None", {.default_value = nb::none()})
        .field("proxy_time_equivalent", "bool", {.default_value = nb::bool_(false)})
        .post_init([](nb::handle self) { clip_facts_init(self); })
        .property("key", [](nb::handle self) { return key_of(self); }, nb::sig(kKeySig), kKeyDoc);
    // The type is kept because context_init tests the items of facts against it and the import
    // code reads its field names.
    state().clip_facts = facts.make({.frozen = true});

    pykit::Record neutral(
        m, "NeutralVideoSpan",
        "An explicit placement of one clip on the output frame grid without drift correction.\n\n"
        "Output frames [out_f0, out_f1) show source frames from source_in_frame, with the\n"
        "offsets and the quantisation it came from.");
    neutral.field("device_id", "str")
        .field("clip_name", "str")
        .field("out_f0", "int")
        .field("out_f1", "int")
        .field("source_in_frame", "int")
        .field("quantization_method", "str")
        .field("declared_offset_sync", "fractions.Fraction")
        .field("placement_residual_sync", "fractions.Fraction")
        .post_init([](nb::handle self) { neutral_span_init(self); })
        .property("key", [](nb::handle self) { return key_of(self); }, nb::sig(kKeySig), kKeyDoc);
    state().neutral_span = neutral.make({.frozen = true});

    pykit::Record context(m, "ReelmapContext",
                          "The declared video timing context of a project.\n\n"
                          "Output frame rate, grid origin on the sync timeline, configuration revision, the\n"
                          "facts of every physical clip and the neutral placements.");
    // Field order is also the constructor's positional order, and it matters that the field with a
    // default comes last. The default tuple is immutable, so instances can share it.
    context.field("frame_rate", "fractions.Fraction")
        .field("origin_sync", "fractions.Fraction")
        .field("revision", "str")
        .field("facts", "tuple[VideoClipFacts, ...]")
        .field("neutral_spans", "tuple[NeutralVideoSpan, ...]", {.default_value = nb::tuple()})
        .post_init([](nb::handle self) { context_init(self); });
    state().context = context.make({.frozen = true});
}

}  // namespace
}  // namespace reelmap_py

NB_MODULE(reelmap, m) {
    using namespace reelmap_py;
    m.doc() =
        "The exact video timing of a project.\n\n"
        "Declared clip facts and neutral placements, the timing context, the canonical video\n"
        "view that lays every camera clip once on the output frame grid and its builder, the\n"
        "spans' 48 kHz sample positions, and the canonical digests that identify them.";
    // The state has to exist before anything else here, since add_records stores its types in it
    // and the guards read it through state().
    State& st = pykit::make_state<State>();
    st.module = nb::borrow(m);
    st.replace = pykit::import_attr("dataclasses", "replace");
    st.fields = pykit::import_attr("dataclasses", "fields");
    st.clip_source = pykit::import_attr("types", "SimpleNamespace");
    st.fraction = pykit::import_attr("fractions", "Fraction");
    st.path = pykit::import_attr("pathlib", "Path");
    st.pure_path = pykit::import_attr("pathlib", "PurePath");
    // This is a bare pointer for exact type tests; st.fraction holds the reference that keeps it
    // valid.
    st.fraction_type = reinterpret_cast<PyTypeObject*>(st.fraction.ptr());
    st.posix_path_type = reinterpret_cast<PyTypeObject*>(pykit::import_attr("pathlib", "PosixPath").ptr());
    st.pure_posix_path_type = reinterpret_cast<PyTypeObject*>(pykit::import_attr("pathlib", "PurePosixPath").ptr());
    // Fraction stores its terms in these slots, while its public numerator and denominator are
    // properties written in Python. Reading the slots avoids a Python call for each term.
    st.numerator_slot = pykit::interned("_numerator");
    st.dataclass_fields = pykit::interned("__dataclass_fields__");
    // The map's keys are string_views that own no text. They point at these string literals, which
    // live as long as the program; a key made from a temporary string would dangle.
    for (const char* name :
         {"out_f0", "out_f1", "source_in_frame", "frame_rate", "origin_sync", "clip_path", "clip_name",
          "source_identity", "plan_hash", "path", "device_id", "source_frame_count", "source_pts_origin",
          "source_cfr", "rates_authoritative", "proxy_path", "proxy_identity", "proxy_time_equivalent",
          "quantization_method", "declared_offset_sync", "placement_residual_sync", "revision", "facts",
          "neutral_spans", "key", "context", "device_spans", "physical_keys", "_binding", "kind", "clips",
          "own_offset_sec", "sync_data", "drift_mode", "cameras", "mapping", "grid", "source_per_sync",
          "legacy_offset", "output_rate", "source_rate"})
        st.names.emplace(name, pykit::interned(name));
    st.denominator_slot = pykit::interned("_denominator");
    // The names must be bound on the module before the m.attr reads below, which fetch
    // round_half_even and MappedVideoSpan from it.
    pykit::bind_names(m, "vontra_ko.modules.corvane.creepchart", {"DriftPlan", "round_half_even"});
    pykit::bind_names(m, "vontra_ko.modules.render.shots", {"MappedVideoSpan", "spans_from_drift_plan"});
    st.round_half_even = m.attr("round_half_even");
    // These names decide what a revision covers. Adding or removing one changes the dumped keys,
    // and with them the revision of configurations that have not changed themselves.
    nb::object fields = pykit::checked(PySet_New(nullptr));
    for (const char* name : {"sync_data", "sources", "cameras", "audio_sources", "timeline_fps", "timeline_rate",
                             "session_source_device", "session_source_auto", "tracks"})
        if (PySet_Add(fields.ptr(), nb::str(name).ptr()) != 0) throw nb::python_error();
    st.revision_fields = pykit::checked(PyFrozenSet_New(fields.ptr()));
    // Both calls come before the loop below, which needs the finished record types and st.view to
    // read their fields.
    add_records(m);
    add_view(m);
    st.field_names = nb::dict();
    st.sorted_field_names = nb::dict();
    st.mapped_span = m.attr("MappedVideoSpan");
    for (nb::handle type : {st.clip_facts, st.neutral_span, st.context, st.view, st.mapped_span}) {
        nb::list names;
        for (nb::handle f : st.fields(type)) names.append(f.attr("name"));
        // nb::tuple copies the list, so the in-place sort below leaves this declaration order
        // intact.
        st.field_names[type] = nb::tuple(names);
        if (!type.is(st.view)) {  // the view's digest leaves out its binding and itself
            // Python orders str by code point, the same order that sort_keys asks of the writer,
            // so write_record can emit fields without sorting them for every value.
            if (PyList_Sort(names.ptr()) != 0) throw nb::python_error();
            st.sorted_field_names[type] = nb::tuple(names);
        }
    }
    // MappedVideoSpan is declared in another module, so its leading fields are verified by name
    // and not assumed. The size test comes first because the indexing after it needs three
    // entries.
    nb::tuple span_fields = nb::borrow<nb::tuple>(st.field_names[st.mapped_span]);
    st.frames_first = span_fields.size() >= 3 && nb::cast<std::string>(span_fields[0]) == "out_f0" &&
                      nb::cast<std::string>(span_fields[1]) == "out_f1" &&
                      nb::cast<std::string>(span_fields[2]) == "source_in_frame";

    // With none() a None reaches the guard and is refused with the same ValueError as other wrong
    // values.
    m.def("_fraction", &exact_rational, "value"_a.none(),
          nb::sig("def _fraction(value: fractions.Fraction | int) -> fractions.Fraction"),
          "An int or Fraction as a new plain Fraction in lowest terms; booleans, floats and anything "
          "else are refused.");
    m.def(
        "_integer", [](nb::handle value) { return nb::borrow(integer(value)); }, "value"_a.none(),
        nb::sig("def _integer(value: int) -> int"),
        "The very int given, without a range test; booleans and anything else are refused.");
    m.def(
        "_text", [](nb::handle value) { text(value); }, "value"_a.none(), nb::sig("def _text(value: str) -> None"),
        "Refuses anything but a non-empty str.");
    m.def("_encode", &encode, "value"_a.none(),
          nb::sig("def _encode(value: fractions.Fraction | pathlib.PurePath) -> list[str] | str"),
          "The canonical form of a value the JSON writer cannot write: a Fraction as its numerator and "
          "denominator texts, a path as its text; anything else raises TypeError naming its type.");
    // digest_with passes this callable as the writer's default, so no digest may be computed
    // during import before this point.
    st.encode = m.attr("_encode");
    m.def(
        "_hash", [](nb::handle value) { return nb::str(digest(value).c_str()); }, "value"_a.none(),
        nb::sig("def _hash(value: object) -> str"),
        "The SHA-256 hex digest of the value tree's canonical JSON text: sorted keys, no white space, "
        "ASCII escapes, exact rationals as two decimal texts, paths as text.");
    m.def("video_context_revision", &video_context_revision, "config"_a.none(),
          nb::sig("def video_context_revision(config: vontra_ko.config.ProjectConfig) -> str"),
          "The revision of a project configuration.\n\n"
          "The digest of the nine top-level fields the video timing depends on, as the\n"
          "configuration dumps them in JSON mode.");
}
