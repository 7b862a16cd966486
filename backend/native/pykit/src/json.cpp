/*
 * Serializes Python objects to JSON in the manner of json.dumps, as a str or as UTF-8 bytes.
 * JsonWriter walks the object recursively and appends to one buffer: write picks a branch by type,
 * containers come back to it for each element, and other types go to write_hook or default_fn.
 * Marker follows the containers on the current path to catch cycles, and Recursion counts depth
 * against Python's limit. The entry points then look at the surrogate flag to choose how the
 * buffer is decoded or encoded.
 */
#include "pykit/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pykit/bigint.h"
#include "pykit/errors.h"
#include "pykit/pyfloat.h"

namespace pykit {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable ASCII other than the quote and the backslash: written as it stands in every mode.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    // DEL (0x7f) stays out of the table: it is escaped under ensure_ascii and written as it stands
    // otherwise.
    for (int c = ' '; c <= '~'; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

// Writes the text as UTF-8, with surrogate code points encoded like any other (the
// "surrogatepass" form), and remembers whether one was written.
class JsonWriter final : public JsonSink {
public:
    explicit JsonWriter(const JsonOptions& options) : opt_(options) {}

    void write(nb::handle obj);
    // Appended unchecked: the caller must pass valid JSON text in UTF-8, and surrogates in it do
    // not set wrote_surrogate_.
    void raw(std::string_view text) override { out_ += text; }
    void string(nb::handle text) override { write_string(text); }
    void integer(nb::handle value) override { write_int(value); }
    // The way back into the writer for a write_hook with nested values; it counts a level of depth
    // as the writer's own containers do.
    void value(nb::handle value) override {
        Recursion guard;
        write(value);
    }
    const std::string& text() const { return out_; }
    bool wrote_surrogate() const { return wrote_surrogate_; }

private:
    void write_string(nb::handle str);
    void write_float(double x);
    void write_int(nb::handle value);
    void write_array(nb::handle seq);
    void write_object(nb::handle dict);
    bool write_text_keyed(nb::handle dict);
    void write_entry(bool& first, nb::handle key, nb::handle value);
    void write_default(nb::handle obj);
    void put_code_point(Py_UCS4 c);
    void put_char(Py_UCS4 c);  // one character that is not plain, escaped as the options say
    void put_escape(Py_UCS4 c);

    // Marks a container as being written; meeting it again among its own contents is a cycle.
    // The containers being written are the path from the root: searched in place near the
    // root, through a set deeper down.
    static constexpr std::size_t kShallow = 32;
    struct Marker {
        Marker(JsonWriter& w, nb::handle obj) : w_(w), obj_(obj.ptr()) {
            auto& path = w_.path_;
            // With 40 containers open, the first 32 are searched one by one and the other 8 are
            // looked up in deep_.
            const std::size_t near = std::min(path.size(), kShallow);
            if (std::find(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(near), obj_) !=
                    path.begin() + static_cast<std::ptrdiff_t>(near) ||
                (path.size() >= kShallow && !w_.deep_.insert(obj_).second))
                raise(PyExc_ValueError, "Circular reference detected");
            // Comes after the check because a constructor that throws gets no destructor call, so
            // path_ must still be unchanged at that point.
            path.push_back(obj_);
        }
        ~Marker() {
            w_.path_.pop_back();
            // Tested after the pop, so the size is the one the constructor saw before its push,
            // and exactly the entries it inserted are erased.
            if (w_.path_.size() >= kShallow) w_.deep_.erase(obj_);
        }
        JsonWriter& w_;
        PyObject* obj_;
    };
    struct Recursion {
        Recursion() {
            if (Py_EnterRecursiveCall(" while encoding a JSON object")) throw nb::python_error();
        }
        ~Recursion() { Py_LeaveRecursiveCall(); }
    };

    // Held by reference: the options must outlive the writer.
    const JsonOptions& opt_;
    std::string out_;
    // Borrowed pointers compared by identity, so two equal but distinct containers, or one
    // container met twice side by side, are no cycle.
    std::vector<PyObject*> path_;
    std::unordered_set<PyObject*> deep_;
    bool wrote_surrogate_ = false;
};

// True and False are tested before PyLong_Check, which they also pass and which would write them
// as 1 and 0. The type checks accept subclasses, so an int or dict subclass is written like its
// base and never reaches default_fn.
void JsonWriter::write(nb::handle obj) {
    PyObject* o = obj.ptr();
    if (o == Py_None)
        out_ += "null";
    else if (o == Py_True)
        out_ += "true";
    else if (o == Py_False)
        out_ += "false";
    else if (PyUnicode_Check(o))
        write_string(obj);
    else if (PyLong_Check(o))
        write_int(obj);
    else if (PyFloat_Check(o))
        write_float(PyFloat_AS_DOUBLE(o));
    else if (PyList_Check(o) || PyTuple_Check(o))
        write_array(obj);
    else if (PyDict_Check(o))
        write_object(obj);
    else
        write_default(obj);
}

void JsonWriter::write_float(double x) {
    if (!std::isfinite(x)) {
        if (!opt_.allow_nan) raise(PyExc_ValueError, "Out of range float values are not JSON compliant");
        out_ += std::isnan(x) ? "NaN" : x > 0 ? "Infinity" : "-Infinity";
        return;
    }
    out_ += float_repr(x);  // float.__repr__, also for float subclasses
}

void JsonWriter::write_int(nb::handle value) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (!overflow) {
        // -1 is also an ordinary value, so only the error indicator tells a failure apart.
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        // The longest long long, -9223372036854775808, takes 20 characters; to_chars adds no
        // terminator, and append stops at the end pointer it returns.
        char buf[24];
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
        return;
    }
    out_ += to_mpz(value).get_str(10);  // int.__repr__ of the value, without a digit limit
}

void JsonWriter::put_escape(Py_UCS4 c) {
    out_ += '\\';
    switch (c) {
        case '\\':
            out_ += '\\';
            return;
        case '"':
            out_ += '"';
            return;
        case '\b':
            out_ += 'b';
            return;
        case '\f':
            out_ += 'f';
            return;
        case '\n':
            out_ += 'n';
            return;
        case '\r':
            out_ += 'r';
            return;
        case '\t':
            out_ += 't';
            return;
        default:
            break;
    }
    if (c >= 0x10000) {  // a UTF-16 surrogate pair
        // U+1F600 gives 0xD7C0 + 0x7D = 0xD83D here, and 0xDC00 + 0x200 = 0xDE00 for the low half
        // below.
        const Py_UCS4 high = 0xD800 - (0x10000 >> 10) + (c >> 10);
        out_ += 'u';
        for (int shift = 12; shift >= 0; shift -= 4) out_ += kHex[(high >> shift) & 0xF];
        out_ += '\\';
        // The low half replaces c and is written by the code shared with single escapes.
        c = 0xDC00 + (c & 0x3FF);
    }
    out_ += 'u';
    for (int shift = 12; shift >= 0; shift -= 4) out_ += kHex[(c >> shift) & 0xF];
}

// Encodes by hand in one to four bytes; U+00E9, for example, becomes 0xC3 0xA9.
void JsonWriter::put_code_point(Py_UCS4 c) {
    if (c < 0x80) {
        out_ += static_cast<char>(c);
    } else if (c < 0x800) {
        out_ += static_cast<char>(0xC0 | (c >> 6));
        out_ += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // Strict UTF-8 decoding rejects these bytes, so the entry points need to know that they
        // are in the buffer.
        if (c >= 0xD800 && c <= 0xDFFF) wrote_surrogate_ = true;
        out_ += static_cast<char>(0xE0 | (c >> 12));
        out_ += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out_ += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out_ += static_cast<char>(0xF0 | (c >> 18));
        out_ += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out_ += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out_ += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void JsonWriter::put_char(Py_UCS4 c) {
    // Without ensure_ascii only the characters that JSON forbids inside a string are escaped.
    if (opt_.ensure_ascii || c == '\\' || c == '"' || c < ' ')
        put_escape(c);
    else
        put_code_point(c);
}

void JsonWriter::write_string(nb::handle str) {
    PyObject* s = str.ptr();
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    out_ += '"';
    // One-byte strings hold Latin-1, not UTF-8, so bytes from 0x80 up are not plain and go through
    // put_char to be escaped or encoded.
    if (kind == PyUnicode_1BYTE_KIND) {
        // Runs of plain characters are appended whole.
        const auto* bytes = static_cast<const unsigned char*>(data);
        // For ab"c this appends ab, escapes the quote, resumes at c and stops when the run reaches
        // the end.
        for (Py_ssize_t i = 0; i < n;) {
            Py_ssize_t j = i;
            while (j < n && kPlain[bytes[j]]) ++j;
            out_.append(reinterpret_cast<const char*>(bytes + i), static_cast<size_t>(j - i));
            if (j == n) break;
            put_char(bytes[j]);
            i = j + 1;
        }
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c < 0x80 && kPlain[c])
                out_ += static_cast<char>(c);
            else
                put_char(c);
        }
    }
    out_ += '"';
}

void JsonWriter::write_array(nb::handle seq) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    // An empty container cannot contain itself, so it needs no Marker.
    if (n == 0) {
        out_ += "[]";
        return;
    }
    Marker marker(*this, seq);
    out_ += '[';
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) out_ += opt_.item_separator;
        // Holds its own reference, because a hook or default_fn called while the item is written
        // may remove it from the list.
        nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i));
        Recursion guard;
        write(item);
    }
    out_ += ']';
}

