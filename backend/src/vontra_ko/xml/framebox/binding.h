#pragma once
// What the binding files of framebox share: the module's state (its refusal type and
// records), refusals raised as GeometryUnsupported, the Python-visible reader and the
// conversions of Python integers into offsets.
#include <cstdint>
#include <array>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "core.h"
#include "mxf.h"
#include "pykit/pyops.h"

namespace framebox::py {

namespace nb = nanobind;

struct State {
    nb::object unsupported;   // GeometryUnsupported
    nb::object file_lease;    // FileLease
    nb::object framebox;      // Framebox
    nb::object identity;      // IDENTITY
    nb::object fraction;      // fractions.Fraction
    nb::object struct_error;  // struct.error
};
State& state();

[[noreturn]] void raise_unsupported(const std::string& message);
// `raise GeometryUnsupported(message) from cause`.
[[noreturn]] void raise_unsupported_from(const char* message, const nb::python_error& cause);

// A Python stream read through its seek(pos) and read(n) only, once each per read.
class StreamSource final : public bytesource::ByteSource {
public:
    explicit StreamSource(nb::object* stream) : stream_(stream) {}
    int64_t seek_end() override;
    void seek(int64_t pos) override;
    std::string read(int64_t n) override;

private:
    nb::object* stream_;
};

// The Python-visible `_Reader`: the core reader over the object's `stream` attribute.
struct PyReader {
    explicit PyReader(nb::object s) : stream(std::move(s)), source(&stream), reader(source) {}
    nb::object stream;
    StreamSource source;
    Reader reader;
};

// Python int to an unsigned 64-bit offset: OverflowError below 0 or beyond, TypeError for
// anything but an int.
uint64_t offset_of(nb::handle v);

// Probe report reads as Python writes them: mapping.get(key, fallback), a == b, key in c.
nb::object get(nb::handle mapping, const char* key, nb::handle fallback = nb::none());
using pykit::equal;
bool contains(nb::handle container, const char* key);

// The selected probe stream, read where the MXF proof asks.
class PyProbe final : public ProbeView {
public:
    explicit PyProbe(nb::handle video) : video_(video) {}
    bool aspect_disagrees(const std::string& ratio) override;
    bool package_matches(const std::string& umid) override;
    bool has_id() override;
    bool id_matches(const std::string& decimal) override;

private:
    nb::handle video_;
};

// Raw bytes as a Python bytes object.
nb::bytes bytes_of(std::string_view s);
// A transformation matrix as a tuple of nine ints.
nb::tuple matrix_of(const std::array<int32_t, 9>& m);
// The (track id, (width, height), matrix) triple of a proved geometry.
nb::tuple triple(uint32_t track_id, uint32_t width, uint32_t height, nb::handle matrix);

void add_records(nb::module_& m);  // constants, GeometryUnsupported, FileLease, Framebox, leases
void add_readers(nb::module_& m);  // _Reader, _container_geometry
void add_mxf(nb::module_& m);      // _mxf_ul ... _mxf_geometry
void add_entry(nb::module_& m);    // editing_video_streams, prove_framebox

}  // namespace framebox::py
