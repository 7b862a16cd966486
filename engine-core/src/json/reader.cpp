/*
 * A pull parser for JSON held in one string view: the caller asks for the next key, element or
 * value, and nothing is built as a tree. The cursor pos_ only moves forward, while stack_ and
 * depth_ record the open containers and pending_colon_ marks a key whose colon is still unread.
 * Typed reads go through peek(), which settles the colon and whitespace, then lex the value; a
 * mismatch goes to fail_type. StructReader sits on top and turns an object, or an array where the
 * shape permits one, into a series of field indexes. Failures are thrown as an Error carrying a
 * byte index, which becomes a line and column only when message() is called.
 */
#include "engine/json/reader.h"

#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "shown/shown.h"

namespace engine::json {
namespace {

// A stack_ entry holds the container kind in bit 0 and kFirst in bit 1. An object just opened is 3
// and drops to 1 once its first key is read. kArray is 0, so arrays are recognised by the absence
// of kObject.
constexpr uint8_t kArray = 0;
constexpr uint8_t kObject = 1;
constexpr uint8_t kFirst = 2;  // no element read yet

// JSON allows only these four bytes as whitespace; std::isspace would also accept vertical tab and
// form feed.
bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Returns -1 for a byte that is not a hex digit, which lex_escape turns into an error.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects a code point up to U+10FFFF that is not a surrogate; lex_escape sorts those out before
// calling. For example, U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// Length of the well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80), or the negated
// offset (from i) of the first byte that breaks it. Overlong forms, surrogates and code
// points above U+10FFFF are refused.
long utf8_sequence(std::string_view s, size_t i) {
    // Past the end b gives -1, which is below every lower bound, so a truncated sequence fails at
    // the offset where the text stops.
    const auto b = [&](size_t k) -> int { return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : -1; };
    const int b0 = b(0);
    int len;
    int lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        // The narrowed second byte is what refuses the bad forms: after E0, anything below A0
        // would encode a value under U+0800, and after ED, anything above 9F would be a surrogate.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        // After F0, a second byte below 90 would be overlong for a value under U+10000; after F4,
        // one above 8F would pass U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // The first byte itself is the offender here (a stray continuation byte, C0, C1, or F5 and
        // up), so its offset is 0. Callers must therefore test for len <= 0, not len < 0.
        return 0;
    }
    for (int k = 1; k < len; ++k) {
        const int c = b(k);
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return -k;
    }
    return len;
}

// text must be the same text that was parsed, since the error keeps only an index into it.
std::string Error::message(std::string_view text) const {
    const Position p = position_of(text, index);
    return fmt::format("{} at line {} column {}", description, p.line, p.column);
}

// Counts the bytes before index, so columns are in bytes, not characters. With an index one past
// the offending byte the column comes out 1-based: in "{\n x" the x gives index 4, and the two
// bytes after the newline make column 2.
Position position_of(std::string_view text, size_t index) {
    Position p;
    index = std::min(index, text.size());
    for (size_t i = 0; i < index; ++i) {
        if (text[i] == '\n') {
            ++p.line;
            p.column = 0;
        } else {
            ++p.column;
        }
    }
    return p;
}

std::string one_of(std::span<const std::string_view> names) {
    switch (names.size()) {
        case 0:
            return "nothing";
        case 1:
            return fmt::format("`{}`", names[0]);
        case 2:
            return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: {
            std::string out = "one of ";
            for (size_t i = 0; i < names.size(); ++i) {
                if (i) out += ", ";
                out += fmt::format("`{}`", names[i]);
            }
            return out;
        }
    }
}

void Reader::fail_at(std::string description, size_t index) const {
    throw Error{std::move(description), index};
}

// The offending byte is the one at pos_ (or the end of the text).
void Reader::fail_here(const char* description) const {
    // Points one past the offending byte so that position_of counts that byte in the column; the
    // clamp keeps the index inside the text when pos_ is already at the end.
    fail_at(description, std::min(pos_ + 1, text_.size()));
}

void Reader::skip_ws() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Brings pos_ to the first byte of a value. The colon is read here and not in next_key, so an
// error about the key itself is raised before anything after the key is looked at. Calling it
// again before the value is read changes nothing.
void Reader::value_start() {
    if (pending_colon_) {
        skip_ws();
        if (pos_ == text_.size()) fail_at("EOF while parsing an object", pos_);
        if (text_[pos_] != ':') fail_here("expected `:`");
        ++pos_;
        pending_colon_ = false;
    }
    skip_ws();
    if (pos_ == text_.size()) fail_at("EOF while parsing a value", pos_);
}

// Decides by the first byte alone and leaves it unread, so "tru" is still a Bool here and fails
// later in expect_literal. The text_[pos_] accesses in the lexing methods rely on this call having
// found a byte.
Kind Reader::peek() {
    value_start();
    switch (text_[pos_]) {
        case 'n':
            return Kind::Null;
        case 't':
        case 'f':
            return Kind::Bool;
        case '"':
            return Kind::String;
        case '[':
            return Kind::Array;
        case '{':
            return Kind::Object;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            return Kind::Number;
        default:
            fail_here("expected value");
    }
}

// Does not look at what follows the word: in "nullx" the x is left for the next separator check or
// for finish() to refuse.
void Reader::expect_literal(std::string_view word) {
    for (char c : word) {
        if (pos_ == text_.size()) fail_at("EOF while parsing a value", pos_);
        if (text_[pos_] != c) fail_here("expected ident");
        ++pos_;
    }
}

// Checks the JSON grammar without computing a value. The lexeme is a view into text_, and integer
// is false as soon as a fraction or exponent appears, so "1e3" does not count as an integer. pos_
// must be on the minus sign or first digit.
Reader::Number Reader::lex_number() {
    const size_t start = pos_;
    const size_t n = text_.size();
    const auto need_digit = [&] {
        if (pos_ == n) fail_at("EOF while parsing a value", pos_);
        if (!is_digit(text_[pos_])) fail_here("invalid number");
    };
    bool integer = true;
    if (text_[pos_] == '-') ++pos_;
    need_digit();
    if (text_[pos_] == '0') {
        ++pos_;
        // A leading zero must stand alone, so "01" is refused. read_integer relies on this when it
        // judges size by digit count.
        if (pos_ < n && is_digit(text_[pos_])) fail_here("invalid number");
    } else {
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < n && text_[pos_] == '.') {
        integer = false;
        ++pos_;
        need_digit();
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        integer = false;
        ++pos_;
        if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        need_digit();
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    }
    return {text_.substr(start, pos_ - start), integer};
}

void Reader::lex_escape(std::string& buf) {
    // pos_ is on the byte after the backslash.
    const size_t n = text_.size();
    if (pos_ == n) fail_at("EOF while parsing a string", pos_);
    // The byte is consumed before it is judged, so errors below use pos_ as it is: it already lies
    // one past the offending byte.
    const char c = text_[pos_++];
    switch (c) {
        case '"':
            buf += '"';
            return;
        case '\\':
            buf += '\\';
            return;
        case '/':
            buf += '/';
            return;
        case 'b':
            buf += '\b';
            return;
        case 'f':
            buf += '\f';
            return;
        case 'n':
            buf += '\n';
            return;
        case 'r':
            buf += '\r';
            return;
        case 't':
            buf += '\t';
            return;
        case 'u':
            break;
        default:
            fail_at("invalid escape", pos_);
    }
    const auto hex4 = [&]() -> uint32_t {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (pos_ == n) fail_at("EOF while parsing a string", pos_);
            const int h = hex_value(text_[pos_++]);
            if (h < 0) fail_at("invalid escape", pos_);
            v = v << 4 | static_cast<uint32_t>(h);
        }
        return v;
    };
    uint32_t cp = hex4();
    if (cp >= 0xDC80 && cp <= 0xDCFF) {
        // A lone \udcXX is the byte XX of a name that is not UTF-8, as Python's os.fsdecode reads
        // it and the writer writes it: the byte itself.
        buf += static_cast<char>(cp - 0xDC00);
        return;
    }
    // The rest of the trailing surrogates cannot stand alone: only DC80 to DCFF map to a byte, and
    // those have returned above.
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at("invalid unicode code point", pos_);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A leading surrogate must be followed at once by an escaped trailing one.
        if (pos_ + 1 >= n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            fail_at("invalid unicode code point", pos_);
        }
        pos_ += 2;
        const uint32_t lo = hex4();
        if (lo < 0xDC00 || lo > 0xDFFF) fail_at("invalid unicode code point", pos_);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    append_utf8(buf, cp);
}

