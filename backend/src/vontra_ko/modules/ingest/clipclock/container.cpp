// The container half of the binding: the atom reader and table decoders as Python
// functions, and parse_container, which stores the samples through the caller's sqlite3
// connection and returns the container timing record.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding.h"
#include "pykit/capi.h"
#include "pykit/digest.h"
#include "pykit/errors.h"
#include "pykit/iterator.h"
#include "pykit/module.h"
#include "pykit/pyops.h"
#include "pykit/types.h"

namespace clipclock::py {

namespace {

using namespace nb::literals;

// The column order must match the values array in insert. The columns packet and frame are left to
// their default of 0.
constexpr const char* kInsert =
    "INSERT INTO samples(idx,dts,raw_pts,pts,duration,pos,size) VALUES(?,?,?,?,?,?,?)";

// Keeps samples in the caller's database, inserting them in batches. The reading methods do not
// flush by themselves, so the rows held back must be flushed before extent or a walk; map_samples
// does this at its end.
class PyStore final : public SampleStore {
public:
    explicit PyStore(nb::handle db) : db_(nb::borrow(db)) {}

    void create() override {
        // A negative cache size is in KiB, so the page cache stays near 2 MiB, and temporary
        // tables and sorts go to disk. Memory thus does not grow with the sample count.
        execute("PRAGMA cache_size=-2048");
        execute("PRAGMA temp_store=FILE");
        // The UNIQUE columns let the database find two samples with one presentation time or one
        // file position; flush reports them. An existing samples table makes this statement fail,
        // and that error passes on.
        execute(
            "CREATE TABLE samples (idx INTEGER PRIMARY KEY, dts INTEGER, raw_pts INTEGER, pts INTEGER "
            "UNIQUE, "
            "duration INTEGER, pos INTEGER UNIQUE, size INTEGER, packet INTEGER DEFAULT 0, frame INTEGER "
            "DEFAULT 0)");
        // The rows go into one transaction that only a passed proof commits, also on a
        // connection in autocommit mode, where no statement would open one by itself.
        if (!pykit::truthy(db_.attr("in_transaction"))) execute("BEGIN");
    }

    void insert(const SampleRow& r) override {
        PyObject* row = PyTuple_New(7);
        if (!row) throw nb::python_error();
        // Owns the tuple from here on, so a failure inside the loop releases it with the slots
        // filled so far.
        nb::object keep = nb::steal(row);
        const int64_t values[] = {r.idx, r.dts, r.raw_pts, r.pts, r.duration, r.pos, r.size};
        for (int i = 0; i < 7; ++i) {
            PyObject* v = PyLong_FromLongLong(values[i]);
            if (!v) throw nb::python_error();
            // Takes over the reference to v, so v is not released here.
            PyTuple_SET_ITEM(row, i, v);
        }
        pending_.append(keep);
        // A full batch goes out at once, which bounds the rows held in memory to 4096.
        if (++count_ >= 4096) flush();
    }

    void flush() override {
        // Parse::tick flushes before each checkpoint, often with nothing pending, so the empty
        // case returns without touching the database.
        if (count_ == 0) return;
        // The batch leaves pending_ before it is sent. map_samples flushes again while an error
        // unwinds, and a batch that has just failed must not be sent a second time. The moved-from
        // list is replaced by a new one because insert appends to it.
        nb::list rows = std::move(pending_);
        pending_ = nb::list();
        count_ = 0;
        try {
            db_.attr("executemany")(kInsert, rows);
        } catch (nb::python_error& e) {
            // Only a broken constraint is a refusal of the clip; other database errors, such as a
            // full disk, pass unchanged.
            if (!e.matches(pykit::import_attr("sqlite3", "IntegrityError"))) throw;
            pykit::raise_from(pykit::new_error(unsupported(), "duplicate-or-incomplete-samples"), e);
        }
    }

    Extent extent() override {
        // On an empty table these aggregates are NULL and the casts would fail. check_tables
        // refuses a count of 0 and map_samples stores as many rows as counted, so prove finds at
        // least one.
        nb::object row = execute("SELECT min(raw_pts),max(raw_pts),min(duration),max(duration) FROM samples")
                             .attr("fetchone")();
        return Extent{nb::cast<int64_t>(row[0]), nb::cast<int64_t>(row[1]), nb::cast<int64_t>(row[2]),
                      nb::cast<int64_t>(row[3])};
    }