// Python's order of two str keys: by code point.
bool text_less(PyObject* a, PyObject* b) {
    if (PyUnicode_KIND(a) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(b) == PyUnicode_1BYTE_KIND) {
        const Py_ssize_t na = PyUnicode_GET_LENGTH(a), nb = PyUnicode_GET_LENGTH(b);
        // Each byte is one code point here, so memcmp gives the right order; after an equal prefix
        // the shorter key comes first, "ab" before "abc".
        const int c = std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(std::min(na, nb)));
        return c < 0 || (c == 0 && na < nb);
    }
    return PyUnicode_Compare(a, b) < 0;
}

void JsonWriter::write_entry(bool& first, nb::handle key, nb::handle value) {
    PyObject* k = key.ptr();
    if (!first) out_ += opt_.item_separator;
    first = false;
    if (PyUnicode_Check(k)) {
        write_string(key);
    } else {
        // Other keys become strings: their JSON text, quoted (it needs no escaping).
        if (!PyFloat_Check(k) && !PyLong_Check(k) && k != Py_None) {
            PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s", Py_TYPE(k)->tp_name);
            throw nb::python_error();
        }
        // The key 1 becomes "1", True becomes "true" and None becomes "null".
        out_ += '"';
        write(key);
        out_ += '"';
    }
    out_ += opt_.key_separator;
    Recursion guard;
    write(value);
}

