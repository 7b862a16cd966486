// The Python-visible reader (`_Reader` over any seekable stream) and the container readers
// bound over it.
#include <climits>

#include <nanobind/stl/string.h>

#include "binding.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/pyops.h"

namespace framebox::py {

State& state() {
    return pykit::state<State>();
}

// The text goes over with its length, so a NUL inside the message does not cut it short.
void raise_unsupported(const std::string& message) {
    pykit::raise(pykit::new_error(state().unsupported, nb::str(message.c_str(), message.size())));
}

// Raises the same exception type with `cause` attached, so the Python traceback still shows the
// error underneath.
void raise_unsupported_from(const char* message, const nb::python_error& cause) {
    pykit::raise_from(pykit::new_error(state().unsupported, message), cause);
}

// Whence 2 is the end of the stream and seek() returns the new position, so the result is the
// stream's size. The position stays at the end; a read must seek first.
int64_t StreamSource::seek_end() {
    return nb::cast<int64_t>(stream_->attr("seek")(0, 2));
}

void StreamSource::seek(int64_t pos) {
    stream_->attr("seek")(pos);
}

std::string StreamSource::read(int64_t n) {
    return pykit::buffer_bytes(stream_->attr("read")(n));
}

// Takes Python ints from 0 to 2^64 - 1. Other types get a TypeError, while a negative or larger
// int raises the OverflowError that the C API sets. The all-ones result is both the error mark and
// the valid offset 2^64 - 1, so only a pending Python error tells them apart.
uint64_t offset_of(nb::handle v) {
    if (!PyLong_Check(v.ptr())) pykit::raise(PyExc_TypeError, "an integer offset is required");
    const unsigned long long x = PyLong_AsUnsignedLongLong(v.ptr());
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
    return x;
}

nb::object get(nb::handle mapping, const char* key, nb::handle fallback) {
    return mapping.attr("get")(key, fallback);
}

bool contains(nb::handle container, const char* key) {
    return pykit::contains(container, nb::str(key));
}

// The one place that fixes the result's shape: (track id, (width, height), matrix). The matrix is
// passed in already built.
nb::tuple triple(uint32_t track_id, uint32_t width, uint32_t height, nb::handle matrix) {
    return nb::make_tuple(nb::int_(track_id), nb::make_tuple(nb::int_(width), nb::int_(height)), matrix);
}

// Copies by length, so zero bytes survive and the source may be a temporary that dies right after
// the call.
nb::bytes bytes_of(std::string_view s) {
    return nb::bytes(s.data(), s.size());
}

// Collected in a list first because a Python tuple cannot grow.
nb::tuple matrix_of(const std::array<int32_t, 9>& m) {
    nb::list values;
    for (const int32_t v : m) values.append(nb::int_(v));
    return nb::tuple(values);
}

namespace {

nb::list atoms_of(const std::vector<Atom>& atoms) {
    nb::list out;
    for (const Atom& a : atoms) out.append(nb::make_tuple(bytes_of(a.type), nb::int_(a.start), nb::int_(a.end)));
    return out;
}

}  // namespace

// Arguments arrive as plain handles, with None let through. A wrong type therefore reaches the
// checks in each lambda, in their order, and is not turned away by the binding's own signature
// matching.
void add_readers(nb::module_& m) {
    nb::class_<PyReader>(m, "_Reader", "The bounded reader of one original: byte and atom budgets over its whole life.")
        .def(nb::init<nb::object>(), nb::arg("stream").none(), nb::sig("def __init__(self, stream: typing.BinaryIO) -> None"))
        .def_rw("stream", &PyReader::stream, nb::sig("def stream(self) -> typing.BinaryIO"))
        .def_prop_rw(
            "bytes", [](PyReader& r) { return r.reader.bytes; }, [](PyReader& r, int64_t v) { r.reader.bytes = v; },
            "Bytes requested so far.")
        .def_prop_rw(
            "atoms", [](PyReader& r) { return r.reader.atoms; }, [](PyReader& r, int64_t v) { r.reader.atoms = v; },
            "Atoms and KLV packets parsed so far.")
        .def(
            "read",
            [](PyReader& r, nb::handle start, nb::handle size) {
                const int64_t n = pykit::index_clamped(size);
                // A negative start is split off here because offset_of would turn it into an
                // OverflowError. The comparison runs on the Python int, so it also holds for
                // values below the 64-bit range.
                if (PyLong_Check(start.ptr()) && pykit::compare(start, nb::int_(0), Py_LT)) {
                    // A negative offset fails as the stream's own seek fails, after the budget.
                    if (n < 0 || static_cast<__int128>(r.reader.bytes) + n > kMaxMetadata)
                        raise_unsupported("Geometry metadata byte limit exceeded");
                    // The request is charged before the seek, so it counts against the budget even
                    // though no byte is read.
                    r.reader.bytes += n;
                    r.stream.attr("seek")(start);
                    // Reached only if the stream accepted the negative seek without raising; the
                    // call still has to fail.
                    pykit::raise(PyExc_OSError, "negative seek position");
                }
                // The budget comes before offset_of, so an oversized request is refused even when
                // `start` has a wrong type. The sum is made in 128 bits because Python can set the
                // counter to any 64-bit value, and a wrapped sum would slip under the limit.
                // Reaching the limit exactly is allowed.
                if (n < 0 || static_cast<__int128>(r.reader.bytes) + n > kMaxMetadata)
                    raise_unsupported("Geometry metadata byte limit exceeded");
                const std::string data = r.reader.read(offset_of(start), n);
                return bytes_of(data);
            },
            nb::arg("start").none(), nb::arg("size").none(), nb::sig("def read(self, start: int, size: int) -> bytes"),
            "Exactly `size` bytes at `start`, within the byte budget.")
        .def(
            "boxes",
            [](PyReader& r, nb::handle start, nb::handle end, nb::handle depth) {
                const int64_t d = pykit::index_clamped(depth);
                // A depth equal to kMaxDepth still passes; one more is refused before either
                // offset is looked at.
                if (d > kMaxDepth) raise_unsupported("Geometry container depth exceeded");
                return atoms_of(r.reader.boxes(offset_of(start), offset_of(end), d));
            },
            nb::arg("start").none(), nb::arg("end").none(), nb::arg("depth").none() = 0,
            nb::sig("def boxes(self, start: int, end: int, depth: int = 0) -> list[tuple[bytes, int, int]]"),
            "The atoms that tile [start, end), as (kind, body start, end), in file order.")
        .def(
            "one",
            [](PyReader&, nb::handle boxes, nb::handle kind) {
                // Walks the whole list and does not stop at the first hit, since a second atom of
                // the same kind must be refused. No match and two matches give the same message.
                nb::object found;
                for (nb::handle entry : boxes) {
                    if (!pykit::compare(entry[0], kind, Py_EQ)) continue;
                    if (found.is_valid()) raise_unsupported("Missing or ambiguous geometry atom");
                    found = nb::borrow(entry);
                }
                if (!found.is_valid()) raise_unsupported("Missing or ambiguous geometry atom");
                return found;
            },
            nb::arg("boxes").none(), nb::arg("kind").none(),
            nb::sig("def one(self, boxes: list[tuple[bytes, int, int]], kind: bytes) -> tuple[bytes, int, int]"),
            "The single atom of `kind`.")
        .def(
            "body",
            [](PyReader& r, nb::handle box, nb::handle limit) {
                nb::object start = box[1], end = box[2];
                // The difference of two 64-bit values may need 65 bits: an end of 2^63 - 1 and a
                // start of -1 give 2^63, which would overflow int64_t.
                const __int128 length = static_cast<__int128>(pykit::index_clamped(end)) - pykit::index_clamped(start);
                const int64_t lim = pykit::index_clamped(limit);
                // The caller's limit is tested before the shared budget, so an atom that breaks
                // both is reported as too long, and nothing is charged or read.
                if (length > lim) raise_unsupported("Geometry atom byte limit exceeded");
                // Clamping keeps the sign, so a box whose end lies before its start stays negative
                // and is refused by the budget test below.
                const int64_t n = length > INT64_MAX ? INT64_MAX : length < INT64_MIN ? INT64_MIN : static_cast<int64_t>(length);
                if (n < 0 || static_cast<__int128>(r.reader.bytes) + n > kMaxMetadata)
                    raise_unsupported("Geometry metadata byte limit exceeded");
                return bytes_of(r.reader.read(offset_of(start), n));
            },
            nb::arg("box").none(), nb::arg("limit").none(),
            nb::sig("def body(self, box: tuple[bytes, int, int], limit: int) -> bytes"),
            "The body of `box`, refused unread when longer than `limit`.");

    m.def(
        "_container_geometry",
        [](PyReader& r, nb::handle size) {
            const Geometry g = container_geometry(r.reader, offset_of(size));
            return triple(g.track_id, g.width, g.height, matrix_of(g.matrix));
        },
        nb::arg("reader"), nb::arg("size").none(),
        nb::sig("def _container_geometry(reader: _Reader, size: int) -> tuple[int, tuple[int, int], tuple[int, ...]]"),
        "The (track id, raw size, matrix) of a MOV/MP4 original's single video track, proved from its atoms.");
}

}  // namespace framebox::py
