// The shared pieces of the clipclock binding (refusals, budgets, default checkpoints,
// conversions, files read through seek/read), and the module's frame (constants, the
// refusal types, `Limits`, `rational`) and file identity (leases, descriptor checks,
// content digests).
#include "binding.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <vector>

#include "pins.h"
#include "pykit/capi.h"
#include "pykit/digest.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/records.h"
#include "pykit/text.h"
#include "pykit/types.h"

namespace clipclock::py {

using namespace nb::literals;

State& state() {
    return pykit::state<State>();
}

nb::handle unsupported() {
    return state().unsupported;
}

// The reason is passed with its length, so the text is not cut at an embedded NUL.
void raise_unsupported(const std::string& reason) {
    pykit::raise(pykit::new_error(state().unsupported, nb::str(reason.c_str(), reason.size())));
}

// As raise_unsupported, but the Python error that led here is kept as the cause of the new one.
void raise_unsupported_from(const std::string& reason, const nb::python_error& cause) {
    pykit::raise_from(pykit::new_error(state().unsupported, nb::str(reason.c_str(), reason.size())), cause);
}

// Makes a do-nothing Python function for use as a default argument and records its object pointer,
// by which checkpoint_of later recognises it.
nb::object noop(const char* name) {
    nb::object fn = nb::cpp_function([] {}, nb::name(name));
    state().noops.push_back(fn.ptr());
    return fn;
}

// A recorded no-op gives an empty Checkpoint, so native code need not call into Python for it. The
// match is by object identity: a caller's own function that does nothing is still called. The
// lambda holds a borrowed handle, so fn must outlive the Checkpoint.
Checkpoint checkpoint_of(nb::handle fn) {
    if (std::find(state().noops.begin(), state().noops.end(), fn.ptr()) != state().noops.end()) return {};
    return [fn] { fn(); };
}

// Saturates instead of failing: 2**70 becomes INT64_MAX and -2**70 becomes INT64_MIN, so a huge
// Python budget still works as a limit in 64-bit comparisons.
int64_t clamped(nb::handle v) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // -1 is also a valid value, so only a pending exception marks a failure; overflow sets none
    // and is handled next.
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) return overflow > 0 ? INT64_MAX : INT64_MIN;
    return x;
}

int64_t budget(nb::handle limits, const char* name) {
    return clamped(limits.attr(name));
}

// Copies the budgets out of the Python object once, so later native checks need no attribute
// lookups. Any object with these attributes will do; a missing one raises AttributeError.
Limits limits_of(nb::handle limits) {
    Limits l;
    l.max_file_bytes = budget(limits, "max_file_bytes");
    l.max_samples = budget(limits, "max_samples");
    l.max_atoms = budget(limits, "max_atoms");
    l.max_atom_bytes = budget(limits, "max_atom_bytes");
    l.max_metadata_bytes = budget(limits, "max_metadata_bytes");
    l.max_depth = budget(limits, "max_depth");
    l.max_line_bytes = budget(limits, "max_line_bytes");
    l.max_output_bytes = budget(limits, "max_output_bytes");
    l.max_stderr_bytes = budget(limits, "max_stderr_bytes");
    l.active_seconds = pykit::to_double(limits.attr("active_seconds"));
    return l;
}

nb::str str_of(nb::handle v) {
    // checked takes the new reference or throws; release and steal then pass that one reference to
    // the typed wrapper without changing the count.
    return nb::steal<nb::str>(pykit::checked(PyObject_Str(v.ptr())).release());
}

// Goes through the general item protocol, so any mapping works and a missing key raises that
// mapping's own error.
nb::object item(nb::handle obj, const char* key) {
    return pykit::checked(PyObject_GetItem(obj.ptr(), nb::str(key).ptr()));
}

// Converts as Python's int() does: digits in a text are parsed and a float loses its fraction.
nb::object int_of(nb::handle v) {
    return pykit::checked(PyNumber_Long(v.ptr()));
}

