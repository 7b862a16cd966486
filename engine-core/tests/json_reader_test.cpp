/*
 * Feeds short JSON texts to a `Reader` and compares what comes back as one string, which holds
 * either the values read or the full error message with its line and column. The table tests share
 * `read_or_error`, which builds a fresh reader for a text, runs a callback on it and then demands
 * the end of the document. `syntax`, `probe` and `abc` are thin callbacks over it for skipped
 * values, typed fields and struct policies. Two tests drive the reader or its position helper
 * directly, and the number test compares bit patterns with lines that come from a Python script.
 */
#include "engine/json/reader.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <sstream>

#include "support.h"

namespace engine::json {
namespace {

// One table row. Success and failure share the `expected` string, so a row pins the exact wording
// and position of an error as strictly as it pins a value.
struct Case {
    std::string text;
    std::string expected;  // the error message, or what was read
};

// What `read` makes of the document (then at its end), or the reading error.
template <class F>
std::string read_or_error(std::string_view text, F&& read) {
    // The reader is built inside the try block, so an `Error` from the constructor, the callback
    // or `finish` ends up as a message. Other exception types pass through and fail the test.
    try {
        Reader r(text);
        std::string out = read(r);
        // Reading a value does not look at what follows it. This call turns `{"u16":1}x` into
        // "trailing characters" at column 10, although the object itself was read without error.
        r.finish();
        return out;
    } catch (const Error& e) {
        // Whatever the callback had gathered before the error is lost, so an expected error never
        // carries a prefix of fields. The message needs the text again to state a line and column.
        return e.message(text);
    }
}

// Reads any one value and the end of the document.
std::string syntax(std::string_view text) {
    return read_or_error(text, [](Reader& r) {
        // Skipping checks the grammar, the escapes and the UTF-8 but converts no number, which is
        // why `1e400` passes here while `probe` rejects it for an `f64` field.
        r.skip_value();
        return std::string("ok");
    });
}

// Columns count from 1 and name the byte at which the reader gave up. In `[1 2]` that is the `2`
// at column 4. Where the text ends too soon it is the last byte read, so `[1,2` gives column 4,
// and an empty text gives column 0.
TEST(JsonReader, SyntaxErrorsAndTheirPositions) {
    // 128 open arrays are the deepest nesting accepted. The rows with 129 and with a million
    // brackets both fail at column 129, so the reader stops at the cap however long the input is.
    // The row with 200 braces fails earlier, at column 3, because a second `{` stands where a key
    // must be.
    const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1x2]", "expected `,` or `]` at line 1 column 3"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"[-x]", "invalid number at line 1 column 3"},
        {"[1e+]", "invalid number at line 1 column 5"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"[trUe]", "expected ident at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12G4")", "invalid escape at line 1 column 6"},
        {R"("\udc00")", "invalid unicode code point at line 1 column 7"},
        {R"("\udcff\udc80")", "ok"},  // bytes of a name that is not UTF-8
        {R"("\udc7f")", "invalid unicode code point at line 1 column 7"},
        {R"("\ud800")", "invalid unicode code point at line 1 column 7"},
        {R"("\ud800\u0041")", "invalid unicode code point at line 1 column 13"},
        {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3"},  // an encoded surrogate
        {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},      // an overlong form
        {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xE2\x82", "EOF while parsing a string at line 1 column 3"},
        {"\"\xF0\x9F\x98\x80\" ", "ok"},
        {R"("\ud83d\ude00\u0000\/")", "ok"},
        {"{\n  \"a\": [1,\n  2,,]}", "expected value at line 3 column 5"},
        {"[\"\xC3\xA9\", x]", "expected value at line 1 column 8"},  // columns count bytes
        {"[1e400, -1e-400, 1e999999999999]", "ok"},                  // skipped numbers are not converted
        {deep_ok, "ok"},
        {std::string(129, '['), "recursion limit exceeded at line 1 column 129"},
        {std::string(1'000'000, '['), "recursion limit exceeded at line 1 column 129"},
        {"[" + std::string(200, '{'), "key must be a string at line 1 column 3"},
    };
    // The cut to 40 bytes keeps the input of a million brackets out of the failure output.
    for (const Case& c : cases) EXPECT_EQ(syntax(c.text), c.expected) << "input: " << c.text.substr(0, 40);
}

// Each of the 64 rounds opens an object and an array, which makes 128 levels, the last depth
// allowed. A separate count for each kind would see only 64 and let the second text through.
TEST(JsonReader, NestingCapCountsArraysAndObjectsTogether) {
    std::string nested;
    for (int i = 0; i < 64; ++i) nested += "{\"k\":[";
    std::string closing;
    for (int i = 0; i < 64; ++i) closing += "]}";
    EXPECT_EQ(syntax(nested + closing), "ok");
    // One round is six bytes, so 64 rounds fill columns 1 to 384 and the extra `[` is column 385.
    // The reader fails there, before it can notice that the closing brackets are one short.
    EXPECT_EQ(syntax(nested + "[" + closing), "recursion limit exceeded at line 1 column 385");
}

// A record with one field of each kind the typed readers produce.
constexpr std::string_view kProbeFields[] = {"u16", "u32", "i32",  "i64", "f32",
                                             "f64", "str", "flag", "opt", "list"};
// Only the name and the fields are given, so the remaining policies keep their defaults: no field
// is required, unknown keys are skipped and an array in place of the object is an error.
constexpr StructShape kProbe{"struct Probe", kProbeFields};

// Reads a struct and writes each known field as `name=value ` in document order. The trailing
// space is part of the expected strings, and a document with only unknown keys gives an empty
// string.
std::string probe(std::string_view text, const StructShape& shape = kProbe) {
    return read_or_error(text, [&](Reader& r) {
        std::string out;
        // The callback gets the index of the matched key in `shape.fields` and must consume that
        // field's value. The case numbers below therefore follow the order of `kProbeFields`, and
        // moving or inserting a name there means renumbering them.
        read_struct(r, shape, [&](size_t i) {
            out += fmt::format("{}=", shape.fields[i]);
            switch (i) {
                case 0:
                    out += fmt::format("{}", r.read_u16());
                    break;
                case 1:
                    out += fmt::format("{}", r.read_u32());
                    break;
                case 2:
                    out += fmt::format("{}", r.read_i32());
                    break;
                case 3:
                    out += fmt::format("{}", r.read_i64());
                    break;
                case 4:
                    out += fmt::format("{}", r.read_f32());
                    break;
                case 5:
                    out += fmt::format("{}", r.read_f64());
                    break;
                case 6:
                    out += r.read_string();
                    break;
                case 7:
                    out += r.read_bool() ? "true" : "false";
                    break;
                case 8:
                    // A null comes back as an empty optional and prints as -42. A document holding
                    // -42 would print the same, so the rows use 7 for the present value.
                    out += fmt::format("{}", read_nullable(r, [&] { return r.read_i64(); }).value_or(-42));
                    break;
                case 9:
                    // The callback runs once for each element and leaves a comma after it, so
                    // `[1,2]` prints as `1,2,`.
                    read_array(r, [&] { out += fmt::format("{},", r.read_i64()); });
                    break;
            }
            out += ' ';
        });
        return out;
    });
}

// The widths are tested on both sides of their limits. A scalar of the wrong kind or size is
// reported at its last byte: in `{"u16":65536}` the number fills columns 8 to 12, and the error
// says 12. An array or object of the wrong kind is reported at its opening bracket, column 8 in
// the `u32` rows. Too large a float is an error, while too small a one becomes a zero that keeps
// its sign.
TEST(JsonReader, TypedFieldsWidthsAndKinds) {
    const Case cases[] = {
        {R"({"u16":65535})", "u16=65535 "},
        {R"({"u16":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 12"},
        {R"({"u32":4294967295})", "u32=4294967295 "},
        {R"({"u32":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
        {R"({"i32":2147483647})", "i32=2147483647 "},
        {R"({"i32":-2147483648})", "i32=-2147483648 "},
        {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
        {R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 18"},
        {R"({"i64":9223372036854775807})", "i64=9223372036854775807 "},
        {R"({"i64":-9223372036854775808})", "i64=-9223372036854775808 "},
        {R"({"i64":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
        {R"({"i64":18446744073709551616})",
         "invalid value: integer `18446744073709551616`, expected i64 at line 1 column 27"},
        {R"({"i64":123456789012345678901234567890})",
         "invalid value: integer `123456789012345678901234567890`, expected i64 at line 1 column 37"},
        {R"({"i64":-0})", "i64=0 "},
        {R"({"u32":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 10"},
        {R"({"u32":1e3})", "invalid type: floating point `1e3`, expected u32 at line 1 column 10"},
        {R"({"u32":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 10"},
        {R"({"u32":true})", "invalid type: boolean `true`, expected u32 at line 1 column 11"},
        {R"({"u32":null})", "invalid type: null, expected u32 at line 1 column 11"},
        {R"({"u32":[1]})", "invalid type: sequence, expected u32 at line 1 column 8"},
        {R"({"u32":{"a":1}})", "invalid type: map, expected u32 at line 1 column 8"},
        {R"({"u32":nul})", "expected ident at line 1 column 11"},
        {R"({"str":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
        {R"({"str":"a\"b\n"})", "str=a\"b\n "},
        {R"({"flag":0})", "invalid type: integer `0`, expected a boolean at line 1 column 9"},
        {R"({"f32":3})", "f32=3 "},
        {R"({"f32":16777217})", "f32=16777216 "},  // rounded once, from the integer
        {R"({"f32":0.1})", "f32=0.1 "},
        {R"({"f32":3.4028235e38})", "f32=3.4028235e+38 "},
        {R"({"f32":3.4028235677973362e38})", "f32=3.4028235e+38 "},  // rounds down to the largest single
        {R"({"f32":3.4028235677973366e38})", "number out of range at line 1 column 28"},  // a tie: up
        {R"({"f32":3.5e38})", "number out of range at line 1 column 13"},
        {R"({"f32":-1e39})", "number out of range at line 1 column 12"},
        {R"({"f32":1e400})", "number out of range at line 1 column 12"},
        {R"({"f64":-0})", "f64=-0 "},
        {R"({"f64":1e-400})", "f64=0 "},
        {R"({"f64":-1e-400})", "f64=-0 "},
        {R"({"f64":0.0000001e-320})", "f64=0 "},
        {R"({"f64":4.9e-324})", "f64=5e-324 "},
        {R"({"f64":1.7976931348623157e308})", "f64=1.7976931348623157e+308 "},
        {R"({"f64":1e400})", "number out of range at line 1 column 12"},
        {R"({"f64":-1.8e308})", "number out of range at line 1 column 15"},
        {R"({"f64":1000000e303})", "number out of range at line 1 column 18"},
        {R"({"f64":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 10"},
        {R"({"opt":null})", "opt=-42 "},
        {R"({"opt":7})", "opt=7 "},
        {R"({"opt":"7"})", "invalid type: string \"7\", expected i64 at line 1 column 10"},
        {R"({"list":[1,2]})", "list=1,2, "},
        {R"({"list":null})", "invalid type: null, expected a sequence at line 1 column 12"},
        {R"({"list":[1,"2"]})", "invalid type: string \"2\", expected i64 at line 1 column 14"},
        {R"({"\u0075\u0033\u0032":7})", "u32=7 "},  // keys match after unescaping
        {R"({"U32":7})", ""},                       // case matters: unknown, skipped
        {R"({"x":1,"x":[2,{"y":[]}],"u16":1})", "u16=1 "},
        {R"({"u16":1,"u16":2})", "duplicate field `u16` at line 1 column 14"},
        {R"({"x":[1,{"y":nul]}],"u16":"bad"})", "expected ident at line 1 column 17"},
        {R"({"u16":"bad","x":[1,{"y":nul]}]})",
         "invalid type: string \"bad\", expected u16 at line 1 column 12"},
        {R"([1])", "invalid type: sequence, expected struct Probe at line 1 column 1"},
        {R"({"u16":1}x)", "trailing characters at line 1 column 10"},
    };
    for (const Case& c : cases) EXPECT_EQ(probe(c.text), c.expected) << "input: " << c.text;
}

constexpr std::string_view kAbcFields[] = {"a", "b", "c"};

// Reads each field as an `i64`, so that only the shape passed in decides how missing, unknown,
// null and array input is treated.
std::string abc(std::string_view text, const StructShape& shape) {
    return read_or_error(text, [&](Reader& r) {
        std::string out;
        read_struct(r, shape, [&](size_t i) { out += fmt::format("{}={} ", shape.fields[i], r.read_i64()); });
        return out;
    });
}

// A missing field is reported at the closing brace, since only there is it certain that the key
// will not come, and the first missing field in shape order is the one named. `{}` lacks both `a`
// and `b` and reports `a` at column 2.
TEST(JsonReader, RequiredUnknownAndNullPolicies) {
    // Bit i of the mask makes field i required, so 0b011 asks for `a` and `b` and leaves `c`
    // optional.
    const StructShape strict{"struct Abc", kAbcFields, 0b011, /*deny_unknown=*/true};
    // A null counts as no value here, so a required `b` that is null is reported missing. The key
    // still counts as seen: a second `b` after a null one is a duplicate.
    const StructShape lenient{"struct Abc", kAbcFields, 0b011, false, /*null_as_absent=*/true};
    // This shape also accepts an array whose elements fill the fields by position. The length is
    // checked at the closing bracket after all elements are counted, so `[1,2,3,4,[5]]` reports
    // length 5 at column 13, not a failure at the fourth element.
    const StructShape arrays{"struct Abc", kAbcFields, 0b011, false,
                             false,        2,          3,     "struct Abc with 2 to 3 elements"};
    // Holds a pointer to one of the shapes above, which must outlive the rows.
    struct Row {
        const StructShape* shape;
        Case c;
    };
    const Row rows[] = {
        {&strict, {R"({"b":2,"a":1})", "b=2 a=1 "}},
        {&strict, {"{}", "missing field `a` at line 1 column 2"}},
        {&strict, {"{\"c\":3,\n\"b\":2 }", "missing field `a` at line 2 column 7"}},
        {&strict,
         {R"({"a":1,"z":2})", "unknown field `z`, expected one of `a`, `b`, `c` at line 1 column 10"}},
        {&strict, {R"({"a":null,"b":1})", "invalid type: null, expected i64 at line 1 column 9"}},
        {&lenient, {R"({"a":1,"b":null})", "missing field `b` at line 1 column 16"}},
        {&lenient, {R"({"a":1,"b":2,"c":null,"z":null})", "a=1 b=2 "}},
        {&lenient, {R"({"a":1,"b":null,"b":2})", "duplicate field `b` at line 1 column 19"}},
        {&arrays, {"[1,2]", "a=1 b=2 "}},
        {&arrays, {"[1,2,3]", "a=1 b=2 c=3 "}},
        {&arrays, {"[1]", "invalid length 1, expected struct Abc with 2 to 3 elements at line 1 column 3"}},
        {&arrays,
         {"[1,2,3,4,[5]]", "invalid length 5, expected struct Abc with 2 to 3 elements at line 1 column 13"}},
        {&strict, {"[1,2]", "invalid type: sequence, expected struct Abc at line 1 column 1"}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(abc(row.c.text, *row.shape), row.c.expected) << "input: " << row.c.text;
}

// The wording of a list depends on its length: one name stands alone, two are joined by "or", and
// three get "one of" with commas. `read_enum` returns the index of the matched name, so reordering
// a list changes the results.
TEST(JsonReader, VariantsAndTheirLists) {
    constexpr std::string_view one[] = {"a"};
    constexpr std::string_view two[] = {"a", "b"};
    constexpr std::string_view three[] = {"a", "b", "c"};
    EXPECT_EQ(one_of(one), "`a`");
    EXPECT_EQ(one_of(two), "`a` or `b`");
    EXPECT_EQ(one_of(three), "one of `a`, `b`, `c`");
    const auto variant = [&](std::string_view text) {
        return read_or_error(text, [&](Reader& r) { return std::to_string(r.read_enum(three, "enum Abc")); });
    };
    EXPECT_EQ(variant(R"("c")"), "2");
    EXPECT_EQ(variant(R"("C")"), "unknown variant `C`, expected one of `a`, `b`, `c` at line 1 column 3");
    EXPECT_EQ(variant("1"), "invalid type: integer `1`, expected enum Abc at line 1 column 1");
    EXPECT_EQ(variant(R"({"a":null})"), "invalid type: map, expected enum Abc at line 1 column 1");
}

// Shows how to read an object whose tag may come after the fields that depend on it: mark, scan
// for the tag, rewind, then read for real.
TEST(JsonReader, RewindReadsTheSameValueAgain) {
    const std::string_view text = R"({"band":{"freq":3000,"q":1.5,"type":"peaking"},"next":1})";
    Reader r(text);
    r.begin_object();
    std::string_view key;
    ASSERT_TRUE(r.next_key(key));
    ASSERT_EQ(key, "band");
    // The mark is taken after the key and before its value, so a rewind lands on the `{` of the
    // band and the second pass has to call `begin_object` again.
    const Reader::Mark at_band = r.mark();
    // First pass: find the tag, which comes last.
    std::string type;
    r.begin_object();
    while (r.next_key(key)) {
        if (key == "type") {
            type = r.read_string();
        } else {
            // Each value has to be consumed, wanted or not, before the next call of `next_key`, or
            // the reader would still stand on the value.
            r.skip_value();
        }
    }
    EXPECT_EQ(type, "peaking");
    // Second pass from the mark: the same tokens, then the document goes on.
    r.rewind(at_band);
    double freq = 0;
    r.begin_object();
    while (r.next_key(key)) {
        if (key == "freq") {
            freq = r.read_f64();
        } else {
            r.skip_value();
        }
    }
    EXPECT_EQ(freq, 3000);
    // The second pass ended behind the closing brace of the band, so the outer object continues
    // with its next key as if the band had been read once.
    ASSERT_TRUE(r.next_key(key));
    EXPECT_EQ(key, "next");
    EXPECT_EQ(r.read_u32(), 1u);
    EXPECT_FALSE(r.next_key(key));
    r.finish();
}

// Number readings agree with Python's float() and int(), and with numpy's narrowing, on a
// random sample of lexemes: long mantissas, extreme exponents, halfway cases, and the shortest
// forms of random singles (which are read through a double).
TEST(JsonReader, NumbersAgreeWithPython) {
    // The fixed seed makes a failure repeat under the same build. The sample may differ between
    // standard libraries, since the distribution's algorithm is not fixed by the standard.
    std::mt19937_64 rng(5);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Makes n digits. The first is kept from being zero for integer parts, because JSON rejects a
    // form such as `01`; fractions may start with zero.
    auto digits = [&](int n, bool lead_nonzero) {
        std::string d;
        for (int i = 0; i < n; ++i) d += static_cast<char>('0' + uniform(i == 0 && lead_nonzero ? 1 : 0, 9));
        return d;
    };
    // Fixed lexemes at known edges. For example, 16777217 is 2^24 + 1, halfway between two
    // singles, and 9007199254740993 is 2^53 + 1, halfway between two doubles.
    std::vector<std::string> lexemes = {"0",
                                        "-0",
                                        "16777217",
                                        "-16777217",
                                        "9007199254740993",
                                        "18446744073709551615",
                                        "18446744073709551616",
                                        "-9223372036854775808",
                                        "-9223372036854775809",
                                        "3.4028235e38",
                                        "3.4028236e38",
                                        "3.40282357e38",
                                        "1.4e-45",
                                        "7e-46",
                                        "7.1e-46",
                                        "2.4703282292062328e-324",
                                        "2.4703282292062327e-324",
                                        "1.7976931348623158e308",
                                        "1.7976931348623159e308",
                                        "1e999999999999",
                                        "-1e-999999999999",
                                        "0.0e99999"};
    for (int i = 0; i < 4000; ++i) {
        std::string x = uniform(0, 1) ? "-" : "";
        switch (uniform(0, 3)) {
            case 0:
                x += uniform(0, 5) ? digits(uniform(1, 25), true) : "0";
                break;
            case 1:
                x += digits(uniform(1, 3), true) + "." + digits(uniform(1, 25), false);
                break;
            case 2:
                x += (uniform(0, 1) ? "0" : digits(uniform(1, 20), true)) + "." +
                     digits(uniform(1, 20), false) + "e" + (uniform(0, 1) ? "-" : "+") +
                     std::to_string(uniform(0, 400));
                break;
            default: {
                char buf[32];
                const float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
                // Random bits can form an infinity or a NaN, which JSON cannot write. The
                // `continue` belongs to the outer loop, so such a draw adds no lexeme and the
                // sample can fall short of 4000.
                if (!std::isfinite(f)) continue;
                // `to_chars` writes no terminating zero, so the end pointer it returns marks the
                // length. The assignment also drops the sign drawn above, as the float brings its
                // own.
                x = std::string(buf, std::to_chars(buf, buf + sizeof buf, f).ptr);
                Reader r(x);  // the shortest form of a single reads back as that single
                EXPECT_EQ(std::bit_cast<uint32_t>(r.read_f32()), std::bit_cast<uint32_t>(f)) << x;
            }
        }
        lexemes.push_back(x);
    }
    std::string cases;
    std::vector<std::string> ours;
    for (const std::string& x : lexemes) {
        cases += x + "\n";
        // Every reading starts from a new reader on the same lexeme, so an error in one type does
        // not affect the other two.
        const auto read = [&](auto f) { return read_or_error(x, [&](Reader& r) { return f(r); }); };
        // Bit patterns instead of decimals make the comparison exact and keep 0 apart from -0.
        const std::string f64 =
            read([](Reader& r) { return fmt::format("{:016x}", std::bit_cast<uint64_t>(r.read_f64())); });
        const std::string f32 =
            read([](Reader& r) { return fmt::format("{:08x}", std::bit_cast<uint32_t>(r.read_f32())); });
        const std::string i64 = read([](Reader& r) { return std::to_string(r.read_i64()); });
        // Reduces any error to `E`, because only the fact of a rejection is compared with Python,
        // not its wording. The lexeme 1.5 gives `3ff8000000000000 3fc00000 E`: it is a double and
        // a single but no integer.
        const auto err = [](const std::string& s) {
            return s.find(" at line ") != std::string::npos ? std::string("E") : s;
        };
        ours.push_back(err(f64) + " " + err(f32) + " " + err(i64));
    }
    const std::vector<std::string> expected = test::oracle_lines("number_oracle.py", cases);
    // Must stop the test on a difference, because the loop below indexes both lists by the size of
    // `ours` and pairs them by position.
    ASSERT_EQ(expected.size(), ours.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        // Counts every mismatch but prints only the first ten; the check after the loop then
        // reports the total.
        if (ours[i] != expected[i] && ++mismatches <= 10) {
            ADD_FAILURE() << lexemes[i] << ": ours " << ours[i] << ", Python " << expected[i];
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(JsonReader, PositionsCountLinesAndBytes) {
    EXPECT_EQ(position_of("", 0), (Position{1, 0}));
    EXPECT_EQ(position_of("ab\ncd", 5), (Position{2, 2}));
    EXPECT_EQ(position_of("ab\n", 3), (Position{2, 0}));
    EXPECT_EQ(position_of("ab", 99), (Position{1, 2}));
}

}  // namespace
}  // namespace engine::json
