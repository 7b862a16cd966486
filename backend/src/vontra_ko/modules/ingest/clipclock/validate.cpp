// Frame record validation: every packet, frame and stream record that the probe printed is
// held against the samples table and the container timing record; accepted records are
// marked in the table and written as trace lines.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "binding.h"
#include "jsonline/jsonline.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/text.h"
#include "pykit/types.h"

namespace clipclock::py {

namespace {

using namespace nb::literals;

// The integer field `name` of a record, or the refusal "missing-or-noninteger-<name>".
Int integer_field(const Record& record, std::string_view name) {
    // A missing field is read as empty text, which canonical_integer rejects, so missing and
    // malformed values share one refusal.
    const std::string_view* value = record.find(name);
    const std::optional<Int> v = canonical_integer(value ? *value : std::string_view());
    if (!v) raise_unsupported("missing-or-noninteger-" + std::string(name));
    return *v;
}

// One sample row as the lookup by position gives it.
struct Sample {
    // The order of the members is the order of the columns in the lookup statement. `packet` and
    // `frame` are the marks that show whether a record has already claimed the sample.
    int64_t idx, dts, raw_pts, pts, duration, size, packet, frame;
};

// The UTF-8 bytes of one record line, or the refusal "record-encoding".
std::string line_bytes(nb::handle line) {
    if (PyBytes_Check(line.ptr()) || PyByteArray_Check(line.ptr())) {
        std::string bytes = bytes_of(line);
        if (valid_utf8(bytes)) return bytes;
        // The decoding is repeated in Python only to obtain its error as the cause of the refusal.
        // Should Python accept the bytes after all, the line is still refused below.
        try {
            line.attr("decode")("utf-8");
        } catch (nb::python_error& e) {
            if (!pykit::is_ordinary(e)) throw;
            raise_unsupported_from("record-encoding", e);
        }
        raise_unsupported("record-encoding");
    }
    if (!PyUnicode_Check(line.ptr())) {
        nb::str type = nb::borrow<nb::str>(
            nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(line.ptr()))).attr("__name__"));
        // A wrong type is a mistake in the call and not a property of the clip, so it raises
        // TypeError and carries no reason code.
        pykit::raise(PyExc_TypeError,
                     ("a record line is text or bytes, not " + std::string(type.c_str())).c_str());
    }
    try {
        return utf8_of(line);
    } catch (nb::python_error& e) {
        if (!pykit::is_ordinary(e)) throw;
        raise_unsupported_from("record-encoding", e);  // a lone surrogate has no UTF-8 form
    }
}

// `key` is written without escaping, so it must be a literal that needs none. Each value becomes a
// JSON string, numbers included.
void append_field(std::string& out, const char* key, std::string_view value, bool first = false) {
    if (!first) out += ',';
    out += '"';
    out += key;
    out += "\":";
    append_json_string(out, value);
}

// The trace line of an accepted packet or frame record: nine members in key order.
std::string trace_line(const Record& record, bool packet, const Sample& s, Int position, Int size,
                       Int index) {
    // Sorted by key, so the trace line does not depend on the order in which the probe prints its
    // fields. split_record has already refused repeated keys, so the values never decide the
    // order.
    std::vector<std::pair<std::string_view, std::string_view>> observed = record.fields;
    std::sort(observed.begin(), observed.end());
    std::string out = "{";
    // The calls from here on follow the alphabetical order of the keys, with "observed" between
    // "kind" and "position"; a new member has to go in its place.
    append_field(out, "duration", decimal(s.duration), true);
    append_field(out, "kind", packet ? "packet" : "frame");
    out += ",\"observed\":{";
    for (size_t i = 0; i < observed.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, observed[i].first);
        out += ':';
        append_json_string(out, observed[i].second);
    }
    out += '}';
    append_field(out, "position", decimal(position));
    append_field(out, "presentation_pts", decimal(s.pts));
    append_field(out, "raw_cts", decimal(s.raw_pts));
    append_field(out, "sample_index", decimal(s.idx));
    append_field(out, "size", decimal(size));
    append_field(out, "stream_index", decimal(index));
    out += "}\n";
    return out;
}

