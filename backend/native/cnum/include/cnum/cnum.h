#pragma once
// Number text that programs read and write (ffmpeg's arguments, ffprobe's answers, status,
// error and trace lines) in the C locale's form, whatever locale the process runs in. The
// desktop program's toolkit sets the C library's locale from the environment at start: under
// a decimal-comma locale such as it_IT.UTF-8, std::strtod stops at the '.' of "12.5" and
// std::snprintf writes "12,5". (The C++ streams keep the classic locale and need nothing.)
#include <string>

namespace cnum {

// std::strtod as in the C locale: the same text accepted, the same end, value and errno.
double strtod(const char* text, char** end);

// What std::snprintf would write with `format` in the C locale.
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace cnum
