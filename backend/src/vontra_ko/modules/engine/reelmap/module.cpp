// vontra_ko.modules.engine.reelmap: the exact video timing of a project, which frames of which
// physical clip play at which output frame, and the canonical digests that identify it.
//
// This file holds the shared value guards, the canonical JSON text and its SHA-256 digest, the
// configuration revision and the declared timing records (clip facts, neutral placements and
// the timing context), each validated and normalised once in __post_init__.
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

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Objects made or looked up once at import.
struct State {
    nb::object fraction;   // fractions.Fraction
    nb::object path;       // pathlib.Path
    nb::object pure_path;  // pathlib.PurePath
    nb::object encode;     // the module's _encode, the writer's default
    PyTypeObject* fraction_type = nullptr;
    PyTypeObject* posix_path_type = nullptr;
    PyTypeObject* pure_posix_path_type = nullptr;
    nb::object numerator_slot, denominator_slot;  // "_numerator", "_denominator"
    nb::object revision_fields;
    nb::object clip_facts, neutral_span, context;
};
State& state() {
    return pykit::state<State>();
}

constexpr const char* kRationalRequired = "Video timing requires exact rational facts";
constexpr const char* kIntegerRequired = "Video frames must be integers";
constexpr const char* kTextRequired = "Video identity and provenance must be explicit";

[[noreturn]] void refuse(const char* message) {
    pykit::raise(PyExc_ValueError, message);
}