// Holds the state of one pass over the probe's output: the counts, the marks' statements and the
// stream index seen first. The counters are never reset, so each pass needs a new object. It keeps
// borrowed handles to its arguments, which must stay alive until `run` returns.
class Validation {
public:
    Validation(nb::handle db, nb::handle info, nb::handle trace, nb::handle limits,
               nb::handle checkpoint, nb::handle progress, nb::handle selector)
        : db_(db),
          info_(info),
          trace_(trace),
          checkpoint_(checkpoint),
          progress_(progress),
          selector_(selector) {
        count_ = to_int(item(info, "sample_count"));
        step_ = to_int(item(info, "step"));
        shift_ = to_int(item(info, "edit_shift"));
        max_line_ = budget(limits, "max_line_bytes");
        max_output_ = budget(limits, "max_output_bytes");
        call_checkpoint_ = static_cast<bool>(checkpoint_of(checkpoint));
        report_ = pykit::truthy(progress);
        select_ = !selector.is_none() && pykit::truthy(selector);
        // One cursor and one text object per statement for the whole stream: each record
        // costs one lookup by position and one update by index, nothing more.
        nb::object cursor = db.attr("cursor")();
        // The bound methods hold the cursor, so it stays alive after the local variable is gone.
        execute_ = cursor.attr("execute");
        fetchone_ = cursor.attr("fetchone");
        lookup_sql_ =
            nb::str("SELECT idx,dts,raw_pts,pts,duration,size,packet,frame FROM samples WHERE pos=?");
        packet_sql_ = nb::str("UPDATE samples SET packet=1 WHERE idx=?");
        frame_sql_ = nb::str("UPDATE samples SET frame=1 WHERE idx=?");
        write_ = trace.attr("write");
    }

    // Feeds the lines one by one to one_line, with a checkpoint before each, and gives the proof
    // only after the source has ended without an error.
    nb::dict run(nb::handle records) {
        nb::object lines = pykit::checked(PyObject_GetIter(records.ptr()));
        while (PyObject* raw = PyIter_Next(lines.ptr())) {
            nb::object line = nb::steal(raw);
            if (call_checkpoint_) checkpoint_();
            one_line(line);
        }
        // PyIter_Next returns null both at the end and on an error, so an error of the line source
        // has to be told apart here; otherwise a broken stream would look like a complete one.
        if (PyErr_Occurred()) throw nb::python_error();
        return finish();
    }

private:
    static Int to_int(nb::handle text) {
        nb::object v = int_of(text);
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        // -1 is also a valid value, so it means an error only when Python has one set. Overflow
        // sets no error and is therefore tested on its own.
        if (x == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow) pykit::raise(PyExc_OverflowError, "a container timing value beyond 64 bits");
        return x;
    }

    // A record is first parsed, then tied to the stream, then to a sample by position and size,
    // and only then are its times compared. The sample is marked and the trace line written after
    // those tests have passed.
    void one_line(nb::handle line) {
        const std::string bytes = line_bytes(line);
        // The length includes the line's terminator, as it has not been removed yet.
        if (static_cast<int64_t>(bytes.size()) > max_line_) raise_unsupported("record-byte-budget");
        if (jsonline::blank(bytes)) return;
        Record record;
        // The fields of `record` point into `bytes`, so both must live to the end of this method.
        if (!split_record(bytes, record)) raise_unsupported("duplicate-record-field");
        const bool stream = record.kind == "stream", packet = record.kind == "packet",
                   frame = record.kind == "frame";
        if (!stream && !packet && !frame) raise_unsupported("unknown-record-kind");

        const Int index = integer_field(record, stream ? "index" : "stream_index");
        // The first record fixes the index, and all later ones must repeat it. With a selector it
        // must also equal the selected `stream_index`.
        if (index < 0 || (index_ && index != *index_) ||
            (select_ && pykit::compare(pyint(index), item(selector_, "stream_index"), Py_NE)))
            raise_unsupported("stream-index-mismatch");
        index_ = index;
        if (stream) return stream_record(record);

        const Int position = integer_field(record, packet ? "pos" : "pkt_pos");
        const Int size = integer_field(record, packet ? "size" : "pkt_size");
        // The byte position in the file identifies the sample, and the size must agree with it.
        // Records can therefore be matched without relying on the order in which packets arrive.
        const std::optional<Sample> found = lookup(position);
        if (!found || found->size != size) raise_unsupported("sample-origin-mismatch");
        const Sample& s = *found;
        if (integer_field(record, "pts") != s.pts) raise_unsupported("sample-timing-mismatch");
        if (integer_field(record, "duration") != s.duration)
            raise_unsupported("sample-timing-mismatch");
        if (packet) {
            // A mark already set means a second packet for the same sample. The table keeps dts
            // before the edit shift: with dts 0 and a shift of 1024 the probe must report -1024.
            // The subtraction is done in Int and not in the 64-bit type of the row.
            if (s.packet != 0 || integer_field(record, "dts") != Int{s.dts} - shift_)
                raise_unsupported("packet-mapping-mismatch");
            execute_(packet_sql_, nb::make_tuple(s.idx));
            ++packets_;
        } else {
            // Frames must arrive in presentation order and evenly spaced. With a step of 512 the
            // third frame finds `frames_` at 2 and must have the pts 1024; a skipped, repeated or
            // reordered frame breaks this equality.
            if (s.frame != 0 || Int{s.pts} != frames_ * step_ || integer_field(record, "repeat_pict") != 0)
                raise_unsupported("frame-order-or-repeat-mismatch");
            execute_(frame_sql_, nb::make_tuple(s.idx));
            ++frames_;
            if (report_) progress_(pyint(frames_), pyint(count_));
        }
        // Tested at each record, so that surplus output stops the run at once and not only at its
        // end.
        if (packets_ > count_ || frames_ > count_) raise_unsupported("record-count-budget");
        const std::string text = trace_line(record, packet, s, position, size, index);
        trace_bytes_ += static_cast<Int>(text.size());
        // The new line is counted before it is written, so the trace never grows beyond the
        // budget.
        if (trace_bytes_ > max_output_) raise_unsupported("trace-byte-budget");
        write_(nb::bytes(text.data(), text.size()));
    }

