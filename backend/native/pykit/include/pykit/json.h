#pragma once
// json.dumps over Python objects, byte for byte (CPython's C encoder, indent=None): the
// canonical texts that digests, keys and cache files are made from.
//
//   // json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=True, allow_nan=False)
//   std::string text = pykit::json_dumps_utf8(obj, {.sort_keys = true, .item_separator = ",",
//                                                   .key_separator = ":", .allow_nan = false});
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

namespace pykit {

namespace nb = nanobind;

// What a write hook writes into: the writer's own text, with its escaping rules.
class JsonSink {
public:
    virtual void raw(std::string_view text) = 0;   // appended as it stands
    virtual void string(nb::handle text) = 0;      // a str, quoted and escaped as the options say
    virtual void integer(nb::handle value) = 0;    // an int in decimal, at any size
    virtual void value(nb::handle value) = 0;      // any value, written as the writer writes it

protected:
    ~JsonSink() = default;
};

struct JsonOptions {
    bool sort_keys = false;
    std::string_view item_separator = ", ";
    std::string_view key_separator = ": ";
    bool ensure_ascii = true;
    bool allow_nan = true;
    // Called for any other type, its result written instead; None raises TypeError("Object
    // of type X is not JSON serializable").
    nb::handle default_fn = nb::handle();
    // Asked first for a value the writer does not write itself: writes the value's JSON text
    // into the sink and returns true, or returns false to leave it to default_fn. What it
    // writes through sink.value() is checked for cycles among the containers the writer
    // meets; the value itself is not marked.
    bool (*write_hook)(nb::handle value, JsonSink& sink) = nullptr;
};

// json.dumps(obj, ...) as a Python str (GIL held). As in Python: bool before int; ints of any
// size (written in full, beyond int's 4300-digit text limit); floats by repr, NaN/Infinity
// unless allow_nan is false (ValueError "Out of range float values are not JSON compliant");
// dict keys str/int/float/bool/None, sorted by Python comparison; lists and tuples as
// arrays; "Circular reference detected"; RecursionError on deep nesting.
nb::str json_dumps(nb::handle obj, const JsonOptions& options = {});

// json.dumps(obj, ...).encode("utf-8"): the UTF-8 bytes. Without ensure_ascii a lone
// surrogate raises the UnicodeEncodeError that .encode() raises; it is never replaced.
std::string json_dumps_utf8(nb::handle obj, const JsonOptions& options = {});

}  // namespace pykit