// Int can exceed 64 bits. Values that fit take the direct path; others, from 2^63 =
// 9223372036854775808 upwards or below -2^63, go through decimal text, which Python reads at any
// length.
nb::object pyint(Int v) {
    if (v >= INT64_MIN && v <= INT64_MAX) return nb::steal(PyLong_FromLongLong(static_cast<long long>(v)));
    const std::string text = decimal(v);
    return pykit::checked(PyLong_FromString(text.c_str(), nullptr, 10));
}

std::string bytes_of(nb::handle data) {
    return pykit::buffer_bytes(data);
}

// Copies the text, because the UTF-8 buffer belongs to the str object. The explicit size keeps
// embedded NULs, and a lone surrogate raises UnicodeEncodeError.
std::string utf8_of(nb::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw nb::python_error();
    return std::string(data, static_cast<size_t>(size));
}

// Reduces before writing: 90000/3003 has gcd 3 and gives "30000" and "1001". Zero over den gives
// "0" and "1", since gcd(0, den) is den. The two arguments must not both be zero, as g would then
// be the zero divisor.
nb::dict rational_text(uint64_t num, uint64_t den) {
    const uint64_t g = std::gcd(num, den);
    nb::dict d;
    d["numerator"] = decimal(num / g);
    d["denominator"] = decimal(den / g);
    return d;
}

