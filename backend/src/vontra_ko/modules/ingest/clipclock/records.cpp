/*
 * Turns one line of probe output into fields and numbers, and writes text back out as JSON
 * strings. A line is checked with valid_utf8, cut up by split_record and then read through
 * Record::find and canonical_integer. The fields are views into the caller's line, so that line
 * must outlive the Record. append_json_string relies on its input being valid UTF-8, because the
 * decoder beneath it does no checks of its own.
 */
#include "records.h"

#include <algorithm>

namespace clipclock {

namespace {

// Decodes the code point at `i` of valid UTF-8 and advances `i`.
char32_t next_code_point(std::string_view s, size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // The lead byte gives the number of following bytes, and the shifted mask strips its marker
    // bits. For E2 82 AC `extra` is 2 and the mask 0x0F, so `c` goes from 2 to 0x82 to 0x20AC.
    const int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
    char32_t c = b0 & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += extra + 1;
    return c;
}

void append_u16(std::string& out, unsigned v) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
}

}  // namespace

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        int extra;
        // These bounds apply to the second byte only; later bytes may take the full range 80 to
        // BF. They shut out overlong forms after E0 and F0 and values beyond U+10FFFF after F4.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            extra = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            extra = 2;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;  // no surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            extra = 3;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        for (int k = 1; k <= extra; ++k) {
            if (i + k >= n) return false;
            const auto b = static_cast<unsigned char>(s[i + k]);
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
        }
        i += extra + 1;
    }
    return true;
}

const std::string_view* Record::find(std::string_view key) const {
    for (const auto& [k, v] : fields)
        if (k == key) return &v;
    return nullptr;
}

bool split_record(std::string_view line, Record& out) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    out.fields.clear();
    // Without a "|" the whole line is the kind and the loop does not run.
    size_t cut = line.find('|');
    out.kind = line.substr(0, cut);
    while (cut != std::string_view::npos) {
        const size_t start = cut + 1;
        cut = line.find('|', start);
        const std::string_view part = line.substr(start, cut == std::string_view::npos ? cut : cut - start);
        const size_t eq = part.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = part.substr(0, eq);
        // On a repeated key `out` is left partly filled and must not be used.
        if (out.find(key)) return false;
        // Only the first "=" separates, so a value may contain more of them.
        out.fields.emplace_back(key, part.substr(eq + 1));
    }
    return true;
}

std::optional<Int> canonical_integer(std::string_view text) {
    // Twenty characters still allow numbers beyond 64 bits, so a caller that narrows the result
    // must check its range first.
    if (text.empty() || text.size() > 20) return std::nullopt;
    const bool negative = text[0] == '-';
    const std::string_view digits = text.substr(negative ? 1 : 0);
    if (digits.empty() || (digits[0] == '0' && digits.size() > 1)) return std::nullopt;
    Int v = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

void append_json_string(std::string& out, std::string_view utf8) {
    static constexpr std::pair<char32_t, std::string_view> kShort[] = {
        {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"},
        {'\t', "\\t"}, {'\b', "\\b"},  {'\f', "\\f"}};
    out += '"';
    size_t i = 0;
    while (i < utf8.size()) {
        const char32_t c = next_code_point(utf8, i);
        const auto* escape =
            std::find_if(std::begin(kShort), std::end(kShort), [c](const auto& e) { return e.first == c; });
        if (escape != std::end(kShort)) {
            out += escape->second;
        } else if (c >= 0x20 && c <= 0x7E) {
            out += static_cast<char>(c);
        } else if (c > 0xFFFF) {
            const char32_t v = c - 0x10000;
            append_u16(out, 0xD800 | (v >> 10));
            append_u16(out, 0xDC00 | (v & 0x3FF));
        } else {
            append_u16(out, c);
        }
    }
    out += '"';
}

}  // namespace clipclock