// A plain dict whose keys are all plain str, written without building its items list: the
// order is the one sorting the items gives. Returns false, having written nothing, for any
// other dict.
bool JsonWriter::write_text_keyed(nb::handle dict) {
    if (!PyDict_CheckExact(dict.ptr())) return false;
    // The entries are copied with their own references, since writing a value can run Python code
    // that changes the dict, which a PyDict_Next loop does not allow.
    std::vector<std::pair<nb::object, nb::object>> items;
    items.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict.ptr())));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        items.emplace_back(nb::borrow(key), nb::borrow(value));
    }
    // The keys of a dict are distinct, so values never decide the order and an unstable sort gives
    // the same result as a stable one.
    if (opt_.sort_keys)
        std::sort(items.begin(), items.end(),
                  [](const auto& a, const auto& b) { return text_less(a.first.ptr(), b.first.ptr()); });
    out_ += '{';
    bool first = true;
    for (const auto& [k, v] : items) write_entry(first, k, v);
    out_ += '}';
    return true;
}

void JsonWriter::write_object(nb::handle dict) {
    if (PyDict_GET_SIZE(dict.ptr()) == 0) {
        out_ += "{}";
        return;
    }
    // Stands before both ways of writing the dict, so each is covered by the cycle check.
    Marker marker(*this, dict);
    if (write_text_keyed(dict)) return;
    out_ += '{';
    // For a dict subclass this calls its own items method, which may return anything iterable,
    // hence the check for pairs in the loop.
    nb::object items = nb::steal(PyMapping_Items(dict.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    // Compares whole pairs as Python does, so keys that cannot be ordered, such as 1 and "a",
    // raise TypeError.
    if (opt_.sort_keys && PyList_Sort(items.ptr()) != 0) throw nb::python_error();
    bool first = true;
    for (nb::handle item : items) {
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2)
            raise(PyExc_ValueError, "items must return 2-tuples");
        write_entry(first, PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1));
    }
    out_ += '}';
}

void JsonWriter::write_default(nb::handle obj) {
    // A hook that returns true has written the value itself. It runs before Marker, so an object
    // it handles is not entered in the path.
    if (opt_.write_hook && opt_.write_hook(obj, *this)) return;
    // Stays in force while the replacement is written, so a default_fn that returns its own
    // argument is reported as a circular reference.
    Marker marker(*this, obj);
    if (!opt_.default_fn.is_valid() || opt_.default_fn.is_none()) {
        nb::object name = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))).attr("__name__");
        PyErr_Format(PyExc_TypeError, "Object of type %U is not JSON serializable", name.ptr());
        throw nb::python_error();
    }
    nb::object replacement = opt_.default_fn(obj);
    Recursion guard;
    write(replacement);
}

}  // namespace

nb::str json_dumps(nb::handle obj, const JsonOptions& options) {
    JsonWriter w(options);
    w.write(obj);
    const std::string& t = w.text();
    // The surrogatepass handler turns the three-byte forms back into the same lone surrogates, so
    // the resulting str keeps them as the input had them.
    PyObject* s = PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()),
                                       w.wrote_surrogate() ? "surrogatepass" : nullptr);
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

std::string json_dumps_utf8(nb::handle obj, const JsonOptions& options) {
    JsonWriter w(options);
    w.write(obj);
    if (!w.wrote_surrogate()) return w.text();
    // Encoding the text strictly raises exactly what str.encode("utf-8") raises.
    const std::string& t = w.text();
    // Rebuilds the str first, so that the strict encoder has the real text to report its error on.
    nb::object s =
        nb::steal(PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "surrogatepass"));
    if (!s.is_valid()) throw nb::python_error();
    nb::object encoded = nb::steal(PyUnicode_AsUTF8String(s.ptr()));
    if (!encoded.is_valid()) throw nb::python_error();
    raise(PyExc_SystemError, "pykit: UTF-8 encoding accepted a lone surrogate");
}

}  // namespace pykit
