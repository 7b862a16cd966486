/*
 * Appends single JSON values to a string the caller owns; brackets, commas and colons are not
 * written here. Strings are escaped so that the reader gives back the same bytes, even those that
 * are not UTF-8, and both sides share utf8_sequence to judge them.
 */
#include "engine/json/writer.h"

#include "engine/json/reader.h"

#include <charconv>
#include <cmath>

namespace engine::json {
namespace {

// to_chars without a precision gives the shortest text that reads back as the same value; 32 bytes
// hold any 64-bit integer or double in that form.
template <class T>
void write_chars(std::string& out, T v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const long len = utf8_sequence(s, i);
            if (len > 0) {
                // One less than the length, because the loop's ++i adds the last step. The bytes
                // stay in the pending run and are copied unchanged.
                i += static_cast<size_t>(len) - 1;
                continue;
            }
            // A byte that is not part of a UTF-8 sequence (a file name's): the lone surrogate
            // \udcXX, as Python's os.fsdecode reads it and the reader gives back.
            out.append(s.substr(run, i - run));
            run = i + 1;
            out += "\\udc";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
        }
    }
    out.append(s.substr(run));
    out += '"';
}

void write_i64(std::string& out, int64_t v) {
    write_chars(out, v);
}
void write_u64(std::string& out, uint64_t v) {
    write_chars(out, v);
}

// JSON has no infinity or NaN, so these become null.
void write_f64(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    write_chars(out, v);
}

// Kept apart from write_f64 so the shortest form is chosen for a float: 0.1f gives 0.1, not the
// longer digits of its double value.
void write_f32(std::string& out, float v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    write_chars(out, v);
}

}  // namespace engine::json
