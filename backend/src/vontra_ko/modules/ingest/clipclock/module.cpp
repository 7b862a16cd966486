// clipclock: proves the exact constant-frame-rate timing of one video clip from its
// MOV/MP4 container, or refuses with a reason code. The container parsing and the proof
// run in the Python-free core (core.h); this file binds them to Python: files through
// their seek/read, the samples table through the caller's sqlite3 connection, budgets
// from `Limits`, refusals as `Unsupported`.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "core.h"
#include "pins.h"
#include "pykit/capi.h"
#include "pykit/digest.h"
#include "pykit/errors.h"
#include "pykit/iterator.h"
#include "pykit/module.h"
#include "pykit/pyops.h"
#include "pykit/records.h"
#include "pykit/text.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using i128 = __int128;

// What the module keeps for its whole life (never freed: it outlives the interpreter's
// finalisation).
struct State {
    nb::object unsupported;        // the module's Unsupported class
    std::vector<PyObject*> noops;  // the default checkpoints, held by the functions' defaults
};
State* state = nullptr;

[[noreturn]] void raise_unsupported(const std::string& reason) {
    pykit::raise(pykit::new_error(state->unsupported, nb::str(reason.c_str(), reason.size())));
}

// Runs `fn`, turning a refusal of the core into the Python `Unsupported`.
template <typename Fn>
decltype(auto) guarded(Fn&& fn) {
    try {
        return fn();
    } catch (const clipclock::Unsupported& e) {
        raise_unsupported(e.reason);
    }
}

nb::object noop(const char* name) {
    nb::object fn = nb::cpp_function([] {}, nb::name(name));
    state->noops.push_back(fn.ptr());
    return fn;
}

bool is_noop(nb::handle fn) {
    return std::find(state->noops.begin(), state->noops.end(), fn.ptr()) != state->noops.end();
}

// The caller's checkpoint as the core calls it; a default that does nothing is not called.
clipclock::Checkpoint checkpoint_of(nb::handle fn) {
    if (is_noop(fn)) return {};
    return [fn] { fn(); };
}

// An integer as 64 bits: values beyond saturate, which keeps every comparison with the
// counts and sizes of a file. Non-integers raise TypeError, as range() does.
int64_t clamped(nb::handle v) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) return overflow > 0 ? INT64_MAX : INT64_MIN;
    return x;
}

int64_t budget(nb::handle limits, const char* name) {
    return clamped(limits.attr(name));
}

