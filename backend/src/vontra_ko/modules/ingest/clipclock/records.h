#pragma once
// The text side of a timing observation, free of Python: ffprobe's compact record lines
// (strict UTF-8, blank lines, "kind|key=value|..." fields, canonical integers) and the
// JSON text of one trace line.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core.h"

namespace clipclock {

// Valid UTF-8 as Python's strict decoder reads it: no overlong forms, no surrogates, no
// code point beyond U+10FFFF, no cut sequence.
bool valid_utf8(std::string_view s);

// One record: its kind and its fields in line order.
struct Record {
    std::string_view kind;
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    // The value of `key`, or nullptr.
    const std::string_view* find(std::string_view key) const;
};

// Splits a line (line terminators at its end dropped) into kind and fields; a part without
// "=" carries nothing. False when a key occurs twice.
bool split_record(std::string_view line, Record& out);

// A canonical decimal integer ("-?(0|[1-9][0-9]*)") of at most 20 characters.
std::optional<Int> canonical_integer(std::string_view text);

// Appends `utf8` as a JSON string as Python's json.dumps writes it with ensure_ascii: pure
// ASCII, lowercase \u escapes, surrogate pairs beyond U+FFFF.
void append_json_string(std::string& out, std::string_view utf8);

}  // namespace clipclock