    void stream_record(const Record& record) {
        const std::string_view* codec = record.find("codec_name");
        // A second stream record is refused here under the same code as a missing or different
        // codec.
        if (++streams_ > 1 || !codec || *codec != utf8_of(item(info_, "codec")))
            raise_unsupported("stream-codec-mismatch");
        nb::object id, time_base;
        try {
            const std::string_view* id_text = record.find("id");
            const std::string_view* tb_text = record.find("time_base");
            // A missing field arrives as empty text, so an absent value and an unreadable one both
            // end in "stream-timing-missing".
            id = pykit::to_int(text(id_text), 0);
            time_base = pykit::to_fraction(text(tb_text));
        } catch (nb::python_error& e) {
            if (!pykit::is_ordinary(e)) throw;
            raise_unsupported_from("stream-timing-missing", e);
        }
        nb::object container_tb = item(info_, "time_base");
        nb::object expected_tb = pykit::import_attr("fractions", "Fraction")(
            int_of(item(container_tb, "numerator")), int_of(item(container_tb, "denominator")));
        // Both sides are compared as numbers and not as text, so the time base may be written
        // unreduced: 2/60000 equals 1/30000.
        if (pykit::compare(id, int_of(item(info_, "track_id")), Py_NE) ||
            pykit::compare(time_base, expected_tb, Py_NE))
            raise_unsupported("stream-container-mismatch");
    }

    static nb::str text(const std::string_view* value) {
        return value ? nb::str(value->data(), value->size()) : nb::str("");
    }

