/*
 * Turns text and numbers into JSON appended to the caller's string, keeping no state between
 * calls. All text passes through one decoder that steps an index over a character, or leaves it in
 * place when the bytes are malformed. The callers differ in what they do then: the two predicates
 * stop with false, while the shared writer escapes that one byte and goes on.
 */
#include "jsonline/jsonline.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "shown/shown.h"

namespace jsonline {

namespace {

// Decodes the code point at `i` of `s` into `cp` and advances `i`; false (and `i` left alone)
// when the bytes there are not well-formed UTF-8.
bool next_code_point(std::string_view s, std::size_t& i, std::uint32_t& cp) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        cp = c;
        ++i;
        return true;
    }
    int len;
    // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return false;
    }
    // Subtracting cannot wrap, since callers keep i below the size; a sequence cut off by the end
    // fails here before any read past it.
    if (s.size() - i < static_cast<std::size_t>(len)) return false;
    for (int k = 1; k < len; ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (d & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 would decode to 0, and ED A0 80 to the
    // surrogate D800.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    i += len;
    return true;
}

// The characters Python's str.isspace counts as white space.
bool is_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    std::uint32_t cp;
    while (i < s.size())
        if (!next_code_point(s, i, cp)) return false;
    return true;
}

bool blank(std::string_view s) {
    std::size_t i = 0;
    std::uint32_t cp;
    while (i < s.size())
        if (!next_code_point(s, i, cp) || !is_space(cp)) return false;
    return true;
}

namespace {

// `s` as a quoted JSON string; each byte that is not part of a UTF-8 sequence as \udcXX.
void append_text(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    const auto u = [&](std::uint32_t unit) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(unit >> shift) & 15]);
    };
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        std::uint32_t cp = 0;
        if (!next_code_point(s, i, cp)) {
            u(0xDC00 + static_cast<unsigned char>(s[i++]));
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (!shown::escaped(cp)) {
                    out.append(s.substr(at, i - at));
                } else if (cp < 0x10000) {
                    u(cp);
                } else {
                    u(0xD800 + ((cp - 0x10000) >> 10));
                    u(0xDC00 + ((cp - 0x10000) & 0x3FF));
                }
        }
    }
    out.push_back('"');
}

}  // namespace

bool append_string(std::string& out, std::string_view s) {
    // Checked in full before writing, so a refusal leaves out untouched and the lone-surrogate
    // branch is never reached from here.
    if (!valid_utf8(s)) return false;
    append_text(out, s);
    return true;
}

void append_name(std::string& out, std::string_view s) {
    append_text(out, s);
}

void append_double(std::string& out, double x) {
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so the conversion cannot run out of room.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, x);
    out.append(buf, r.ptr);
}

}  // namespace jsonline
