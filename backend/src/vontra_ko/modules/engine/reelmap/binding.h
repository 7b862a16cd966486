#pragma once
// What reelmap's binding files share: the module's state, its guards and checks, the record-to-map
// conversion and the canonical digest.
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include <gmpxx.h>

namespace reelmap_py {

namespace nb = nanobind;

// Objects made or looked up once at import.
struct State {
    nb::object module;
    nb::object fraction;   // fractions.Fraction
    nb::object path;       // pathlib.Path
    nb::object pure_path;  // pathlib.PurePath
    nb::object replace;    // dataclasses.replace
    nb::object fields;     // dataclasses.fields
    nb::object encode;     // the module's _encode, the writer's default
    nb::object round_half_even;  // creepchart's, as bound at load
    PyTypeObject* fraction_type = nullptr;
    PyTypeObject* posix_path_type = nullptr;
    PyTypeObject* pure_posix_path_type = nullptr;
    nb::object numerator_slot, denominator_slot;  // "_numerator", "_denominator"
    nb::object dataclass_fields;                  // "__dataclass_fields__"
    nb::object revision_fields;
    nb::object clip_facts, neutral_span, context, view;
    nb::object clip_source;  // types.SimpleNamespace: the clip descriptor of spans_from_drift_plan
    // Field names of the record types whose instances are hashed most (their own and the mapped
    // span bound at load), by type.
    nb::dict field_names;
    nb::dict sorted_field_names;  // the same, in the order of the canonical text
    nb::object mapped_span;       // the mapped span record type bound at load
    bool frames_first = false;    // its fields begin out_f0, out_f1, source_in_frame
    // The attribute names the module reads, interned once: reading an attribute by a fresh text
    // would make and hash the text on every read.
    std::unordered_map<std::string_view, nb::object> names;
};
State& state();

[[noreturn]] void refuse(const char* message);
// getattr(obj, name), through the interned name.
nb::object field(nb::handle obj, const char* name);
bool is_instance(nb::handle value, nb::handle type);

// The guards shared by every record: an exact rational as a plain Fraction, an int returned as
// it is, a non-empty str, and a path parsed by pathlib.Path.
nb::object exact_rational(nb::handle value);
nb::handle integer(nb::handle value);
void text(nb::handle value);
nb::object parsed_path(nb::handle value);

// a != b, as Python compares them; two plain Fractions are compared by their terms directly.
bool differ(nb::handle a, nb::handle b);
// value == n, as Python compares them; a plain Fraction or int is compared by its terms directly.
bool equals_int(nb::handle value, long n);

// dataclasses.asdict without its copies of the leaves: records become maps of all their fields,
// tuples and lists lists, dicts dicts, everything else stays. Its canonical text is asdict's.
nb::object record_map(nb::handle value);

// The SHA-256 hex digest of the value tree's canonical text.
std::string digest(nb::handle value);
// The same of a tree holding records, each written as its record-to-map conversion would be
// (digest(record_map(value)), without making the maps).
std::string record_digest(nb::handle value);
nb::str video_context_revision(nb::handle config);

// The view, its builder and span_wire.
void add_view(nb::module_& m);

}  // namespace reelmap_py