clipclock::Limits limits_of(nb::handle limits) {
    clipclock::Limits l;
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

// str(v)
nb::str str_of(nb::handle v) {
    return nb::steal<nb::str>(pykit::checked(PyObject_Str(v.ptr())).release());
}

// The bytes of a bytes-like object.
std::string bytes_of(nb::handle data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
    std::string out(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    return out;
}

std::string text_of(i128 v) {
    if (v == 0) return "0";
    const bool negative = v < 0;
    unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    std::string digits;
    while (u) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    }
    return negative ? "-" + digits : digits;
}

// The rational object of num / den (den > 0), in lowest terms.
nb::dict rational_text(uint64_t num, uint64_t den) {
    const uint64_t g = std::gcd(num, den);
    nb::dict d;
    d["numerator"] = text_of(num / g);
    d["denominator"] = text_of(den / g);
    return d;
}

// ---- File and database adapters -------------------------------------------------------

// A Python file read through its seek(pos) and read(n) only.
class PyFileSource final : public clipclock::ByteSource {
public:
    explicit PyFileSource(nb::handle file) : file_(nb::borrow(file)) {}
    int64_t seek_end() override { return nb::cast<int64_t>(file_.attr("seek")(0, 2)); }
    void seek(int64_t pos) override { file_.attr("seek")(pos); }
    std::string read(int64_t n) override { return bytes_of(file_.attr("read")(n)); }

private:
    nb::object file_;
};

constexpr const char* kInsert =
    "INSERT INTO samples(idx,dts,raw_pts,pts,duration,pos,size) VALUES(?,?,?,?,?,?,?)";

// The samples table in the caller's sqlite3 connection. Rows are stored in batches; a
// constraint violation becomes the refusal "duplicate-or-incomplete-samples".
class PyStore final : public clipclock::SampleStore {
public:
    explicit PyStore(nb::handle db) : db_(nb::borrow(db)) {}

    void create() override {
        execute("PRAGMA cache_size=-2048");
        execute("PRAGMA temp_store=FILE");
        execute(
            "CREATE TABLE samples (idx INTEGER PRIMARY KEY, dts INTEGER, raw_pts INTEGER, pts INTEGER "
            "UNIQUE, "
            "duration INTEGER, pos INTEGER UNIQUE, size INTEGER, packet INTEGER DEFAULT 0, frame INTEGER "
            "DEFAULT 0)");
    }

    void insert(const clipclock::SampleRow& r) override {
        PyObject* row = PyTuple_New(7);
        if (!row) throw nb::python_error();
        nb::object keep = nb::steal(row);
        const int64_t values[] = {r.idx, r.dts, r.raw_pts, r.pts, r.duration, r.pos, r.size};
        for (int i = 0; i < 7; ++i) {
            PyObject* v = PyLong_FromLongLong(values[i]);
            if (!v) throw nb::python_error();
            PyTuple_SET_ITEM(row, i, v);
        }
        pending_.append(keep);
        if (++count_ >= 4096) flush();
    }

    void flush() override {
        if (count_ == 0) return;
        nb::list rows = std::move(pending_);
        pending_ = nb::list();
        count_ = 0;
        try {
            db_.attr("executemany")(kInsert, rows);
        } catch (nb::python_error& e) {
            if (!e.matches(pykit::import_attr("sqlite3", "IntegrityError"))) throw;
            pykit::raise_from(pykit::new_error(state->unsupported, "duplicate-or-incomplete-samples"), e);
        }
    }

    Extent extent() override {
        nb::object row = execute("SELECT min(raw_pts),max(raw_pts),min(duration),max(duration) FROM samples")
                             .attr("fetchone")();
        return Extent{nb::cast<int64_t>(row[0]), nb::cast<int64_t>(row[1]), nb::cast<int64_t>(row[2]),
                      nb::cast<int64_t>(row[3])};
    }

    void each_by_pos(const std::function<void(int64_t, int64_t)>& fn) override {
        each("SELECT pos,size FROM samples ORDER BY pos",
             [&](PyObject* row) { fn(item(row, 0), item(row, 1)); });
    }

    void each_by_pts(const std::function<void(int64_t)>& fn) override {
        each("SELECT pts FROM samples ORDER BY pts", [&](PyObject* row) { fn(item(row, 0)); });
    }

    void commit() override { db_.attr("commit")(); }

private:
    nb::object execute(const char* sql) { return db_.attr("execute")(sql); }

    static int64_t item(PyObject* row, Py_ssize_t i) {
        PyObject* v = PySequence_GetItem(row, i);
        if (!v) throw nb::python_error();
        nb::object keep = nb::steal(v);
        return nb::cast<int64_t>(keep);
    }

    template <typename Fn>
    void each(const char* sql, Fn&& fn) {
        nb::object rows = pykit::checked(PyObject_GetIter(execute(sql).ptr()));
        while (PyObject* row = PyIter_Next(rows.ptr())) {
            nb::object keep = nb::steal(row);
            fn(row);
        }
        if (PyErr_Occurred()) throw nb::python_error();
    }

    nb::object db_;
    nb::list pending_;
    size_t count_ = 0;
};

clipclock::TrackSelector selector_of(nb::handle selector) {
    if (selector.is_none()) return {};
    return [selector](uint32_t track_id) {
        nb::object wanted =
            pykit::checked(PyObject_GetItem(selector.ptr(), nb::str("container_track_id").ptr()));
        return pykit::compare(nb::int_(track_id), wanted, Py_EQ);
    };
}

// The container timing record: nineteen entries in their fixed order.
nb::dict timing_record(nb::handle self, const clipclock::ContainerTiming& t) {
    nb::dict r;
    r["format"] = "mov-mp4-nonfragmented";
    r["parser_version"] = pykit::module_global(self, "EXTRACTOR_VERSION");
    r["track_id"] = text_of(t.track_id);
    r["video_ordinal"] = text_of(t.video_ordinal);
    r["codec"] = t.sample_entry == "avc1" ? "h264" : "rawvideo";
    r["extradata_sha256"] = pykit::sha256_hex(t.extradata);
    r["time_base"] = rational_text(1, t.scale);
    r["movie_timescale"] = text_of(t.movie_scale);
    r["movie_duration"] = text_of(t.movie_duration);
    r["track_duration"] = text_of(t.track_duration);
    r["sample_count"] = text_of(t.sample_count);
    r["step"] = text_of(t.step);
    r["media_origin"] = text_of(t.origin);
    r["media_last_pts"] = text_of(t.last);
    r["media_end"] = text_of(i128{t.last} + t.step);
    r["edit_shift"] = text_of(t.shift);
    nb::list edits;
    if (t.edit) {
        nb::dict e;
        e["duration_movie"] = text_of(t.edit->duration_movie);
        e["media_time"] = text_of(t.edit->media_time);
        e["rate"] = rational_text(1, 1);
        edits.append(e);
    }
    r["edit_entries"] = edits;
    r["frame_rate"] = rational_text(t.scale, static_cast<uint64_t>(t.step));
    nb::dict digests;
    for (const auto& [name, body] : t.tables)
        digests[nb::str(name.c_str(), name.size())] = pykit::sha256_hex(body);
    r["table_sha256"] = digests;
    return r;
}

// ---- Module frame and file identity -----------------------------------------------------

void add_frame(nb::module_& m) {
    m.attr("EXTRACTOR_VERSION") = "mov-timing-1";
    m.attr("TOOL_SHA256") = clipclock::pins::TOOL_SHA256;
    m.attr("BUILD_INFO_SHA256") = clipclock::pins::BUILD_INFO_SHA256;
    m.attr("SOURCE_SHA256") = clipclock::pins::SOURCE_SHA256;
    m.attr("_HEX") = pykit::re_compile("[0-9a-f]{64}");
    m.attr("_INT") = pykit::re_compile("-?(?:0|[1-9][0-9]*)");
    state->unsupported =
        pykit::make_exception(m, "Unsupported", PyExc_ValueError,
                              "What the module cannot prove or store; the one argument is the reason code.");
    pykit::make_exception(m, "Cancelled", PyExc_Exception,
                          "Raised by a caller's checkpoint to stop the work.");

    pykit::Record limits(m, "Limits");
    const auto with = [](auto v) { return pykit::FieldOpts{.default_value = nb::cast(v)}; };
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
    limits.make({.frozen = true});

    m.def(
        "rational",
        [](nb::handle value) {
            nb::object f = pykit::to_fraction(value);
            nb::dict d;
            d["numerator"] = str_of(f.attr("numerator"));
            d["denominator"] = str_of(f.attr("denominator"));
            return d;
        },
        nb::arg("value").none(), nb::sig("def rational(value) -> dict[str, str]"),
        "An exact fraction as {'numerator', 'denominator'} decimal texts in lowest terms.");
}

void add_identity(nb::module_& m) {
    m.def(
        "file_lease",
        [](nb::handle path) {
            nb::object p = pykit::import_attr("pathlib", "Path")(path);
            nb::object resolved = p.attr("resolve")("strict"_a = true);
            nb::object st = pykit::import_attr("os", "stat")(resolved);
            if (!S_ISREG(nb::cast<long>(st.attr("st_mode")))) raise_unsupported("not-a-regular-file");
            nb::dict lease;
            lease["requested_path"] = str_of(p.attr("absolute")());
            lease["resolved_path"] = str_of(resolved);
            lease["device"] = str_of(st.attr("st_dev"));
            lease["inode"] = str_of(st.attr("st_ino"));
            lease["size"] = str_of(st.attr("st_size"));
            lease["mtime_ns"] = str_of(st.attr("st_mtime_ns"));
            lease["ctime_ns"] = str_of(st.attr("st_ctime_ns"));
            return lease;
        },
        nb::arg("path").none(), nb::sig("def file_lease(path: str | os.PathLike[str]) -> dict[str, str]"),
        "A snapshot of a file's identity: the path as asked and resolved, device, inode, size "
        "and nanosecond modification and status-change times, all as texts.");

    m.def(
        "_fd_matches",
        [](nb::handle source, nb::handle expected) {
            nb::object st = pykit::import_attr("os", "fstat")(source.attr("fileno")());
            static constexpr const char* fields[][2] = {{"device", "st_dev"},
                                                        {"inode", "st_ino"},
                                                        {"size", "st_size"},
                                                        {"mtime_ns", "st_mtime_ns"},
                                                        {"ctime_ns", "st_ctime_ns"}};
            for (const auto& [key, attr] : fields) {
                nb::object want = pykit::checked(PyObject_GetItem(expected.ptr(), nb::str(key).ptr()));
                if (pykit::compare(str_of(st.attr(attr)), want, Py_NE)) return false;
            }
            return true;
        },
        nb::arg("source").none(), nb::arg("expected").none(),
        nb::sig("def _fd_matches(source, expected: dict[str, str]) -> bool"),
        "Whether the open file still has the identity that the lease recorded.");

    m.def(
        "digest_stream",
        [](nb::handle source, nb::handle checkpoint, nb::handle limits, nb::handle progress) {
            const int64_t max_bytes = budget(limits, "max_file_bytes");
            const bool report = pykit::truthy(progress);
            pykit::Digest digest(pykit::DigestKind::sha256);
            int64_t total = 0;
            source.attr("seek")(0);
            for (;;) {
                checkpoint();
                nb::object block = source.attr("read")(1048576);
                Py_buffer view;
                if (PyObject_GetBuffer(block.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
                std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> release(&view, PyBuffer_Release);
                if (view.len == 0) break;
                total += view.len;
                if (total > max_bytes) raise_unsupported("file-byte-budget");
                {
                    nb::gil_scoped_release unlocked;
                    digest.update(
                        std::string_view(static_cast<const char*>(view.buf), static_cast<size_t>(view.len)));
                }
                if (report) progress(total);
            }
            return nb::make_tuple(nb::str(digest.hexdigest().c_str()), total);
        },
        nb::arg("source").none(), nb::kw_only(), nb::arg("checkpoint").none() = noop("_no_checkpoint"),
        nb::arg("limits").none() = m.attr("Limits")(), nb::arg("progress").none() = nb::none(),
        nb::sig("def digest_stream(source, *, checkpoint: collections.abc.Callable[[], object] = ..., "
                "limits: Limits = ..., "
                "progress: collections.abc.Callable[[int], object] | None = None) -> tuple[str, int]"),
        "SHA-256 (lowercase hex) and length of a file read from its start in 1 MiB blocks.");
}

// ---- Atom reader and table decoders --------------------------------------------------------

// The atom reader over a Python file.
struct PyBoxes {
    nb::object source, limits, checkpoint;
    std::unique_ptr<PyFileSource> file;
    std::unique_ptr<clipclock::Boxes> boxes;
};

nb::tuple box_entry(const clipclock::Box& b) {
    return nb::make_tuple(nb::bytes(b.name.data(), b.name.size()), b.start, b.end);
}

nb::list box_list(const std::vector<clipclock::Box>& boxes) {
    nb::list out;
    for (const auto& b : boxes) out.append(box_entry(b));
    return out;
}

// (body start, end) of a box entry.
clipclock::Box box_range(nb::handle entry) {
    nb::object start = pykit::checked(PySequence_GetItem(entry.ptr(), 1));
    nb::object end = pykit::checked(PySequence_GetItem(entry.ptr(), 2));
    return clipclock::Box{{}, nb::cast<int64_t>(start), nb::cast<int64_t>(end)};
}

// The one version the caller accepts for this body: its first byte when `versions` holds it.
std::vector<int> accepted(const std::string& data, nb::handle versions) {
    if (data.empty()) return {};
    const int v = static_cast<unsigned char>(data[0]);
    if (graph_pyops::contains(versions, nb::int_(v))) return {v};
    return {};
}

void add_atoms(nb::module_& m) {
    nb::class_<PyBoxes>(m, "_Boxes",
                        "The atom reader of one clip file, under the atom, depth and byte budgets.")
        .def(
            "__init__",
            [](PyBoxes* self, nb::handle source, nb::handle limits, nb::handle checkpoint) {
                new (self)
                    PyBoxes{nb::borrow(source), nb::borrow(limits), nb::borrow(checkpoint), nullptr, nullptr};
                self->file = std::make_unique<PyFileSource>(source);
                self->boxes = std::make_unique<clipclock::Boxes>(*self->file, limits_of(limits),
                                                                 checkpoint_of(checkpoint));
            },
            nb::arg("source").none(), nb::arg("limits").none(), nb::arg("checkpoint").none())
        .def_prop_ro("source", [](PyBoxes& b) { return b.source; })
        .def_prop_ro("limits", [](PyBoxes& b) { return b.limits; })
        .def_prop_ro("checkpoint", [](PyBoxes& b) { return b.checkpoint; })
        .def_prop_rw(
            "atoms", [](PyBoxes& b) { return b.boxes->atoms; },
            [](PyBoxes& b, int64_t v) { b.boxes->atoms = v; })
        .def_prop_rw(
            "metadata_bytes", [](PyBoxes& b) { return b.boxes->metadata_bytes; },
            [](PyBoxes& b, int64_t v) { b.boxes->metadata_bytes = v; })
        .def(
            "children",
            [](PyBoxes& b, int64_t start, int64_t end, int64_t depth) {
                return guarded([&] { return box_list(b.boxes->children(start, end, depth)); });
            },
            "start"_a, "end"_a, "depth"_a = 0,
            nb::sig(
                "def children(self, start: int, end: int, depth: int = 0) -> list[tuple[bytes, int, int]]"),
            "The boxes that exactly tile [start, end), as (name, body start, end) in file order.")
        .def(
            "inside",
            [](PyBoxes& b, nb::handle box, int64_t depth) {
                const clipclock::Box range = box_range(box);
                return guarded([&] { return box_list(b.boxes->inside(range, depth)); });
            },
            nb::arg("box").none(), "depth"_a,
            nb::sig(
                "def inside(self, box: tuple[bytes, int, int], depth: int) -> list[tuple[bytes, int, int]]"),
            "The child boxes of `box`.")
        .def(
            "body",
            [](PyBoxes& b, nb::handle box) {
                const clipclock::Box range = box_range(box);
                const std::string data = guarded([&] { return b.boxes->body(range); });
                return nb::bytes(data.data(), data.size());
            },
            nb::arg("box").none(), nb::sig("def body(self, box: tuple[bytes, int, int]) -> bytes"),
            "The whole body of `box`, counted against the byte budgets.");

    m.def(
        "_one",
        [](nb::handle boxes, nb::handle name, nb::handle optional) -> nb::object {
            nb::object found;
            size_t count = 0;
            for (nb::handle entry : boxes) {
                nb::object entry_name = pykit::checked(PySequence_GetItem(entry.ptr(), 0));
                if (pykit::compare(entry_name, name, Py_EQ)) {
                    if (!count) found = nb::borrow(entry);
                    ++count;
                }
            }
            if (pykit::truthy(optional) && count == 0) return nb::none();
            if (count != 1) {
                nb::object text = name.attr("decode")("ascii", "replace");
                raise_unsupported("missing-or-duplicate-" + nb::cast<std::string>(text));
            }
            return found;
        },
        nb::arg("boxes").none(), nb::arg("name").none(), nb::arg("optional").none() = false,
        nb::sig("def _one(boxes: list[tuple[bytes, int, int]], name: bytes, optional: bool = False) "
                "-> tuple[bytes, int, int] | None"),
        "The one box named `name`; None only when optional and absent.");

    m.def(
        "_full",
        [](nb::handle data, nb::handle versions) {
            const std::string d = bytes_of(data);
            return guarded([&] { return clipclock::full(d, accepted(d, versions)); });
        },
        nb::arg("data").none(), nb::arg("versions").none() = nb::make_tuple(0),
        nb::sig("def _full(data: bytes, versions: collections.abc.Collection[int] = (0,)) -> int"),
        "The version of a full-box body whose version is accepted and whose flags are 0.");

    m.def(
        "_time_header",
        [](nb::handle data) {
            const std::string d = bytes_of(data);
            const auto [scale, duration] = guarded([&] { return clipclock::time_header(d); });
            return nb::make_tuple(scale, duration);
        },
        nb::arg("data").none(), nb::sig("def _time_header(data: bytes) -> tuple[int, int]"),
        "(timescale, duration) of a movie or media header body.");

    m.def(
        "_table",
        [](nb::handle data, int64_t width, nb::handle versions) {
            const std::string d = bytes_of(data);
            const auto [version, entries] =
                guarded([&] { return clipclock::table(d, width, accepted(d, versions)); });
            return nb::make_tuple(version, entries);
        },
        nb::arg("data").none(), "width"_a, nb::kw_only(), nb::arg("versions").none() = nb::make_tuple(0),
        nb::sig("def _table(data: bytes, width: int, *, versions: collections.abc.Collection[int] = (0,)) -> "
                "tuple[int, int]"),
        "(version, entry count) of a table body that holds exactly its entries of `width` bytes.");

    m.def(
        "_run_values",
        [](nb::object data, nb::object is_signed, nb::object count, nb::object limits) {
            auto values = std::make_shared<std::unique_ptr<clipclock::RunValues>>();
            return pykit::make_lazy_iterator([=]() -> nb::object {
                if (!*values)
                    *values =
                        std::make_unique<clipclock::RunValues>(bytes_of(data), pykit::truthy(is_signed),
                                                               clamped(count), budget(limits, "max_samples"));
                const std::optional<int64_t> v = guarded([&] { return (*values)->next(); });
                return v ? nb::int_(*v) : nb::object();
            });
        },
        nb::arg("data").none(), nb::arg("signed").none(), nb::arg("count").none(), nb::arg("limits").none(),
        nb::sig("def _run_values(data: bytes, signed: bool, count: int, limits: Limits) -> "
                "collections.abc.Iterator[int]"),
        "The values of a run-length table, one per sample, expanded lazily as they are requested.");
}

// ---- The proof ---------------------------------------------------------------------

void add_parse(nb::module_& m) {
    nb::handle self = m;
    m.def(
        "parse_container",
        [self](nb::handle source, nb::handle db, nb::handle limits, nb::handle checkpoint,
               nb::handle selector) {
            PyFileSource file(source);
            PyStore store(db);
            const clipclock::Limits budgets = limits_of(limits);
            const clipclock::ContainerTiming timing = guarded([&] {
                return clipclock::parse_container(file, store, budgets, checkpoint_of(checkpoint),
                                                  selector_of(selector));
            });
            return timing_record(self, timing);
        },
        nb::arg("source").none(), nb::arg("db").none(), nb::kw_only(),
        nb::arg("limits").none() = m.attr("Limits")(), nb::arg("checkpoint").none() = noop("_no_checkpoint"),
        nb::arg("selector").none() = nb::none(),
        nb::sig("def parse_container(source, db: sqlite3.Connection, *, limits: Limits = ..., "
                "checkpoint: collections.abc.Callable[[], object] = ..., selector: "
                "collections.abc.Mapping[str, object] | None = None) "
                "-> dict[str, object]"),
        "Proves one video track's constant-frame-rate timing from a MOV/MP4 file, stores its "
        "samples in a new `samples` table of `db` (committed only once proven) and returns the "
        "container timing record.");

    m.def(
        "atom_url_self",
        [] {
            const std::string_view b = clipclock::url_self();
            return nb::bytes(b.data(), b.size());
        },
        nb::sig("def atom_url_self() -> bytes"),
        "The data-reference entry that points into the file itself.");

    m.def(
        "iter_zero",
        [](nb::object count) {
            auto left = std::make_shared<std::optional<int64_t>>();
            return pykit::make_lazy_iterator([=]() -> nb::object {
                if (!*left) *left = clamped(count);
                if (**left <= 0) return nb::object();
                --**left;
                return nb::int_(0);
            });
        },
        nb::arg("count").none(), nb::sig("def iter_zero(count: int) -> collections.abc.Iterator[int]"),
        "`count` zeros, produced one per request.");
}

}  // namespace

NB_MODULE(clipclock, m) {
    state = new State();
    m.doc() =
        "Ingest timing: proves a video clip's exact constant-frame-rate timing from its "
        "MOV/MP4 container, or refuses it with a reason code.";
    pykit::bind_names(m, "vontra_ko.modules.jobs.children", {"CHILDREN", "background_cmd"});

    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const clipclock::Unsupported& e) {
            PyErr_SetObject(state->unsupported.ptr(), nb::str(e.reason.c_str(), e.reason.size()).ptr());
        }
    });

    add_frame(m);
    add_identity(m);
    add_atoms(m);
    add_parse(m);
}
