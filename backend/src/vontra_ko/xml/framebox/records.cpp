// The module's frame: constants, GeometryUnsupported, the FileLease and Framebox records,
// lease capture and the descriptor check, and the record's profile and currency checks.
#include <sys/stat.h>

#include "binding.h"
#include "labels.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/records.h"
#include "pykit/types.h"

namespace framebox::py {

using namespace nb::literals;

namespace {

constexpr const char* kOutsideProfile = "Original geometry is outside the identity/SAR1 profile";
// These two strings are the only provenance values that in_profile accepts, so a changed spelling
// makes records that carry the old one fail validation.
constexpr const char* kMovProvenance = "original-mov-mp4-geometry-v1";
constexpr const char* kMxfProvenance = "original-mxf-op1a-geometry-v1";

// An integer in the strict sense of the profile: type(v) is int, within [low, high].
bool int_within(nb::handle v, long long low, long long high) {
    // A bool is an int subclass, so True does not pass as 1.
    if (!pykit::is_exact_int(v)) return false;
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // -1 is also an ordinary value, so the pending error decides. An out-of-range int sets
    // `overflow` and leaves no exception.
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    // LLONG_MAX as `high` stands for no upper bound. A track id of 2^70 overflows upwards and
    // passes, while -2^70 fails, as does 2^70 against a bound such as 65535.
    if (overflow) return overflow > 0 && high == LLONG_MAX;
    return x >= low && x <= high;
}

// Answers false for a value of the wrong type or range, but an attribute that is absent or an
// error raised by a comparison still comes out as a Python exception.
bool in_profile(nb::handle self) {
    const State& s = state();
    if (!int_within(self.attr("version"), 1, 1)) return false;
    nb::object provenance = self.attr("provenance");
    if (!equal(provenance, nb::str(kMovProvenance)) && !equal(provenance, nb::str(kMxfProvenance))) return false;
    nb::object raw = self.attr("raw_size");
    // The type test has to come first: PyTuple_GET_SIZE and PyTuple_GET_ITEM do no checking and
    // would misread another object's memory.
    if (!PyTuple_Check(raw.ptr()) || PyTuple_GET_SIZE(raw.ptr()) != 2) return false;
    for (Py_ssize_t i = 0; i < 2; ++i)
        if (!int_within(PyTuple_GET_ITEM(raw.ptr(), i), 1, 65535)) return false;
    nb::object sar = self.attr("sar");
    // Both tests are needed. A plain 1 equals the ratio but is not a Fraction, and Fraction(4, 3)
    // has the type but not the value.
    if (!nb::isinstance(sar, s.fraction) || !equal(sar, nb::int_(1))) return false;
    nb::object matrix = self.attr("matrix");
    if (!PyTuple_Check(matrix.ptr()) || PyTuple_GET_SIZE(matrix.ptr()) != 9) return false;
    for (Py_ssize_t i = 0; i < 9; ++i) {
        // Equal bounds turn the range test into exact equality that also demands an int, so a
        // float of the same value is refused.
        const long long want = kIdentity[static_cast<size_t>(i)];
        if (!int_within(PyTuple_GET_ITEM(matrix.ptr(), i), want, want)) return false;
    }
    // Stream indexes start at 0 but track ids at 1, so a track id of 0 is outside the profile.
    if (!int_within(self.attr("stream_index"), 0, LLONG_MAX)) return false;
    if (!int_within(self.attr("track_id"), 1, LLONG_MAX)) return false;
    // Only the type of the two leases matters here. Whether they still describe the files on disk
    // is left to validate_current.
    return nb::isinstance(self.attr("lease"), s.file_lease) && nb::isinstance(self.attr("probe_tool"), s.file_lease);
}

void validate_profile(nb::handle self) {
    if (!in_profile(self)) raise_unsupported(kOutsideProfile);
}

// Strict mode raises an OSError for a path that does not exist, where the default would return a
// path anyway. validate_current relies on that error to report a vanished file.
nb::object realpath_strict(nb::handle path) {
    return pykit::import_attr("os.path", "realpath")(path, "strict"_a = true);
}

}  // namespace

// absolute() does not follow symbolic links, so the requested path keeps them while the resolved
// path has them replaced. Capturing again from the requested path therefore notices a link that
// now points elsewhere.
nb::object capture_lease(nb::handle path) {
    nb::object requested = nb::str(pykit::import_attr("pathlib", "Path")(path).attr("absolute")());
    nb::object resolved = realpath_strict(requested);
    // A single stat call fills every number in the lease, so they all belong to the same moment.
    nb::object st = pykit::import_attr("os", "stat")(resolved);
    // Directories, pipes and devices stop here.
    if (!S_ISREG(nb::cast<long>(st.attr("st_mode")))) raise_unsupported("Geometry requires a regular original file");
    // The arguments are positional and must stay in the order in which add_records declares the
    // FileLease fields.
    return state().file_lease(requested, resolved, st.attr("st_dev"), st.attr("st_ino"), st.attr("st_size"),
                              st.attr("st_mtime_ns"), st.attr("st_ctime_ns"));
}

// Asks the descriptor and not the path, so the answer is about the file that is really open, even
// if another file has since taken its name. The lease's two paths play no part.
bool fd_matches(nb::handle fileno, nb::handle lease) {
    nb::object st = pykit::import_attr("os", "fstat")(fileno);
    static constexpr const char* fields[][2] = {{"device", "st_dev"},
                                                {"inode", "st_ino"},
                                                {"size", "st_size"},
                                                {"mtime_ns", "st_mtime_ns"},
                                                {"ctime_ns", "st_ctime_ns"}};
    for (const auto& [key, attr] : fields)
        if (!equal(st.attr(attr), lease.attr(key))) return false;
    return true;
}

// The profile is checked first, without touching the disk. After that the given path must resolve
// to the leased file, and fresh leases of the original and of the probe tool must equal the stored
// ones. The first difference ends the comparison.
void validate_current(nb::handle self, nb::handle path) {
    validate_profile(self);
    nb::object lease = self.attr("lease");
    nb::object tool = self.attr("probe_tool");
    bool changed = false;
    try {
        changed = !equal(nb::str(realpath_strict(path)), lease.attr("resolved_path")) ||
                  !equal(capture_lease(lease.attr("requested_path")), lease) ||
                  !equal(capture_lease(tool.attr("requested_path")), tool);
    } catch (nb::python_error& e) {
        // Only OSError, with its subclasses, means that a file has gone. Other errors pass
        // unchanged, among them the refusal from capture_lease when the path now leads to
        // something that is not a regular file.
        if (e.matches(PyExc_OSError)) raise_unsupported_from("Original geometry is no longer available", e);
        throw;
    }
    if (changed) raise_unsupported("Original or geometry tool changed after preparation");
}

// Fills the module state that the checks above read: in_profile needs the Fraction, FileLease and
// identity-related objects, and raise_unsupported needs the exception class. It has to run before
// any of them is called.
void add_records(nb::module_& m) {
    State& s = state();
    s.fraction = pykit::import_attr("fractions", "Fraction");
    s.struct_error = pykit::import_attr("struct", "error");

    s.identity = matrix_of(kIdentity);
    m.attr("IDENTITY") = s.identity;
    m.attr("MAX_METADATA") = nb::int_(kMaxMetadata);
    m.attr("MAX_ATOMS") = nb::int_(kMaxAtoms);
    m.attr("_MXF_SET") = bytes_of(kMxfSet);
    m.attr("_MXF_PARTITION") = bytes_of(kMxfPartition);
    m.attr("_MXF_PRIMER") = bytes_of(kMxfPrimer);
    m.attr("_MXF_FILL") = bytes_of(kMxfFill);
    m.attr("_MXF_RIP") = bytes_of(kMxfRip);
    m.attr("_MXF_PICTURE") = bytes_of(kMxfPicture);
    m.attr("_MXF_OP1A") = bytes_of(kMxfOp1a);
    m.attr("_MXF_FIELD_LABELS") = nb::str(kMxfFieldLabels);
    nb::dict fields;
    // The label bytes are the key and the numeric tag is the value, so a label listed twice would
    // keep only its last tag.
    for (const auto& [label, tag] : mxf_field_rows()) fields[bytes_of(label)] = nb::int_(tag);
    m.attr("_MXF_FIELDS") = fields;
    nb::list picture;
    for (const uint32_t tag : mxf_picture_fields()) picture.append(nb::int_(tag));
    m.attr("_MXF_PICTURE_FIELDS") = nb::frozenset(picture);

    // Being a ValueError subclass, it is also caught by callers that handle only ValueError.
    s.unsupported = pykit::make_exception(m, "GeometryUnsupported", PyExc_ValueError,
                                          "A picture geometry refused.\n\n"
                                          "One that cannot be proved, a record outside the identity/SAR1\n"
                                          "profile, or a lease that no longer holds.");

    pykit::Record lease(m, "FileLease", "One file's identity at one moment: its path as asked and resolved, device, inode, size and nanosecond times.");
    // The declared order is the order of the constructor arguments, which capture_lease depends
    // on.
    lease.field("requested_path", "str")
        .field("resolved_path", "str")
        .field("device", "int")
        .field("inode", "int")
        .field("size", "int")
        .field("mtime_ns", "int")
        .field("ctime_ns", "int");
    s.file_lease = lease.make({.frozen = true});

    pykit::Record box(m, "Framebox", "The proved picture geometry of an original's selected video stream, bound to the file's and the probe tool's leases.");
    // The two fields with defaults come last. A record for an MXF original has to pass its
    // provenance, because the default names the MOV/MP4 one.
    box.field("raw_size", "tuple[int, int]")
        .field("sar", "fractions.Fraction")
        .field("matrix", "tuple[int, ...]")
        .field("stream_index", "int")
        .field("track_id", "int")
        .field("lease", "FileLease")
        .field("probe_tool", "FileLease")
        .field("version", "int", {.default_value = nb::int_(1)})
        .field("provenance", "str", {.default_value = nb::str(kMovProvenance)})
        .property(
            "intrinsic_cw",
            [](nb::handle self) {
                // The constant 0 holds only for an identity matrix, so a record outside the
                // profile raises here and gives no answer.
                validate_profile(self);
                return 0;
            },
            nb::sig("def intrinsic_cw(self) -> int"),
            "The clockwise rotation to apply to the stored picture: always 0 inside the profile.")
        .method(
            "validate_profile", [](nb::handle self) { validate_profile(self); },
            nb::sig("def validate_profile(self) -> None"),
            "Refuses a record outside the identity/square-pixel profile.")
        .method(
            "validate_current", [](nb::handle self, nb::handle path) { validate_current(self, path); },
            nb::arg("path").none(), nb::sig("def validate_current(self, path: str | os.PathLike[str]) -> None"),
            "Refuses a record outside the profile, or whose original or probe tool changed since the proof.");
    s.framebox = box.make({.frozen = true});

    m.def(
        "capture_lease", [](nb::handle path) { return capture_lease(path); }, nb::arg("path").none(),
        nb::sig("def capture_lease(path: str | os.PathLike[str]) -> FileLease"),
        "The lease of a regular file: its absolute and resolved paths and one status of the resolved file.");
    m.def(
        "_fd_matches", [](nb::handle stream, nb::handle lease) { return fd_matches(stream.attr("fileno")(), lease); },
        nb::arg("stream").none(), nb::arg("lease").none(),
        nb::sig("def _fd_matches(stream: typing.BinaryIO, lease: FileLease) -> bool"),
        "Whether the open file's device, inode, size and times still equal the lease's.");
}

}  // namespace framebox::py
