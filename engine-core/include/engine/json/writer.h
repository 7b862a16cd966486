// Compact JSON writing helpers: strings escaped as RFC 8259 requires, integers in plain
// decimal, floating-point values in the shortest form that reads back to the same value of
// their width (non-finite values as null).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace engine::json {

// Appends `s` as a JSON string: '"', '\\' and the control characters escaped, UTF-8 as it stands,
// and each byte that is not part of a UTF-8 sequence (a file name's) as \udcXX, the lone
// surrogate Python's os.fsdecode reads it as, which the reader gives back as that byte.
void write_string(std::string& out, std::string_view s);
void write_i64(std::string& out, int64_t v);
void write_u64(std::string& out, uint64_t v);
void write_f64(std::string& out, double v);
void write_f32(std::string& out, float v);

}  // namespace engine::json
