// A user's text in a message: file names and arguments come from the user, may hold any byte
// but NUL, and are printed on a terminal or into a log read line by line. A newline in a name
// would split its message, an escape character would drive the terminal, and a character that
// reorders the line would show the name as another ("clip", U+202E, "vaw.exe" reads as a .wav).
#pragma once

#include <string>
#include <string_view>

namespace shown {

// `text` between double quotes, with '"' and '\' escaped by a backslash, \n \r \t \0 by name,
// the other control characters (U+0000 to U+001F, U+007F, U+0080 to U+009F) and the characters
// that steer the direction of the text (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069: the Unicode bidi controls) as \u{hex}, and each byte that is not part of a UTF-8
// sequence as \x{hex}; every other character as it stands.
std::string quoted(std::string_view text);

// A file name, an argument or a text that holds one, as a message shows it: as it stands when
// it is printable (not empty, UTF-8, nothing `quoted` escapes as \u{hex}) and does not start
// with a double quote, else `quoted(text)`. So an ordinary name reads as the user typed it, an
// empty one shows as "", and a name that looks quoted itself never reads as the quoted form of
// another.
std::string name(std::string_view text);

}  // namespace shown
