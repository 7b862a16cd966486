// The proof entry: the probe report's selected stream, the leases, one read of the
// original through a fresh reader, the cross-check and the Framebox.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nanobind/stl/string.h>

#include "binding.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/types.h"

namespace framebox::py {

nb::object capture_lease(nb::handle path);
bool fd_matches(nb::handle fileno, nb::handle lease);

using namespace nb::literals;

namespace {

enum class Family { none, mov, mxf };

// A stream without a disposition is kept: the empty dict yields None, which does not equal 1.
nb::list editing_video_streams(nb::handle probe) {
    nb::list out;
    for (nb::handle stream : get(probe, "streams", nb::list())) {
        if (!equal(get(stream, "codec_type"), nb::str("video"))) continue;
        if (equal(get(get(stream, "disposition", nb::dict()), "attached_pic"), nb::int_(1))) continue;
        out.append(stream);
    }
    return out;
}

// The lowercased suffix only picks the reader, so "CLIP.MOV" goes to the MOV/MP4 one; the file's
// bytes still have to prove the rest.
Family family_of(nb::handle path) {
    nb::object suffix = pykit::import_attr("pathlib", "PurePath")(path).attr("suffix").attr("lower")();
    if (equal(suffix, nb::str(".mov")) || equal(suffix, nb::str(".mp4"))) return Family::mov;
    if (equal(suffix, nb::str(".mxf"))) return Family::mxf;
    return Family::none;
}

// The value of a MOV/MP4 stream identity, "0x" and hexadecimal digits or a decimal without a
// leading zero; an empty object for any other text.
nb::object stream_identity(nb::handle text) {
    // Scanned by hand because Python's own int parsing also takes signs, spaces, underscores and
    // non-ASCII digits. "0x1f" gives 31 and "17" gives 17, while "017", "0", "0x" and "0X1" give
    // the empty object.
    if (!PyUnicode_Check(text.ptr())) return {};
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
    auto digit = [](Py_UCS4 c) { return c >= '0' && c <= '9'; };
    auto hex = [&](Py_UCS4 c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    int base = 10;
    if (n >= 3 && at(0) == '0' && at(1) == 'x') {
        for (Py_ssize_t i = 2; i < n; ++i)
            if (!hex(at(i))) return {};
        base = 16;
    } else {
        if (n == 0 || at(0) < '1' || at(0) > '9') return {};
        for (Py_ssize_t i = 1; i < n; ++i)
            if (!digit(at(i))) return {};
    }
    nb::object digits = base == 16 ? pykit::checked(PyUnicode_Substring(text.ptr(), 2, n)) : nb::borrow(text);
    return pykit::checked(PyLong_FromUnicodeObject(digits.ptr(), base));
}

// Step 7 for MXF: the display-matrix text must read as the identity, line by line.
void check_display_matrix(nb::handle text) {
    nb::list values;
    try {
        for (nb::handle line : text.attr("splitlines")()) {
            nb::object parts = line.attr("partition")(":");
            if (!pykit::truthy(parts[1])) pykit::raise(PyExc_ValueError, "display matrix line without a colon");
            for (nb::handle piece : parts[2].attr("split")()) values.append(nb::int_(nb::borrow(piece)));
        }
    } catch (nb::python_error& e) {
        if (!pykit::is_ordinary(e)) throw;
        raise_unsupported_from("Invalid MXF probe display matrix", e);
    }
    // The count is settled first, so the loop cannot index past a short list.
    bool same = nb::len(values) == 9;
    for (size_t i = 0; same && i < 9; ++i) same = equal(values[i], nb::int_(kIdentity[i]));
    if (!same) raise_unsupported("MXF probe display matrix is outside identity");
}

// The original, opened read-only without blocking (a pipe swapped in for the file would
// block a plain open) and closed when the proof leaves.
class Original {
public:
    explicit Original(nb::handle path) {
        // The name is encoded while the GIL is held, and the local object keeps its bytes alive
        // during the unlocked open.
        nb::bytes name = nb::borrow<nb::bytes>(pykit::import_attr("os", "fsencode")(path));
        {
            nb::gil_scoped_release unlocked;
            fd_ = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        }
        if (fd_ < 0) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
            throw nb::python_error();
        }
    }
    ~Original() { close(); }
    // Resetting the descriptor makes a second call harmless: after the explicit close in prove,
    // the destructor would otherwise close a number that may already belong to another file.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Reads of the original's descriptor with the GIL released around each one.
class UnlockedSource final : public bytesource::ByteSource {
public:
    explicit UnlockedSource(int fd) : inner_(fd) {}
    int64_t seek_end() override {
        nb::gil_scoped_release unlocked;
        return inner_.seek_end();
    }
    void seek(int64_t pos) override { inner_.seek(pos); }
    std::string read(int64_t n) override {
        nb::gil_scoped_release unlocked;
        return inner_.read(n);
    }

private:
    bytesource::FdSource inner_;
};

[[noreturn]] void raise_os_error(const std::system_error& e) {
    // Python picks the OSError subclass from errno, for example FileNotFoundError for ENOENT.
    errno = e.code().value();
    PyErr_SetFromErrno(PyExc_OSError);
    throw nb::python_error();
}

// Tests the leases and the probe report before the original is opened, then reads its geometry and
// compares the two. The original is held against its lease at four points: by path at the start,
// by descriptor before and after the read, and through validate_current on the result.
nb::object prove(nb::handle path, nb::handle probe, nb::handle expected_lease, nb::handle probe_tool) {
    const State& s = state();
    const Family family = family_of(path);
    // The order matters: the type tests come first, so `requested_path` is read only from a real
    // FileLease.
    if (family == Family::none || !nb::isinstance(expected_lease, s.file_lease) ||
        !nb::isinstance(probe_tool, s.file_lease) || !equal(capture_lease(path), expected_lease) ||
        !equal(capture_lease(probe_tool.attr("requested_path")), probe_tool))
        raise_unsupported("Missing original geometry provenance");

    nb::list streams = editing_video_streams(probe);
    if (nb::len(streams) != 1) raise_unsupported("Original geometry requires one selected video stream");
    nb::object video = streams[0];

    // A missing ratio counts as "0:1", unspecified, and passes; for MOV/MP4 the container walk
    // then tests the pixel shape itself.
    nb::object sar = get(video, "sample_aspect_ratio", nb::str("0:1"));
    if (!equal(sar, nb::str("1:1")) && !equal(sar, nb::str("0:1")))
        raise_unsupported("Original SAR1 must be square or unspecified");

    nb::object index = get(video, "index");
    nb::object text = get(video, "id");
    nb::object track_id;
    // Python's True is an int too, so bools are shut out explicitly.
    if (!pykit::is_int_not_bool(index) || pykit::compare(index, nb::int_(0), Py_LT))
        raise_unsupported("Missing selected stream identity");
    // For MXF the id text is not parsed here; `track_id` is filled in later from the proof, and
    // the probe view gives mxf_geometry access to the reported id.
    if (family != Family::mxf) {
        track_id = stream_identity(text);
        if (!track_id.is_valid()) raise_unsupported("Missing selected stream identity");
    }

    for (nb::handle item : get(video, "side_data_list", nb::list())) {
        // Checked for MXF only, since a MOV/MP4 matrix is read from the file's own headers. The
        // rotation test below covers both families.
        if (family == Family::mxf && contains(item, "displaymatrix")) check_display_matrix(item["displaymatrix"]);
        if (contains(item, "rotation") && !equal(item["rotation"], nb::int_(0)))
            raise_unsupported("Probe rotation disagrees with identity");
    }
    nb::object tags = get(video, "tags", nb::dict());
    nb::object rotate = get(tags, "rotate", nb::str("0"));
    // Compared as text, so the number 0 and the string "0" both pass, while 90 or "0.0" is
    // refused.
    if (!equal(nb::str(nb::handle(rotate)), nb::str("0")))
        raise_unsupported("Tagged rotation is outside the identity profile");

    Original original(path);
    nb::int_ fd(original.fd());
    // Tests the descriptor that was really opened, because the path may have come to name another
    // file since its lease was captured.
    if (!fd_matches(fd, expected_lease)) raise_unsupported("Original changed before geometry read");
    const uint64_t size = offset_of(expected_lease.attr("size"));
    UnlockedSource source(original.fd());
    Reader reader(source);
    nb::object actual_id, raw_size, matrix;
    // Only system errors are translated here; a Refusal passes through to prove_framebox, which
    // turns its text into GeometryUnsupported.
    try {
        if (family == Family::mxf) {
            PyProbe probe_view(video);
            const MetadataProof proof = mxf_geometry(reader, size, probe_view);
            actual_id = nb::int_(proof.track_id);
            raw_size = nb::make_tuple(nb::int_(proof.width), nb::int_(proof.height));
            matrix = s.identity;
            track_id = actual_id;
        } else {
            const Geometry g = container_geometry(reader, size);
            actual_id = nb::int_(g.track_id);
            raw_size = nb::make_tuple(nb::int_(g.width), nb::int_(g.height));
            matrix = matrix_of(g.matrix);
        }
    } catch (const std::system_error& e) {
        raise_os_error(e);
    }

    nb::object width = get(video, "width"), height = get(video, "height");
    // The id comparison has force for MOV/MP4 only, as MXF took `track_id` from the proof. The
    // descriptor is tested again to catch a change made during the read.
    if (!equal(actual_id, track_id) || !pykit::is_int_not_bool(width) || !pykit::is_int_not_bool(height) ||
        !equal(nb::make_tuple(width, height), raw_size) || !fd_matches(fd, expected_lease))
        raise_unsupported("Original stream geometry changed or disagrees");
    original.close();

    nb::object result = s.framebox(raw_size, s.fraction(1), matrix, index, track_id, expected_lease, probe_tool,
                                   "provenance"_a = family == Family::mxf ? "original-mxf-op1a-geometry-v1"
                                                                          : "original-mov-mp4-geometry-v1");
    // Must come before the return, so that a result whose check raises never reaches the caller.
    result.attr("validate_current")(path);
    return result;
}

// Names the Python errors that become a refusal. Others, such as a plain ValueError or
// KeyboardInterrupt, reach the caller unchanged.
bool converted(const nb::python_error& e) {
    return e.matches(PyExc_OSError) || e.matches(PyExc_KeyError) || e.matches(PyExc_TypeError) ||
           e.matches(PyExc_AttributeError) || e.matches(state().struct_error) || e.matches(PyExc_OverflowError);
}

}  // namespace

void add_entry(nb::module_& m) {
    m.def(
        "editing_video_streams",
        [](nb::handle probe) { return editing_video_streams(probe); },
        nb::arg("probe").none(), nb::sig("def editing_video_streams(probe: typing.Mapping[str, typing.Any]) -> list[typing.Any]"),
        "The probe report's video streams that are not attached pictures, in report order.");

    m.def(
        "prove_framebox",
        [](nb::handle path, nb::handle probe, nb::handle expected_lease, nb::handle probe_tool) {
            try {
                return prove(path, probe, expected_lease, probe_tool);
            } catch (nb::python_error& e) {
                // A refusal already carries its exact reason, so it is rethrown as it is and not
                // wrapped in the general message below.
                if (e.matches(state().unsupported) || !converted(e)) throw;
                raise_unsupported_from("Original geometry could not be proved", e);
            } catch (const Refusal& r) {
                raise_unsupported(r.message);
            }
        },
        nb::arg("path").none(), nb::arg("probe").none(), nb::kw_only(), nb::arg("expected_lease").none(),
        nb::arg("probe_tool").none(),
        nb::sig("def prove_framebox(path: str | os.PathLike[str], probe: typing.Mapping[str, typing.Any], *, "
                "expected_lease: FileLease, probe_tool: FileLease) -> Framebox"),
        "Proves the picture geometry of an original's single video stream from its own bytes.\n\n"
        "The raw size, square pixels and identity orientation, checked against the probe report and\n"
        "both leases. Raises GeometryUnsupported with the reason when any of it cannot be proved.");
}

}  // namespace framebox::py