    void each_by_pos(const std::function<void(int64_t, int64_t)>& fn) override {
        // The order lets prove find overlaps by comparing each row with its predecessor alone.
        each("SELECT pos,size FROM samples ORDER BY pos",
             [&](PyObject* row) { fn(item(row, 0), item(row, 1)); });
    }

    void each_by_pts(const std::function<void(int64_t)>& fn) override {
        each("SELECT pts FROM samples ORDER BY pts", [&](PyObject* row) { fn(item(row, 0)); });
    }

    // Commits the connection's whole transaction, including changes the caller had open before
    // create. A refusal does not roll back here; that is left to the caller.
    void commit() override { db_.attr("commit")(); }

private:
    nb::object execute(const char* sql) { return db_.attr("execute")(sql); }

    // Inside the class this hides the free function item of binding.h, which takes a string key.
    static int64_t item(PyObject* row, Py_ssize_t i) {
        PyObject* v = PySequence_GetItem(row, i);
        if (!v) throw nb::python_error();
        nb::object keep = nb::steal(v);
        return nb::cast<int64_t>(keep);
    }

    template <typename Fn>
    void each(const char* sql, Fn&& fn) {
        // Rows are fetched one by one while fn runs, so a long table is not loaded at once. An
        // exception from fn ends the walk.
        nb::object rows = pykit::checked(PyObject_GetIter(execute(sql).ptr()));
        while (PyObject* row = PyIter_Next(rows.ptr())) {
            nb::object keep = nb::steal(row);
            fn(row);
        }
        // PyIter_Next returns null both at the end and on an error; only the pending exception
        // tells them apart.
        if (PyErr_Occurred()) throw nb::python_error();
    }

