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

// The code point of the well-formed sequence of `len` bytes at `i`.
unsigned code_point(std::string_view s, size_t i, size_t len) {
    static constexpr unsigned char kLead[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    unsigned cp = static_cast<unsigned char>(s[i]) & kLead[len];
    for (size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    return cp;
}

// Whether the character is one a message escapes: a control character (C0, DEL or C1), or
// one that reorders the text around it (the bidirectional embeddings, overrides, isolates and
// marks), which would make a name print as another.
bool escaped(unsigned cp) {
    return cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0x61c || cp == 0x200e || cp == 0x200f ||
           (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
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
        const unsigned cp = code_point(text, i, len);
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
        } else if (escaped(cp)) {
            out += hex_escape("\\u{%x}", cp);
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
        printable = len != 0 && !escaped(code_point(text, i, len));
        i += len;
    }
    return printable ? std::string(text) : quoted(text);
}

}  // namespace shown
