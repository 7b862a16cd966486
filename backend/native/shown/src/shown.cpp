#include "shown/shown.h"

#include <pwd.h>

#include <cstdio>
#include <vector>

namespace shown {

namespace {

// The length of the UTF-8 sequence that starts at `i`, 0 when the byte there starts none (a
// stray continuation byte, an overlong form, a surrogate, a value past U+10FFFF, a cut sequence).
size_t sequence_at(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t len = c < 0x80 ? 1 : c < 0xc2 ? 0 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : c < 0xf5 ? 4 : 0;
    if (len == 0 || s.size() - i < len) return 0;
    for (size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
    const auto d = static_cast<unsigned char>(s[i + 1 < s.size() ? i + 1 : i]);
    if ((c == 0xe0 && d < 0xa0) || (c == 0xed && d >= 0xa0) || (c == 0xf0 && d < 0x90) || (c == 0xf4 && d >= 0x90))
        return 0;
    return len;
}

// The code point of the well-formed sequence of `len` bytes at `i`.
unsigned code_point(std::string_view s, size_t i, size_t len) {
    static constexpr unsigned char kLead[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    unsigned cp = static_cast<unsigned char>(s[i]) & kLead[len];
    for (size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    return cp;
}

// The format characters, as inclusive ranges.
constexpr struct {
    unsigned first, last;
} kFormat[] = {
#include "format_characters.inc"
};

}  // namespace

bool escaped(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0x2028 || cp == 0x2029) return true;
    for (const auto& r : kFormat)
        if (cp >= r.first && cp <= r.last) return true;
    return false;
}

namespace {

// "\x{hh}" for a byte (`kind` 'x'), "\u{h...}" for a code point ('u').
std::string hex_escape(char kind, unsigned value) {
    char buf[16];
    const int n = kind == 'x' ? std::snprintf(buf, sizeof buf, "\\x{%02x}", value)
                              : std::snprintf(buf, sizeof buf, "\\u{%x}", value);
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const size_t len = sequence_at(text, i);
        if (len == 0) {
            out += hex_escape('x', static_cast<unsigned char>(text[i]));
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
            out += hex_escape('u', cp);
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

namespace {

// The user database's name of `uid`, as it stands (none for an entry over 64 KiB, which no
// database holds for a user it names: a message then names the uid alone).
std::optional<std::string> database_name(uid_t uid) {
    std::vector<char> buf(65536);
    struct passwd pw{};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name) return std::nullopt;
    return std::string(found->pw_name);
}

}  // namespace

std::optional<std::string> user_name(uid_t uid) {
    const std::optional<std::string> known = database_name(uid);
    return known ? std::optional<std::string>(name(*known)) : std::nullopt;
}

std::string user(std::string_view user_name, uid_t uid) {
    return name(user_name) + " (uid " + std::to_string(uid) + ")";
}

std::string user(uid_t uid) {
    const std::optional<std::string> known = database_name(uid);
    return known ? user(*known, uid) : "uid " + std::to_string(uid);
}

}  // namespace shown