    nb::object db_;
    nb::list pending_;
    size_t count_ = 0;
};

TrackSelector selector_of(nb::handle selector) {
    // The empty selector makes choose_track demand exactly one video track.
    if (selector.is_none()) return {};
    // Captures the mapping without a reference, so the selector must not outlive the call that was
    // given it. The key is looked up for each video track, and a mapping without it raises.
    return [selector](uint32_t track_id) {
        nb::object wanted =
            pykit::checked(PyObject_GetItem(selector.ptr(), nb::str("container_track_id").ptr()));
        return pykit::compare(nb::int_(track_id), wanted, Py_EQ);
    };
}

// The container timing record: nineteen entries in their fixed order.
nb::dict timing_record(nb::handle self, const ContainerTiming& t) {
    nb::dict r;
    r["format"] = "mov-mp4-nonfragmented";
    r["parser_version"] = pykit::module_global(self, "EXTRACTOR_VERSION");
    r["track_id"] = decimal(t.track_id);
    r["video_ordinal"] = decimal(t.video_ordinal);
    // read_tables admits three sample entries, and the two besides avc1 are uncompressed.
    r["codec"] = t.sample_entry == "avc1" ? "h264" : "rawvideo";
    r["extradata_sha256"] = pykit::sha256_hex(t.extradata);
    r["time_base"] = rational_text(1, t.scale);
    r["movie_timescale"] = decimal(t.movie_scale);
    r["movie_duration"] = decimal(t.movie_duration);
    r["track_duration"] = decimal(t.track_duration);
    r["sample_count"] = decimal(t.sample_count);
    r["step"] = decimal(t.step);
    r["media_origin"] = decimal(t.origin);
    r["media_last_pts"] = decimal(t.last);
    // The end is one step after the last presentation time: samples at 0, 1000 and 2000 end at
    // 3000. The sum is formed in 128 bits.
    r["media_end"] = decimal(Int{t.last} + t.step);
    r["edit_shift"] = decimal(t.shift);
    nb::list edits;
    // Without an edit list the entry stays an empty list.
    if (t.edit) {
        nb::dict e;
        e["duration_movie"] = decimal(t.edit->duration_movie);
        e["media_time"] = decimal(t.edit->media_time);
        // Fixed at 1/1, because read_edit refuses other rates.
        e["rate"] = rational_text(1, 1);
        edits.append(e);
    }
    r["edit_entries"] = edits;
    // Ticks per second over ticks per frame: scale 30000 and step 1001 give 30000/1001. The step
    // is above 0, since map_samples refuses a zero duration.
    r["frame_rate"] = rational_text(t.scale, static_cast<uint64_t>(t.step));
    nb::dict digests;
    for (const auto& [name, body] : t.tables)
        digests[nb::str(name.c_str(), name.size())] = pykit::sha256_hex(body);
    r["table_sha256"] = digests;
    return r;
}

// The atom reader over a Python file.
struct PyBoxes {
    nb::object source, limits, checkpoint;
    // boxes reads through file, so file is declared first: members are destroyed in reverse order
    // and the reader goes before its source.
    std::unique_ptr<PyFileSource> file;
    std::unique_ptr<Boxes> boxes;
};

nb::tuple box_entry(const Box& b) {
    return nb::make_tuple(nb::bytes(b.type.data(), b.type.size()), b.start, b.end);
}

nb::list box_list(const std::vector<Box>& boxes) {
    nb::list out;
    for (const auto& b : boxes) out.append(box_entry(b));
    return out;
}

// (body start, end) of a box entry.
Box box_range(nb::handle entry) {
    // The name in entry 0 is ignored and left empty in the result, as the range is what the
    // callers need.
    nb::object start = pykit::checked(PySequence_GetItem(entry.ptr(), 1));
    nb::object end = pykit::checked(PySequence_GetItem(entry.ptr(), 2));
    return Box{{}, nb::cast<int64_t>(start), nb::cast<int64_t>(end)};
}

// The one version the caller accepts for this body: its first byte when `versions` holds it.
std::vector<int> accepted(const std::string& data, nb::handle versions) {
    // Lets full and table, which expect a list of versions, work with whatever Python container
    // the caller passed. First byte 1 with versions (0, 1) gives {1}; with (0,) it gives an empty
    // list, which full refuses. Empty data is refused there by its length.
    if (data.empty()) return {};
    const int v = static_cast<unsigned char>(data[0]);
    if (pykit::contains(versions, nb::int_(v))) return {v};
    return {};
}

void add_atoms(nb::module_& m) {
    nb::class_<PyBoxes>(m, "_Boxes",
                        "The atom reader of one clip file, under the atom, depth and byte budgets.")
        .def(
            "__init__",
            [](PyBoxes* self, nb::handle source, nb::handle limits, nb::handle checkpoint) {
                // nanobind hands __init__ raw storage, so the object is built in place. The two
                // pointers are filled afterwards, because the reader needs the finished file
                // source.
                new (self)
                    PyBoxes{nb::borrow(source), nb::borrow(limits), nb::borrow(checkpoint), nullptr, nullptr};
                self->file = std::make_unique<PyFileSource>(source);
                self->boxes =
                    std::make_unique<Boxes>(*self->file, limits_of(limits), checkpoint_of(checkpoint));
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
                // box may be an entry returned by children or a tuple made by the caller, so its
                // range is not known to lie within the file.
                const Box range = box_range(box);
                return guarded([&] { return box_list(b.boxes->inside(range, depth)); });
            },
            nb::arg("box").none(), "depth"_a,
            nb::sig(
                "def inside(self, box: tuple[bytes, int, int], depth: int) -> list[tuple[bytes, int, int]]"),
            "The child boxes of `box`.")
        .def(
            "body",
            [](PyBoxes& b, nb::handle box) {
                const Box range = box_range(box);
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
            // Walks to the end even after a match, since a second box of that name must be
            // refused. This mirrors one() of the core for Python entries.
            for (nb::handle entry : boxes) {
                nb::object entry_name = pykit::checked(PySequence_GetItem(entry.ptr(), 0));
                if (pykit::compare(entry_name, name, Py_EQ)) {
                    if (!count) found = nb::borrow(entry);
                    ++count;
                }
            }
            // Optional excuses absence, not duplicates: two matches still raise.
            if (pykit::truthy(optional) && count == 0) return nb::none();
            if (count != 1) {
                // Non-ASCII bytes turn into U+FFFD, giving the same reason text as
                // missing_or_duplicate in the core.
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
            return guarded([&] { return full(d, accepted(d, versions)); });
        },
        nb::arg("data").none(), nb::arg("versions").none() = nb::make_tuple(0),
        nb::sig("def _full(data: bytes, versions: collections.abc.Collection[int] = (0,)) -> int"),
        "The version of a full-box body whose version is accepted and whose flags are 0.");

    m.def(
        "_time_header",
        [](nb::handle data) {
            const std::string d = bytes_of(data);
            const auto [scale, duration] = guarded([&] { return time_header(d); });
            return nb::make_tuple(scale, duration);
        },
        nb::arg("data").none(), nb::sig("def _time_header(data: bytes) -> tuple[int, int]"),
        "(timescale, duration) of a movie or media header body.");

    m.def(
        "_table",
        [](nb::handle data, int64_t width, nb::handle versions) {
            const std::string d = bytes_of(data);
            const auto [version, entries] = guarded([&] { return table(d, width, accepted(d, versions)); });
            return nb::make_tuple(version, entries);
        },
        nb::arg("data").none(), "width"_a, nb::kw_only(), nb::arg("versions").none() = nb::make_tuple(0),
        nb::sig("def _table(data: bytes, width: int, *, versions: collections.abc.Collection[int] = (0,)) -> "
                "tuple[int, int]"),
        "(version, entry count) of a table body that holds exactly its entries of `width` bytes.");

    m.def(
        "_run_values",
        [](nb::object data, nb::object is_signed, nb::object count, nb::object limits) {
            // The decoder is created by the first pull, so a bad count or limits object raises
            // there and not at the call. The shared holder keeps its position between pulls, as
            // the lambda's own captures are constant.
            auto values = std::make_shared<std::unique_ptr<RunValues>>();
            return pykit::make_lazy_iterator([=]() -> nb::object {
                if (!*values)
                    *values = std::make_unique<RunValues>(bytes_of(data), pykit::truthy(is_signed),
                                                          clamped(count), budget(limits, "max_samples"));
                const std::optional<int64_t> v = guarded([&] { return (*values)->next(); });
                // An invalid object tells the iterator that the values are at an end.
                return v ? nb::int_(*v) : nb::object();
            });
        },
        nb::arg("data").none(), nb::arg("signed").none(), nb::arg("count").none(), nb::arg("limits").none(),
        nb::sig("def _run_values(data: bytes, signed: bool, count: int, limits: Limits) -> "
                "collections.abc.Iterator[int]"),
        "The values of a run-length table, one per sample, expanded lazily as they are requested.");
}

void add_parse(nb::module_& m) {
    nb::handle self = m;
    m.def(
        "parse_container",
        [self](nb::handle source, nb::handle db, nb::handle limits, nb::handle checkpoint,
               nb::handle selector) {
            // These adapters live on the stack, so the parse must finish with them before
            // returning; timing is a value of its own and carries no reference to them.
            PyFileSource file(source);
            PyStore store(db);
            const Limits budgets = limits_of(limits);
            const ContainerTiming timing = guarded([&] {
                return parse_container(file, store, budgets, checkpoint_of(checkpoint),
                                       selector_of(selector));
            });
            return timing_record(self, timing);
        },
        nb::arg("source").none(), nb::arg("db").none(), nb::kw_only(),
        nb::arg("limits").none() = m.attr("Limits")(), nb::arg("checkpoint").none() = noop("_no_checkpoint"),
        nb::arg("selector").none() = nb::none(),
        nb::sig("def parse_container(source: typing.BinaryIO, db: sqlite3.Connection, *, limits: Limits = ..., "
                "checkpoint: collections.abc.Callable[[], object] = ..., selector: "
                "collections.abc.Mapping[str, object] | None = None) -> ContainerTiming"),
        "Proves one video track's constant-frame-rate timing from a MOV/MP4 file.\n\n"
        "Stores its samples in a new `samples` table of `db` (committed only once proven) and\n"
        "returns the container timing record. Raises Unsupported, with the reason code, for what\n"
        "cannot be proven; errors of the source, the database and the checkpoint pass unchanged.");

    m.def(
        "atom_url_self",
        [] {
            const std::string_view b = url_self();
            return nb::bytes(b.data(), b.size());
        },
        nb::sig("def atom_url_self() -> bytes"),
        "The data-reference entry that points into the file itself.");

    m.def(
        "iter_zero",
        [](nb::object count) {
            // The empty optional means that count has not been read yet, which differs from 0
            // zeros left. A negative count yields nothing.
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

// Needs the module's Limits for a default argument, so add_frame must have run before.
void add_container(nb::module_& m) {
    add_atoms(m);
    add_parse(m);
}

}  // namespace clipclock::py
