// A user's text in a message: file names and arguments come from the user, may hold any byte
// but NUL, and are printed on a terminal or into a log read line by line. A newline in a name
// would split its message, an escape character would drive the terminal, and a character that
// reorders the line would show the name as another ("clip", U+202E, "vaw.exe" reads as a .wav).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace shown {

// Whether a message escapes the character: a control character (C0, DEL or C1), a line or
// paragraph separator (U+2028, U+2029: a reader that honours them splits the message), or a
// format character (category Cf: the bidi controls that make a name print as another, the
// zero-width spaces and joiners that hide a difference between two names, the soft hyphen...).
bool escaped(char32_t cp);

// `text` between double quotes, with '"' and '\' escaped by a backslash, \n \r \t \0 by name,
// the other control characters (U+0000 to U+001F, U+007F, U+0080 to U+009F), the line and
// paragraph separators (U+2028, U+2029) and every format character (Unicode category Cf: the
// bidi controls U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069, the zero-width
// U+200B to U+200D, U+2060, U+FEFF, the soft hyphen U+00AD, the tags...) as \u{hex}, and each
// byte that is not part of a UTF-8 sequence as \x{hex}; every other character as it stands.
std::string quoted(std::string_view text);

// A file name, an argument or a text that holds one, as a message shows it: as it stands when
// it is printable (not empty, UTF-8, nothing `quoted` escapes as \u{hex}) and does not start
// with a double quote, else `quoted(text)`. So an ordinary name reads as the user typed it, an
// empty one shows as "", and a name that looks quoted itself never reads as the quoted form of
// another.
std::string name(std::string_view text);

// A user of the system as a message names one: "nobody (uid 65534)", the user database's name
// shown as `name` shows it (a name the database holds may hold any byte but ':' and a newline);
// "uid 1234" for a uid the database does not know.
std::string user(uid_t uid);

// A user whose name is given, as `user(uid)` names one: "nobody (uid 65534)".
std::string user(std::string_view user_name, uid_t uid);

// The user database's name of `uid` as a message shows it; none when the database does not know
// the uid.
std::optional<std::string> user_name(uid_t uid);

}  // namespace shown
