// Strict JSON reader shared by every document the engine reads (the engine timeline, clip
// sidecars, command arguments, parameter files).
//
// `Reader` is a pull parser over the text: typed readers take values in text order, so the
// first problem in the text is the one reported, whether it is a syntax error or a value of
// the wrong kind. Nesting is tracked on a fixed stack (at most `kMaxDepth` levels), skipping
// an unknown value is a loop rather than a recursion, and nothing is parsed ahead of what the
// caller asks for. Failures are thrown as `json::Error` and caught by each document's entry
// point, which turns them into its own error (or into a silent refusal).
//
// Error descriptions follow one vocabulary that the user interface matches:
//   missing field `x`; duplicate field `x`; unknown field `x`, expected one of `a`, `b`;
//   unknown variant `x`, expected `a` or `b`; invalid type: integer `-1`, expected u16;
//   invalid value: integer `70000`, expected u16; invalid length 3, expected ...;
//   and the syntax descriptions ("EOF while parsing an object", "trailing characters", ...).
// A key or a string of the document in a description is shown as every message shows a text
// from outside (shown::name, between the backticks; shown::quoted for a string's value), so
// that it can neither break the line nor drive the terminal.
// `Error::message` appends "at line L column C": L counts from 1, C counts the bytes of the
// line up to and including the offending byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace engine::json {

// Length of the well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80), or the negated
// offset (from i) of the first byte that breaks it; 0 for a byte that cannot start one.
long utf8_sequence(std::string_view s, size_t i);

// Deepest nesting of arrays and objects a document may have.
inline constexpr size_t kMaxDepth = 128;

// A reading failure. `index` is the byte index just past the offending byte (the length of
// the text for a premature end), from which the line and column follow.
struct Error {
    std::string description;
    size_t index = 0;

    // "{description} at line {L} column {C}".
    std::string message(std::string_view text) const;
};

struct Position {
    size_t line = 1;
    size_t column = 0;
    bool operator==(const Position&) const = default;
};
// Line and column of the byte before `index`: lines count from 1, columns count bytes.
Position position_of(std::string_view text, size_t index);

// The kind of the next value, known from its first byte.
enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    std::string_view text() const { return text_; }
    // Index just past the last byte consumed.
    size_t offset() const { return pos_; }

    // Kind of the next value (after the ':' of a key just read); does not consume it.
    Kind peek();

    void read_null();
    bool read_bool();
    // A JSON integer within [lo, hi]; a fraction or exponent form is an invalid type, an
    // integer outside the range an invalid value. `expecting` names the target ("u16").
    __int128 read_integer(__int128 lo, __int128 hi, std::string_view expecting);
    uint16_t read_u16() { return static_cast<uint16_t>(read_integer(0, UINT16_MAX, "u16")); }
    uint32_t read_u32() { return static_cast<uint32_t>(read_integer(0, UINT32_MAX, "u32")); }
    uint64_t read_u64() { return static_cast<uint64_t>(read_integer(0, UINT64_MAX, "u64")); }
    int32_t read_i32() { return static_cast<int32_t>(read_integer(INT32_MIN, INT32_MAX, "i32")); }
    int64_t read_i64() { return static_cast<int64_t>(read_integer(INT64_MIN, INT64_MAX, "i64")); }
    // Any JSON number. A value beyond the double range is an error ("number out of range"); one
    // too small for a double reads as zero of its sign.
    double read_f64();
    // Any JSON number, narrowed to single precision (an integer directly, anything else through
    // double). A value that would round to an infinity is an error ("number out of range"), as
    // for read_f64, so every value read is finite and writes back as a number.
    float read_f32();
    // A string, unescaped. The view stays valid until the next string or key is read.
    std::string_view read_str(std::string_view expecting = "a string");
    std::string read_string(std::string_view expecting = "a string") {
        return std::string(read_str(expecting));
    }
    // A string naming one of `variants`; returns its index.
    size_t read_enum(std::span<const std::string_view> variants, std::string_view expecting);

    // Consumes one complete value of any kind, checking its syntax.
    void skip_value();

    // Objects: begin_object() at '{', then next_key() until it returns false (having consumed
    // the '}'). After a key, exactly one value must be read or skipped.
    void begin_object();
    bool next_key(std::string_view& key);
    // Index just past the closing quote of the last key read.
    size_t key_end() const { return key_end_; }

    // Arrays: begin_array() at '[', then next_element() until it returns false (having consumed
    // the ']'); each true is followed by reading or skipping one value.
    void begin_array();
    bool next_element();

    // The end of the document: only whitespace may follow the root value.
    void finish();

    // A place in the text to come back to, taken before a value; reading again from it gives
    // the same tokens (for records whose layout is decided by a key that may come late).
    struct Mark {
        size_t pos;
        size_t depth;
        bool pending_colon;
    };
    Mark mark() const { return {pos_, depth_, pending_colon_}; }
    void rewind(const Mark& m) {
        pos_ = m.pos;
        depth_ = m.depth;
        pending_colon_ = m.pending_colon;
    }

    [[noreturn]] void fail_at(std::string description, size_t index) const;
    // Invalid type: describes (and consumes, for a scalar) the next value.
    [[noreturn]] void fail_type(std::string_view expecting);

