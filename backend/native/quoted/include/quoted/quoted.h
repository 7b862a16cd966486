// A value written into the text of a script or a desktop entry, quoted for what reads it: its
// reader takes it back as one argument, unchanged, whatever it holds (spaces, apostrophes,
// double quotes, $, backslashes, newlines, letters beyond ASCII). Every path written into such
// a text goes through here.
#pragma once

#include <string>
#include <string_view>

namespace quoted {

// `value` as one word of a POSIX sh script: between single quotes, inside which sh reads every
// character as itself, each single quote of its own written as '\''. A NUL, which no script
// can hold, throws std::invalid_argument.
std::string sh(std::string_view value);

// `value` as one argument of a desktop entry's Exec key: between double quotes with ", `, $ and
// \ escaped by a backslash; then, as the entry's string values ask, every backslash doubled, a
// newline, a tab and a carriage return written \n, \t and \r, and % written %% (a lone % starts
// a field code). A NUL throws std::invalid_argument.
std::string desktop_exec(std::string_view value);

}  // namespace quoted
