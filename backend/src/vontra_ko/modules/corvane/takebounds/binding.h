#pragma once
// What the binding files of takebounds share: the module's state, Python-level helpers over
// the service layer's records, and the functions each file defines for the others.
#include <nanobind/nanobind.h>

#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core.h"

namespace takebounds_py {

namespace nb = nanobind;

struct State {
    nb::object node;                // _Node
    nb::object dataclass_fields;    // dataclasses.fields
    nb::object strptime;            // datetime.datetime.strptime
    nb::object fraction;            // fractions.Fraction
    nb::object json_loads;          // json.loads
    nb::object zero;                // the int 0
    nb::object seconds_per_day;     // the int 86400
    // Texts the module writes or compares, made once.
    nb::str ok, malformed, sample, samples, empty, kind, values, source, unproven, ixml_kind, profile_kind,
        family_uid, file_uid, track_list, channel_index, interleave_index, sample_rate;
    // Document keys, statuses and codes, interned once (see word()).
    std::unordered_map<std::string_view, nb::object> words;
};

State& state();

// The interned text of a document key, status or code that the module writes; a text not
// interned at import is made afresh.
nb::object word(std::string_view text);

// isinstance(v, int) and not isinstance(v, bool).
bool is_integer(nb::handle v);
// An integer (as above) not below zero.
bool is_count(nb::handle v);

// A record of the service layer as a plain value tree: a dataclass instance becomes a dict
// of its fields in declaration order, lists and tuples become lists, dicts are copied; each
// level converted the same way. Leaves are returned as they are.
nb::object value_tree(nb::handle v);
// None, or the value tree of a record that may be absent.
nb::object tree_or_none(nb::handle v);

// sorted(set(items)): the distinct items in Python's order.
nb::list sorted_distinct(nb::handle items);

// A shallow dict copy of a mapping (dict(m)); a value that is not a mapping raises TypeError.
nb::dict copy_mapping(nb::handle m);

// The canonical JSON text of a value, as a Python str and as UTF-8 bytes.
nb::str canonical_text(nb::handle value);
// kind + ":" + the SHA-256 hex digest of the canonical JSON of values.
nb::object identity(nb::handle kind, nb::handle values);
// The wall-clock second of a date text and a time text, or None.
nb::object wall_second(nb::handle day, nb::handle time);

// mapping.get(key, "").strip(): an iXML field, trimmed with the value's own strip.
nb::object trimmed_field(nb::handle fields, nb::handle key);

// Preparation of one node, its evidence snapshot and its time key.
void prepare(nb::handle n);
nb::dict evidence(nb::handle n);
nb::object time_key(nb::handle n);

// The pair test, with the two files' evidence maps given; and the clock-epoch validation.
nb::dict pair_decision(nb::handle a, nb::handle b, nb::handle evidence_a, nb::handle evidence_b);
void validate_clock_epochs(nb::handle nodes, nb::handle decisions);

// The whole resolution of an iterable of RecordingFile records into the document.
nb::dict resolve(nb::handle files);

}  // namespace takebounds_py