bool is_instance(nb::handle value, nb::handle type) {
    const int r = PyObject_IsInstance(value.ptr(), type.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// ---- guards -----------------------------------------------------------------------------------

// An int or a Fraction (a subclass of either included, a bool never) as a plain Fraction in
// lowest terms.
nb::object exact_rational(nb::handle value) {
    if (pykit::is_bool(value)) refuse(kRationalRequired);
    if (PyLong_Check(value.ptr())) return pykit::to_fraction(mpq_class(pykit::to_mpz(value)));
    if (is_instance(value, state().fraction)) return pykit::to_fraction(pykit::to_mpq(value));
    refuse(kRationalRequired);
}

nb::handle integer(nb::handle value) {
    if (!pykit::is_int_not_bool(value)) refuse(kIntegerRequired);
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

// ---- canonical text ---------------------------------------------------------------------------

nb::object encode(nb::handle value) {
    if (is_instance(value, state().fraction)) {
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
    if (overflow || n == LLONG_MIN) return false;
    const long long d = PyLong_AsLongLongAndOverflow(den.ptr(), &overflow);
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
        if (!PyLong_CheckExact(num.ptr()) || !PyLong_CheckExact(den.ptr()) || !small_lowest_terms(num, den))
            return false;
        sink.raw("[\"");
        sink.integer(num);
        sink.raw("\",\"");
        sink.integer(den);
        sink.raw("\"]");
        return true;
    }
    if (type == st.posix_path_type || type == st.pure_posix_path_type) {
        sink.string(pykit::checked(PyObject_Str(value.ptr())));
        return true;
    }
    return false;
}

std::string canonical_text(nb::handle value) {
    return pykit::json_dumps_utf8(value, {.sort_keys = true,
                                          .item_separator = ",",
                                          .key_separator = ":",
                                          .ensure_ascii = true,
                                          .allow_nan = false,
                                          .default_fn = state().encode,
                                          .write_hook = &write_exact});
}

std::string digest(nb::handle value) {
    const std::string text = canonical_text(value);
    nb::gil_scoped_release unlocked;
    return pykit::sha256_hex(text);
}

nb::str video_context_revision(nb::handle config) {
    nb::object dump = config.attr("model_dump")("mode"_a = "json", "include"_a = state().revision_fields);
    return nb::str(digest(dump).c_str());
}

// ---- records ----------------------------------------------------------------------------------

nb::object field(nb::handle self, const char* name) {
    return self.attr(name);
}

nb::tuple key_of(nb::handle self) {
    return nb::make_tuple(field(self, "device_id"), field(self, "clip_name"));
}

void require_bool(nb::handle value) {
    if (!pykit::is_bool(value)) refuse("Video facts require explicit booleans");
}

void clip_facts_init(nb::handle self) {
    for (const char* name : {"device_id", "clip_name", "source_identity"}) text(field(self, name));
    pykit::set_field(self, "path", parsed_path(field(self, "path")));
    nb::object rate = exact_rational(field(self, "frame_rate"));
    pykit::set_field(self, "frame_rate", rate);
    pykit::set_field(self, "source_pts_origin", exact_rational(field(self, "source_pts_origin")));
    constexpr const char* kInvalid = "Video rate or physical frame count is invalid";
    if (pykit::compare(rate, nb::int_(0), Py_LE)) refuse(kInvalid);
    nb::object count = field(self, "source_frame_count");
    integer(count);
    if (pykit::compare(count, nb::int_(0), Py_LT)) refuse(kInvalid);
    for (const char* name : {"source_cfr", "rates_authoritative", "proxy_time_equivalent"})
        require_bool(field(self, name));
    nb::object proxy = field(self, "proxy_path");
    if (!proxy.is_none()) {
        pykit::set_field(self, "proxy_path", parsed_path(proxy));
        text(field(self, "proxy_identity"));
    }
}

void neutral_span_init(nb::handle self) {
    for (const char* name : {"device_id", "clip_name", "quantization_method"}) text(field(self, name));
    nb::object f0 = field(self, "out_f0"), f1 = field(self, "out_f1"), in = field(self, "source_in_frame");
    for (nb::handle v : {f0, f1, in}) integer(v);
    if (pykit::compare(f1, f0, Py_LE) || pykit::compare(in, nb::int_(0), Py_LT))
        refuse("Neutral video placement has an invalid range");
    for (const char* name : {"declared_offset_sync", "placement_residual_sync"})
        pykit::set_field(self, name, exact_rational(field(self, name)));
}

// A tuple (or tuple subclass) whose every item is of `type`.
bool tuple_of(nb::handle items, nb::handle type) {
    if (!PyTuple_Check(items.ptr())) return false;
    for (nb::handle item : nb::borrow<nb::tuple>(items))
        if (!is_instance(item, type)) return false;
    return true;
}

bool keys_distinct(nb::handle records) {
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
    if (!keys_distinct(facts) || !keys_distinct(neutral)) refuse("Duplicate physical video keys");
}

void add_records(nb::module_& m) {
    constexpr const char* kKeySig = "def key(self) -> tuple[str, str]";
    constexpr const char* kKeyDoc = "The physical key of the clip: (device_id, clip_name).";

    pykit::Record facts(m, "VideoClipFacts",
                        "The declared physical timing facts of one clip of one device: its source file, exact "
                        "frame rate, frame count and presentation-time origin, and an optional runtime proxy.");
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
    state().clip_facts = facts.make({.frozen = true});

    pykit::Record neutral(m, "NeutralVideoSpan",
                          "An explicit placement of one clip on the output frame grid without drift "
                          "correction: output frames [out_f0, out_f1) showing source frames from "
                          "source_in_frame, with the offsets and the quantisation it came from.");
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
                          "The declared video timing context of a project: output frame rate, grid origin on "
                          "the sync timeline, configuration revision, the facts of every physical clip and "
                          "the neutral placements.");
    context.field("frame_rate", "fractions.Fraction")
        .field("origin_sync", "fractions.Fraction")
        .field("revision", "str")
        .field("facts", "tuple[VideoClipFacts, ...]")
        .field("neutral_spans", "tuple[NeutralVideoSpan, ...]", {.default_value = nb::tuple()})
        .post_init([](nb::handle self) { context_init(self); });
    state().context = context.make({.frozen = true});
}

}  // namespace

NB_MODULE(reelmap, m) {
    m.doc() =
        "The exact video timing of a project: declared clip facts and neutral placements, the timing "
        "context, and the canonical text and SHA-256 digests that identify them.";
    State& st = pykit::make_state<State>();
    st.fraction = pykit::import_attr("fractions", "Fraction");
    st.path = pykit::import_attr("pathlib", "Path");
    st.pure_path = pykit::import_attr("pathlib", "PurePath");
    st.fraction_type = reinterpret_cast<PyTypeObject*>(st.fraction.ptr());
    st.posix_path_type = reinterpret_cast<PyTypeObject*>(pykit::import_attr("pathlib", "PosixPath").ptr());
    st.pure_posix_path_type = reinterpret_cast<PyTypeObject*>(pykit::import_attr("pathlib", "PurePosixPath").ptr());
    st.numerator_slot = pykit::interned("_numerator");
    st.denominator_slot = pykit::interned("_denominator");
    pykit::bind_names(m, "vontra_ko.modules.corvane.creepchart", {"DriftPlan", "round_half_even"});
    nb::object fields = pykit::checked(PySet_New(nullptr));
    for (const char* name : {"sync_data", "sources", "cameras", "audio_sources", "timeline_fps", "timeline_rate",
                             "session_source_device", "session_source_auto", "tracks"})
        if (PySet_Add(fields.ptr(), nb::str(name).ptr()) != 0) throw nb::python_error();
    st.revision_fields = pykit::checked(PyFrozenSet_New(fields.ptr()));
    add_records(m);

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
    st.encode = m.attr("_encode");
    m.def(
        "_hash", [](nb::handle value) { return nb::str(digest(value).c_str()); }, "value"_a.none(),
        nb::sig("def _hash(value: object) -> str"),
        "The SHA-256 hex digest of the value tree's canonical JSON text: sorted keys, no white space, "
        "ASCII escapes, exact rationals as two decimal texts, paths as text.");
    m.def("video_context_revision", &video_context_revision, "config"_a.none(),
          nb::sig("def video_context_revision(config: vontra_ko.config.ProjectConfig) -> str"),
          "The revision of a project configuration: the digest of the nine top-level fields the video "
          "timing depends on, as the configuration dumps them in JSON mode.");
}
