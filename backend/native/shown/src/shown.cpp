#include "shown/shown.h"

#include <cstdio>

#include "jsonline/jsonline.h"

namespace shown {

namespace {

// The length of the UTF-8 sequence that starts at `i`, 0 when the byte there starts none.
size_t sequence_at(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t len = c < 0x80 ? 1 : c < 0xc2 ? 0 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : c < 0xf5 ? 4 : 0;
    if (len == 0 || s.size() - i < len || !jsonline::valid_utf8(s.substr(i, len))) return 0;
    return len;
}

// Whether the character of `len` bytes at `i` is a control character (C0, DEL or C1).
bool control_at(std::string_view s, size_t i, size_t len) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (len == 1) return c < 0x20 || c == 0x7f;
    return len == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0;
}

std::string hex_escape(const char* form, unsigned value) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, form, value);
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const size_t len = sequence_at(text, i);
        if (len == 0) {
            out += hex_escape("\\x{%02x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        const char c = text[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\0') {
            out += "\\0";
        } else if (control_at(text, i, len)) {
            // C1 characters are two bytes, 0xc2 then the code point.
            out += hex_escape("\\u{%x}", static_cast<unsigned char>(text[i + len - 1]));
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out + "\"";
}

std::string name(std::string_view text) {
    // A name that starts with a quote would read as the quoted form of another name.
    bool printable = !text.empty() && text.front() != '"';
    for (size_t i = 0; printable && i < text.size();) {
        const size_t len = sequence_at(text, i);
        printable = len != 0 && !control_at(text, i, len);
        i += len;
    }
    return printable ? std::string(text) : quoted(text);
}

}  // namespace shown