// Without escapes the result is a view into text_ and buf is untouched; with an escape it is a
// view into buf, valid only until buf is next written. Keys and values use separate buffers, so
// reading a string value does not overwrite the current key.
std::string_view Reader::lex_string(std::string& buf) {
    assert(text_[pos_] == '"');
    const size_t n = text_.size();
    ++pos_;
    size_t run = pos_;  // start of the bytes not yet copied to buf
    bool escaped = false;
    for (;;) {
        if (pos_ == n) fail_at("EOF while parsing a string", pos_);
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') break;
        if (c == '\\') {
            if (!escaped) buf.clear();
            escaped = true;
            // Copies the plain bytes gathered since the last escape, then lets lex_escape add the
            // decoded one. For a\nb, buf receives "a", then the newline, and the "b" is appended
            // after the closing quote is found.
            buf.append(text_.substr(run, pos_ - run));
            ++pos_;
            lex_escape(buf);
            run = pos_;
        } else if (c < 0x20) {
            fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        } else if (c < 0x80) {
            ++pos_;
        } else {
            const long len = utf8_sequence(text_, pos_);
            if (len <= 0) {
                // Moves to the byte that breaks the sequence: for E2 82 41 the length is -2, so
                // the error points at 41. A sequence cut off by the end of the text is reported as
                // EOF instead.
                pos_ += static_cast<size_t>(-len);
                if (pos_ >= n) fail_at("EOF while parsing a string", n);
                fail_here("invalid unicode code point");
            }
            pos_ += static_cast<size_t>(len);
        }
    }
    const size_t end = pos_++;
    if (!escaped) return text_.substr(run, end - run);
    buf.append(text_.substr(run, end - run));
    return buf;
}

