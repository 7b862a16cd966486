#pragma once
// The output lines of the command-line tools. Pieces of compact JSON text (RFC 8259) appended to a caller's buffer: strings with the
// escapes JSON requires and raw UTF-8 otherwise, doubles as the shortest text that reads
// back to the same value. Callers write object keys in sorted order themselves.
#include <string>
#include <string_view>

namespace jsonline {

// Whether `s` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool valid_utf8(std::string_view s);

// Whether `s` holds no text: it is empty or every character is white space as Python's
// str.isspace counts it (ASCII and Unicode spaces, line and paragraph separators). Text that
// is not valid UTF-8 is not blank.
bool blank(std::string_view s);

// Appends `s` as a quoted JSON string: '"', '\\' and the control characters escaped (\b \f
// \n \r \t, others as \u00XX), and so every character a message escapes (shown::escaped: DEL,
// C1, the line separators, the format characters) as \uXXXX (a pair above U+FFFF): the value
// reads back the same, and the line printed holds nothing that drives a terminal or reorders
// it. Everything else as it stands. Returns false, appending
// nothing, when `s` is not valid UTF-8.
bool append_string(std::string& out, std::string_view s);

// Appends the name `s` (a file's, an argument's: any bytes) as `append_string` does, each byte
// that is not part of a UTF-8 sequence written as \udcXX, the lone surrogate Python's
// os.fsdecode reads it as (so os.fsencode gives the name back byte for byte): no text that is
// UTF-8 is ever written so, and such a name cannot read as another.
void append_name(std::string& out, std::string_view s);

// Appends `x` as a JSON number in its shortest round-trip form ("1.5", "0.30000001192092896",
// "3"). Not-a-number and infinities have no JSON form: they append "null".
void append_double(std::string& out, double x);

}  // namespace jsonline