    std::optional<Sample> lookup(Int position) {
        // canonical_integer lets through numbers beyond 64 bits. Without this test the cast below
        // could wrap such a position onto that of a real sample.
        if (position < INT64_MIN || position > INT64_MAX) return std::nullopt;  // no table row is there
        execute_(lookup_sql_, nb::make_tuple(static_cast<int64_t>(position)));
        nb::object row = fetchone_();
        if (row.is_none()) return std::nullopt;
        int64_t v[8];
        // The columns are read by place, so the SELECT, this array and the members of Sample must
        // keep the same order.
        for (Py_ssize_t i = 0; i < 8; ++i) {
            nb::object value = pykit::checked(PySequence_GetItem(row.ptr(), i));
            v[i] = nb::cast<int64_t>(value);
        }
        return Sample{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
    }

    // Called once the source has ended. Because each mark can be set only once, the right counts
    // mean that many different samples were marked; the query then shows that the table holds no
    // further row without its marks.
    nb::dict finish() {
        if (packets_ != count_ || frames_ != count_ || streams_ != 1)
            raise_unsupported("incomplete-eof-or-flush");
        execute_("SELECT count(*) FROM samples WHERE packet!=1 OR frame!=1");
        nb::object unmarked = fetchone_();
        if (nb::cast<int64_t>(unmarked[0]) != 0) raise_unsupported("incomplete-eof-or-flush");
        // Reached only when every sample has both marks; a refusal leaves this method before the
        // commit.
        db_.attr("commit")();
        // `index_` is set by now, since the one stream record required above has passed through
        // one_line. This writes into the caller's own record, from which observe_clip takes the
        // entry out again.
        info_["stream_index"] = decimal(*index_);
        nb::dict proof;
        proof["full_eof"] = true;
        proof["flush_verified"] = "complete-sample-mapping-at-eof";
        proof["sample_count"] = decimal(count_);
        proof["packet_count"] = decimal(packets_);
        proof["frame_count"] = decimal(frames_);
        proof["unique_sample_mapping"] = true;
        proof["missing_fields"] = nb::list();
        // One trace line is written for each packet and each frame, and none for the stream
        // record: 300 samples give 600 lines.
        proof["trace_record_count"] = decimal(packets_ + frames_);
        return proof;
    }

    // Borrowed handles without a reference of their own; the objects below them are owned.
    nb::handle db_, info_, trace_;
    nb::handle checkpoint_, progress_, selector_;
    nb::object execute_, fetchone_, write_;
    nb::object lookup_sql_, packet_sql_, frame_sql_;
    Int count_ = 0, step_ = 0, shift_ = 0;
    int64_t max_line_ = 0, max_output_ = 0;
    bool call_checkpoint_ = true, report_ = false, select_ = false;
    Int packets_ = 0, frames_ = 0, streams_ = 0, trace_bytes_ = 0;
    // Empty until the first record that is not blank has given its index.
    std::optional<Int> index_;
};

}  // namespace

// As the default `limits` are built during registration, `Limits` must be on the module before
// this is called.
void add_records(nb::module_& m) {
    nb::handle self = m;
    m.def(
        "_integer",
        [self](nb::handle fields, nb::handle name) -> nb::object {
            // A missing name is treated as empty text and goes through the same test as a value
            // that is present.
            nb::object value = fields.attr("get")(name, "");
            nb::object match = pykit::module_global(self, "_INT").attr("fullmatch")(value);
            if (match.is_none() || nb::len(value) > 20)
                raise_unsupported("missing-or-noninteger-" + std::string(str_of(name).c_str()));
            return int_of(value);
        },
        nb::arg("fields").none(), nb::arg("name").none(),
        nb::sig("def _integer(fields: collections.abc.Mapping[str, str], name: str) -> int"),
        "The integer of a record field written as a canonical decimal of at most 20 characters.");

    m.def(
        "validate_records",
        [](nb::handle records, nb::handle db, nb::handle info, nb::handle trace, nb::handle limits,
               nb::handle checkpoint, nb::handle progress, nb::handle selector) {
            // Made anew for each call, so the counts and the stream index start fresh.
            Validation v(db, info, trace, limits, checkpoint, progress, selector);
            return v.run(records);
        },
        nb::arg("records").none(), nb::arg("db").none(), nb::arg("info").none(), nb::arg("trace").none(),
        nb::kw_only(), nb::arg("limits").none() = m.attr("Limits")(),
        nb::arg("checkpoint").none() = noop("_no_checkpoint"), nb::arg("progress").none() = nb::none(),
        nb::arg("selector").none() = nb::none(),
        nb::sig(
            "def validate_records(records: collections.abc.Iterable[bytes | str], db: sqlite3.Connection, "
            "info: ContainerTiming, trace: typing.BinaryIO, *, limits: Limits = ..., "
            "checkpoint: collections.abc.Callable[[], object] = ..., "
            "progress: collections.abc.Callable[[int, int], object] | None = None, "
            "selector: collections.abc.Mapping[str, object] | None = None) -> dict[str, object]"),
        "Holds every record of the probe against the samples and the timing record; the proof.\n\n"
        "Checks every packet, frame and stream record against the samples table and the container\n"
        "timing record, marks the samples and writes one trace line per record. Raises Unsupported,\n"
        "with the reason code, at the first record that disagrees.");
}

}  // namespace clipclock::py