// Needs pos_ on the opening bracket, so peek() comes first. The depth check must precede the push,
// because it is what keeps the write inside stack_.
void Reader::begin_container(uint8_t kind) {
    if (depth_ == kMaxDepth) fail_here("recursion limit exceeded");
    ++pos_;
    stack_[depth_++] = kind | kFirst;
}

void Reader::begin_object() {
    if (peek() != Kind::Object) fail_type("a map");
    begin_container(kObject);
}

void Reader::begin_array() {
    if (peek() != Kind::Array) fail_type("a sequence");
    begin_container(kArray);
}

// Moves past the comma, if one is due, and reads a key; on the closing brace it pops the container
// and returns false. After true the caller must read or skip the value before calling again, or
// the colon stays pending.
bool Reader::next_key(std::string_view& key) {
    assert(depth_ > 0 && (stack_[depth_ - 1] & kObject) && !pending_colon_);
    uint8_t& top = stack_[depth_ - 1];
    skip_ws();
    if (pos_ == text_.size()) fail_at("EOF while parsing an object", pos_);
    char c = text_[pos_];
    if (c == '}') {
        ++pos_;
        --depth_;
        return false;
    }
    // Only a later key needs a comma before it. In "{,", kFirst is still set, so the comma falls
    // through to the key check and is refused there.
    if (!(top & kFirst)) {
        if (c != ',') fail_here("expected `,` or `}`");
        ++pos_;
        skip_ws();
        if (pos_ == text_.size()) fail_at("EOF while parsing a value", pos_);
        c = text_[pos_];
        if (c == '}') fail_here("trailing comma");
    }
    if (c != '"') fail_here("key must be a string");
    top &= static_cast<uint8_t>(~kFirst);
    key = lex_string(key_buf_);
    // Remembered so that StructReader can place unknown and duplicate field errors just after the
    // key, even though the cursor may have moved on.
    key_end_ = pos_;
    pending_colon_ = true;
    return true;
}