private:
    struct Number {
        std::string_view lexeme;
        bool integer;
    };

    void skip_ws();
    void value_start();
    [[noreturn]] void fail_here(const char* description) const;
    void expect_literal(std::string_view word);
    Number lex_number();
    std::string_view lex_string(std::string& buf);
    void lex_escape(std::string& buf);
    void begin_container(uint8_t kind);
    double lexeme_to_double(const Number& n);

    std::string_view text_;
    size_t pos_ = 0;
    size_t depth_ = 0;
    bool pending_colon_ = false;
    size_t key_end_ = 0;
    std::array<uint8_t, kMaxDepth> stack_{};
    std::string key_buf_;
    std::string str_buf_;
};

// How a JSON object becomes a record. Field order is declaration order: the first missing
// required field is reported, and array forms hold the fields in that order.
struct StructShape {
    std::string_view expecting;                // "struct Clip", used in type errors
    std::span<const std::string_view> fields;  // at most 64
    uint64_t required = 0;                     // bit i set: fields[i] must be present
    bool deny_unknown = false;                 // an unknown key is an error, not skipped
    bool null_as_absent = false;               // a null value counts as the field being absent
    // Array form: accepted with array_min..array_max elements when array_max > 0; the i-th
    // element is field i. `length_expecting` completes "invalid length N, expected ...".
    size_t array_min = 0;
    size_t array_max = 0;
    std::string_view length_expecting = {};
};

constexpr uint64_t all_fields(size_t n) {
    return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
}

// Walks the fields of one record; `next()` returns the index of the next field whose value
// the caller must now read, or `kEnd` once the record has ended (with the missing-field and
// length checks done).
class StructReader {
public:
    static constexpr size_t kEnd = SIZE_MAX;
    StructReader(Reader& r, const StructShape& shape);
    size_t next();

private:
    Reader& r_;
    const StructShape& shape_;
    bool array_ = false;
    size_t count_ = 0;
    uint64_t seen_ = 0;
    uint64_t present_ = 0;
};

template <class OnField>
void read_struct(Reader& r, const StructShape& shape, OnField&& on_field) {
    StructReader s(r, shape);
    for (size_t i; (i = s.next()) != StructReader::kEnd;) on_field(i);
}

// A JSON array, calling `each()` once per element to read it.
template <class F>
void read_array(Reader& r, F&& each, std::string_view expecting = "a sequence") {
    if (r.peek() != Kind::Array) r.fail_type(expecting);
    r.begin_array();
    while (r.next_element()) each();
}

// Null reads as an empty optional; anything else through `read`.
template <class F>
auto read_nullable(Reader& r, F&& read) -> std::optional<decltype(read())> {
    if (r.peek() == Kind::Null) {
        r.read_null();
        return std::nullopt;
    }
    return read();
}

}  // namespace engine::json