// Runs fn as the body of a Python with statement, handing it what __enter__ returned. Unlike the
// statement, it ignores the result of __exit__, so a manager cannot suppress a Python error: it is
// rethrown after the exit call.
void in_scope(nb::handle manager, const std::function<void(nb::handle)>& fn) {
    nb::object value = manager.attr("__enter__")();
    try {
        fn(value);
    } catch (nb::python_error& e) {
        manager.attr("__exit__")(e.type(), e.value(), e.traceback());
        throw;
    }
    manager.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

// The file size as the source's own seek reports it; anything but an int from 0 to 2^63 - 1
// is refused with the call named, before a box is read.
int64_t PyFileSource::seek_end() {
    // Whence 2 counts from the end, so offset 0 lands on the file size. The position stays there;
    // callers must seek before they read.
    nb::object end = file_.attr("seek")(0, 2);
    if (!PyLong_Check(end.ptr())) {
        PyErr_Format(PyExc_TypeError, "source.seek(0, 2) must return the file size as an int, not %.100s",
                     Py_TYPE(end.ptr())->tp_name);
        throw nb::python_error();
    }
    int overflow = 0;
    const long long size = PyLong_AsLongLongAndOverflow(end.ptr(), &overflow);
    // A source that really returned -1 has no exception pending and falls through to the range
    // check below.
    if (size == -1 && PyErr_Occurred()) throw nb::python_error();
    // On overflow the converted size is -1 with no exception set, so the flag has to be tested as
    // well.
    if (overflow != 0 || size < 0) {
        PyErr_Format(PyExc_ValueError, "source.seek(0, 2) returned %R, not a file size from 0 to 2**63 - 1",
                     end.ptr());
        throw nb::python_error();
    }
    return size;
}

void PyFileSource::seek(int64_t pos) {
    file_.attr("seek")(pos);
}

// A short read comes back as a shorter string; the length is not compared with n here.
std::string PyFileSource::read(int64_t n) {
    return bytes_of(file_.attr("read")(n));
}

// Must run before add_identity, which builds its default limits from the Limits type made here,
// and before anything raises Unsupported, whose type is stored in the state here.
void add_frame(nb::module_& m) {
    m.attr("EXTRACTOR_VERSION") = "mov-timing-1";
    m.attr("TOOL_SHA256") = clipclock::pins::TOOL_SHA256;
    m.attr("BUILD_INFO_SHA256") = clipclock::pins::BUILD_INFO_SHA256;
    m.attr("SOURCE_SHA256") = clipclock::pins::SOURCE_SHA256;
    // What the pinned build's "-version" prints, and the tool record's fixed texts.
    m.attr("_RUNTIME_VERSION") = "8.1.2";
    m.attr("_SOURCE_PIN") = "n8.1.2";
    // The trailing space ends the version number, so "ffprobe version 8.1.20 " does not match as a
    // prefix.
    m.attr("_VERSION_PREFIX") = "ffprobe version 8.1.2 ";
    m.attr("_VERSION_LIBRARIES") =
        nb::make_tuple("libavformat    62. 12.102", "libavcodec     62. 28.102", "libavutil      60. 26.102");
    m.attr("_ARGV_RECIPE") = "full-mov-software-nofillin-noparse-no-genpts-edit-v1";
    // Neither pattern is anchored, so a caller that needs the whole text to match must use
    // fullmatch.
    m.attr("_HEX") = pykit::re_compile("[0-9a-f]{64}");
    // One spelling per nonzero integer: "007" and "+7" do not match in full, though "-0" does.
    m.attr("_INT") = pykit::re_compile("-?(?:0|[1-9][0-9]*)");
    state().unsupported =
        pykit::make_exception(m, "Unsupported", PyExc_ValueError,
                              "What the module cannot prove or store; the one argument is the reason code.");
    pykit::make_exception(m, "Cancelled", PyExc_Exception,
                          "Raised by a caller's checkpoint to stop the work.");

    pykit::Record limits(m, "Limits");
    const auto with = [](auto v) { return pykit::FieldOpts{.default_value = nb::cast(v)}; };
    // 2^40 bytes is 1 TiB; the shift needs the 64-bit operand because it would overflow an int.
    limits.field("max_file_bytes", "int", with(int64_t{1} << 40))
        .field("max_samples", "int", with(1000000))
        .field("max_atoms", "int", with(20000))
        .field("max_atom_bytes", "int", with(16777216))
        .field("max_metadata_bytes", "int", with(67108864))
        .field("max_depth", "int", with(8))
        .field("max_line_bytes", "int", with(65536))
        .field("max_output_bytes", "int", with(536870912))
        .field("max_stderr_bytes", "int", with(65536))
        .field("active_seconds", "float", with(1800.0));
    limits.attr("__doc__", nb::str("The budgets of one observation: bytes, samples, atoms, depth, lines, "
                                   "output and active seconds."));
    nb::object limits_type = limits.make({.frozen = true});
    // The budgets of the tool's identity check: 10 s and 64 KiB of output.
    m.attr("_IDENTITY_LIMITS") = limits_type("active_seconds"_a = 10.0, "max_output_bytes"_a = 65536);

    m.def(
        "rational",
        [](nb::handle value) {
            // The numerator and denominator stay Python integers until they become text, so they
            // are not bound to 64 bits as in rational_text.
            nb::object f = pykit::to_fraction(value);
            nb::dict d;
            d["numerator"] = str_of(f.attr("numerator"));
            d["denominator"] = str_of(f.attr("denominator"));
            return d;
        },
        nb::arg("value").none(), nb::sig("def rational(value: fractions.Fraction | int) -> Rational"),
        "An exact fraction as {'numerator', 'denominator'} decimal texts in lowest terms.");
}

void add_identity(nb::module_& m) {
    m.def(
        "file_lease",
        [](nb::handle path) {
            nb::object p = pykit::import_attr("pathlib", "Path")(path);
            // Strict resolution raises for a missing path instead of returning a guess.
            nb::object resolved = p.attr("resolve")("strict"_a = true);
            // Taken on the resolved path, so the numbers describe the file a link points to, not
            // the link.
            nb::object st = pykit::import_attr("os", "stat")(resolved);
            if (!S_ISREG(nb::cast<long>(st.attr("st_mode")))) raise_unsupported("not-a-regular-file");
            nb::dict lease;
            lease["requested_path"] = str_of(p.attr("absolute")());
            // absolute() leaves symbolic links in place, which keeps the requested path distinct
            // from the resolved one.
            lease["resolved_path"] = str_of(resolved);
            lease["device"] = str_of(st.attr("st_dev"));
            lease["inode"] = str_of(st.attr("st_ino"));
            lease["size"] = str_of(st.attr("st_size"));
            lease["mtime_ns"] = str_of(st.attr("st_mtime_ns"));
            lease["ctime_ns"] = str_of(st.attr("st_ctime_ns"));
            return lease;
        },
        nb::arg("path").none(), nb::sig("def file_lease(path: str | os.PathLike[str]) -> dict[str, str]"),
        "A snapshot of a file's identity.\n\n"
        "The path as asked and resolved, device, inode, size and nanosecond modification and\n"
        "status-change times, all as texts.");

    m.def(
        "_fd_matches",
        [](nb::handle source, nb::handle expected) {
            // Asks the open descriptor, not the path, so a file swapped in under the same name
            // afterwards does not affect the answer.
            nb::object st = pykit::import_attr("os", "fstat")(source.attr("fileno")());
            // The two paths of the lease are not compared; a renamed file can still match if these
            // five values are unchanged.
            static constexpr const char* fields[][2] = {{"device", "st_dev"},
                                                        {"inode", "st_ino"},
                                                        {"size", "st_size"},
                                                        {"mtime_ns", "st_mtime_ns"},
                                                        {"ctime_ns", "st_ctime_ns"}};
            for (const auto& [key, attr] : fields) {
                nb::object want = pykit::checked(PyObject_GetItem(expected.ptr(), nb::str(key).ptr()));
                // Compares text with text, as file_lease stores it; an integer in expected would
                // count as a difference. The first mismatch ends the loop.
                if (pykit::compare(str_of(st.attr(attr)), want, Py_NE)) return false;
            }
            return true;
        },
        nb::arg("source").none(), nb::arg("expected").none(),
        nb::sig("def _fd_matches(source: typing.BinaryIO, expected: dict[str, str]) -> bool"),
        "Whether the open file still has the identity that the lease recorded.");

    m.def(
        "digest_stream",
        [](nb::handle source, nb::handle checkpoint, nb::handle limits, nb::handle progress) {
            // Read once before the loop, so the budget is fixed for the whole digest.
            const int64_t max_bytes = budget(limits, "max_file_bytes");
            const bool report = pykit::truthy(progress);
            pykit::Digest digest(pykit::DigestKind::sha256);
            int64_t total = 0;
            source.attr("seek")(0);
            for (;;) {
                // Called before each read, including the one that finds the end; an exception
                // raised here stops the work and reaches the caller.
                checkpoint();
                nb::object block = source.attr("read")(1048576);
                Py_buffer view;
                if (PyObject_GetBuffer(block.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
                // Releases the view at the end of each pass, and also on break or a throw. It is
                // declared after block, so it is destroyed first, while the object it views is
                // still alive.
                std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> release(&view, PyBuffer_Release);
                // An empty block is the only end of file; a short block just continues the loop.
                if (view.len == 0) break;
                total += view.len;
                // Tested before hashing, so the block that passes the budget is never digested. A
                // file of exactly max_bytes is accepted.
                if (total > max_bytes) raise_unsupported("file-byte-budget");
                {
                    // Hashing touches only the viewed memory and no Python objects, so other
                    // threads may run meanwhile. The inner braces take the lock back before
                    // progress is called.
                    nb::gil_scoped_release unlocked;
                    digest.update(
                        std::string_view(static_cast<const char*>(view.buf), static_cast<size_t>(view.len)));
                }
                // The total already includes the block just hashed, so the last report equals the
                // returned length. An empty file gives no report.
                if (report) progress(total);
            }
            return nb::make_tuple(nb::str(digest.hexdigest().c_str()), total);
        },
        nb::arg("source").none(), nb::kw_only(), nb::arg("checkpoint").none() = noop("_no_checkpoint"),
        nb::arg("limits").none() = m.attr("Limits")(), nb::arg("progress").none() = nb::none(),
        nb::sig("def digest_stream(source: typing.BinaryIO, *, checkpoint: collections.abc.Callable[[], object] = ..., "
                "limits: Limits = ..., "
                "progress: collections.abc.Callable[[int], object] | None = None) -> tuple[str, int]"),
        "SHA-256 (lowercase hex) and length of a file read from its start in 1 MiB blocks.");
}

}  // namespace clipclock::py