// Returns true with pos_ before the next element, which the caller must read before calling again.
// On the closing bracket it pops the container and returns false.
bool Reader::next_element() {
    assert(depth_ > 0 && !(stack_[depth_ - 1] & kObject) && !pending_colon_);
    uint8_t& top = stack_[depth_ - 1];
    skip_ws();
    if (pos_ == text_.size()) fail_at("EOF while parsing a list", pos_);
    const char c = text_[pos_];
    if (c == ']') {
        ++pos_;
        --depth_;
        return false;
    }
    if (top & kFirst) {
        top &= static_cast<uint8_t>(~kFirst);
        return true;
    }
    if (c != ',') fail_here("expected `,` or `]`");
    ++pos_;
    skip_ws();
    // Text ending right after the comma is not refused here; the read of the promised element
    // reports the EOF.
    if (pos_ < text_.size() && text_[pos_] == ']') fail_here("trailing comma");
    return true;
}

// Uses the container stack instead of recursion, so nesting costs no call stack and is bounded by
// kMaxDepth. In {"a":[1]} the depth goes 1, 2, then back to base as the inner loop closes both
// containers after the 1. Skipped text is still checked for syntax, but numbers are not converted,
// so 1e999 passes.
void Reader::skip_value() {
    const size_t base = depth_;
    do {
        switch (peek()) {
            case Kind::Array:
                begin_container(kArray);
                break;
            case Kind::Object:
                begin_container(kObject);
                break;
            case Kind::String:
                lex_string(str_buf_);
                break;
            case Kind::Number:
                lex_number();
                break;
            case Kind::Null:
                expect_literal("null");
                break;
            case Kind::Bool:
                expect_literal(text_[pos_] == 't' ? "true" : "false");
                break;
        }
        // Move on to the next value to read, closing every container that ends here.
        while (depth_ > base) {
            std::string_view key;
            const bool more = (stack_[depth_ - 1] & kObject) ? next_key(key) : next_element();
            if (more) break;
        }
    } while (depth_ > base);
}

// Meant to follow the outermost value: whitespace may remain, anything else is an error.
void Reader::finish() {
    skip_ws();
    if (pos_ != text_.size()) fail_here("trailing characters");
}

// A scalar is read in full first, so the message can quote it and the error lies just after it; if
// it is malformed, its own syntax error is thrown instead. Containers are reported just after the
// opening bracket, without reading their contents.
void Reader::fail_type(std::string_view expecting) {
    std::string unexpected;
    switch (peek()) {
        case Kind::Array:
            fail_at(fmt::format("invalid type: sequence, expected {}", expecting), pos_ + 1);
        case Kind::Object:
            fail_at(fmt::format("invalid type: map, expected {}", expecting), pos_ + 1);
        case Kind::Null:
            expect_literal("null");
            unexpected = "null";
            break;
        case Kind::Bool:
            unexpected = read_bool() ? "boolean `true`" : "boolean `false`";
            break;
        case Kind::Number: {
            const Number num = lex_number();
            unexpected = fmt::format("{} `{}`", num.integer ? "integer" : "floating point", num.lexeme);
            break;
        }
        case Kind::String:
            unexpected = "string " + shown::quoted(lex_string(str_buf_));
            break;
    }
    fail_at(fmt::format("invalid type: {}, expected {}", unexpected, expecting), pos_);
}

void Reader::read_null() {
    if (peek() != Kind::Null) fail_type("null");
    expect_literal("null");
}

bool Reader::read_bool() {
    if (peek() != Kind::Bool) fail_type("a boolean");
    const bool value = text_[pos_] == 't';
    expect_literal(value ? "true" : "false");
    return value;
}

