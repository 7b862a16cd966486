/*
 * Quotes a value in one pass over its bytes, after a check that throws on NUL. Each escaped
 * character is ASCII, so the bytes of a multi-byte UTF-8 character pass through untouched.
 */
#include "quoted/quoted.h"

#include <stdexcept>

namespace quoted {

namespace {

void refuse_nul(std::string_view value) {
    if (value.find('\0') != std::string_view::npos) throw std::invalid_argument("no script can hold a NUL");
}

}  // namespace

std::string sh(std::string_view value) {
    refuse_nul(value);
    std::string out = "'";
    for (const char c : value) {
        // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string desktop_exec(std::string_view value) {
    refuse_nul(value);
    std::string out = "\"";
    for (const char c : value) {
        switch (c) {
            case '"': case '`': case '$': out += "\\\\"; out += c; break;
            // One backslash becomes two for the Exec quoting, and each of those doubles for the
            // string value, so four are written.
            case '\\': out += "\\\\\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '%': out += "%%"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

}  // namespace quoted