__int128 Reader::read_integer(__int128 lo, __int128 hi, std::string_view expecting) {
    if (peek() != Kind::Number) fail_type(expecting);
    const Number num = lex_number();
    if (!num.integer) {
        fail_at(fmt::format("invalid type: floating point `{}`, expected {}", num.lexeme, expecting), pos_);
    }
    const bool negative = num.lexeme[0] == '-';
    const std::string_view digits = num.lexeme.substr(negative ? 1 : 0);
    // Twenty digits hold every 64-bit magnitude; anything longer is out of every range here.
    __int128 value = 0;
    // With no leading zeros, more than twenty digits means at least 10^20, beyond any 64-bit
    // value, and twenty digits cannot overflow the __int128 sum.
    bool fits = digits.size() <= 20;
    if (fits) {
        for (char c : digits) value = value * 10 + (c - '0');
        if (negative) value = -value;
        fits = value >= lo && value <= hi;
    }
    if (!fits) {
        fail_at(fmt::format("invalid value: integer `{}`, expected {}", num.lexeme, expecting), pos_);
    }
    return value;
}

// Underflow gives a zero with the number's sign, while overflow is an error.
double Reader::lexeme_to_double(const Number& num) {
    double value = 0;
    const char* first = num.lexeme.data();
    const char* last = first + num.lexeme.size();
    const auto [ptr, ec] = std::from_chars(first, last, value);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) {
        // from_chars reports both ends of the range. The decimal exponent of the leading
        // significant digit tells them apart: only a magnitude below 1 can underflow.
        const bool negative = num.lexeme[0] == '-';
        const std::string_view body = num.lexeme.substr(negative ? 1 : 0);
        const size_t e_at = body.find_first_of("eE");
        const std::string_view mantissa = body.substr(0, e_at);
        bool exp_negative = false;
        long long exponent = 0;
        if (e_at != std::string_view::npos) {
            std::string_view e = body.substr(e_at + 1);
            if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
                exp_negative = e[0] == '-';
                e.remove_prefix(1);
            }
            // The cap keeps a very long exponent from overflowing the arithmetic while leaving it
            // far beyond the range of a double.
            for (char c : e) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000LL);
        }
        if (exp_negative) exponent = -exponent;
        const size_t dot = mantissa.find('.');
        const std::string_view int_part = mantissa.substr(0, dot);
        const size_t int_digits =
            int_part.size() - std::min(int_part.find_first_not_of('0'), int_part.size());
        long long magnitude;  // value < 10^magnitude, and >= 10^(magnitude - 1)
        if (int_digits > 0) {
            magnitude = static_cast<long long>(int_digits) + exponent;
        } else {
            const std::string_view frac =
                dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
            // Zeros after the point lower the magnitude: 0.001e-400 gives -400 - 2 = -402, an
            // underflow. By contrast 12e400 gives 2 + 400 = 402 above, an overflow.
            magnitude = exponent - static_cast<long long>(std::min(frac.find_first_not_of('0'), frac.size()));
        }
        if (magnitude > 0) fail_at("number out of range", pos_);
        return negative ? -0.0 : 0.0;
    }
    return value;
}

double Reader::read_f64() {
    if (peek() != Kind::Number) fail_type("f64");
    return lexeme_to_double(lex_number());
}

float Reader::read_f32() {
    if (peek() != Kind::Number) fail_type("f32");
    const Number num = lex_number();
    // FLT_MAX plus half its unit in the last place: from here on a number rounds to infinity.
    constexpr double kSingleOverflow = 0x1.ffffffp+127;
    // An integer that fits 64 bits is rounded to single precision once, from the integer.
    if (num.integer && num.lexeme != "-0") {
        if (num.lexeme[0] == '-') {
            int64_t v;
            const auto [p, ec] = std::from_chars(num.lexeme.data(), num.lexeme.data() + num.lexeme.size(), v);
            (void)p;
            if (ec == std::errc{}) return static_cast<float>(v);
        } else {
            uint64_t v;
            const auto [p, ec] = std::from_chars(num.lexeme.data(), num.lexeme.data() + num.lexeme.size(), v);
            (void)p;
            if (ec == std::errc{}) return static_cast<float>(v);
        }
    }
    const double d = lexeme_to_double(num);
    if (std::fabs(d) >= kSingleOverflow) fail_at("number out of range", pos_);
    return static_cast<float>(d);
}

// The view may point into str_buf_, so it must be used or copied before the next string is read or
// skipped.
std::string_view Reader::read_str(std::string_view expecting) {
    if (peek() != Kind::String) fail_type(expecting);
    return lex_string(str_buf_);
}

// Returns the index of the exact match in variants, so the caller's order of names gives the
// result its meaning.
size_t Reader::read_enum(std::span<const std::string_view> variants, std::string_view expecting) {
    const std::string_view s = read_str(expecting);
    for (size_t i = 0; i < variants.size(); ++i) {
        if (variants[i] == s) return i;
    }
    fail_at(fmt::format("unknown variant `{}`, expected {}", shown::name(s), one_of(variants)), pos_);
}

// Opens the container at once, and next() then has to run to kEnd to close it. The field limit
// comes from the 64-bit masks, one bit per field. An array_max of 0 means the array form is not
// accepted.
StructReader::StructReader(Reader& r, const StructShape& shape) : r_(r), shape_(shape) {
    assert(shape.fields.size() <= 64);
    const Kind k = r.peek();
    if (k == Kind::Object) {
        r.begin_object();
    } else if (k == Kind::Array && shape.array_max > 0) {
        r.begin_array();
        array_ = true;
    } else {
        r.fail_type(shape.expecting);
    }
}

// Gives the index of the field whose value comes next, or kEnd; the caller must read that value
// before calling again. In an array the index is the element's position, so the elements follow
// the order of shape_.fields. The array form is checked against array_min and array_max, the
// object form against required.
size_t StructReader::next() {
    if (array_) {
        if (!r_.next_element()) {
            if (count_ < shape_.array_min) {
                r_.fail_at(fmt::format("invalid length {}, expected {}", count_, shape_.length_expecting),
                           r_.offset());
            }
            return kEnd;
        }
        if (count_ == shape_.array_max) {
            // Too long: count the rest for the message.
            size_t total = count_;
            // The element that next_element just announced is still unread, so it is skipped
            // before being counted. With array_max 2 and four elements, total goes from 2 to 4.
            do {
                r_.skip_value();
                ++total;
            } while (r_.next_element());
            r_.fail_at(fmt::format("invalid length {}, expected {}", total, shape_.length_expecting),
                       r_.offset());
        }
        return count_++;
    }
    std::string_view key;
    for (;;) {
        if (!r_.next_key(key)) {
            // The lowest missing bit is named, so the first absent field in shape order is
            // reported: required 0b110 with present 0b010 leaves 0b100, field 2.
            if (const uint64_t missing = shape_.required & ~present_) {
                r_.fail_at(fmt::format("missing field `{}`", shape_.fields[std::countr_zero(missing)]),
                           r_.offset());
            }
            return kEnd;
        }
        size_t i = 0;
        while (i < shape_.fields.size() && shape_.fields[i] != key) ++i;
        if (i == shape_.fields.size()) {
            if (shape_.deny_unknown) {
                r_.fail_at(fmt::format("unknown field `{}`, expected {}", shown::name(key), one_of(shape_.fields)),
                           r_.key_end());
            }
            r_.skip_value();
            continue;
        }
        const uint64_t bit = uint64_t{1} << i;
        if (seen_ & bit) r_.fail_at(fmt::format("duplicate field `{}`", shown::name(key)), r_.key_end());
        // Marked before the null check, so a key repeated after a null is still a duplicate.
        // present_ is set only for a value handed to the caller, so a required field given as null
        // counts as missing when null_as_absent is set.
        seen_ |= bit;
        if (shape_.null_as_absent && r_.peek() == Kind::Null) {
            r_.read_null();
            continue;
        }
        present_ |= bit;
        return i;
    }
}

}  // namespace engine::json
