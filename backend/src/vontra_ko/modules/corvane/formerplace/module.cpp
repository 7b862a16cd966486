// vontra_ko.modules.corvane.formerplace: where each clip of each device is expected on the
// event's timeline from recording clocks alone (container creation time, broadcast-wave
// time, camera file names, modification time), with one clock chosen per device by vote.
//
// Local time always goes through Python's datetime in the zone the process has at the
// moment of the call (TZ and time.tzset are honoured; nothing is cached). The placement,
// the vote and the session window run in the Python-free core; the private functions
// that take working rows accept them as plain dicts.
#include <nanobind/nanobind.h>

#include <cmath>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "binding.h"
#include "core.h"
#include "pykit/capi.h"
#include "pykit/dates.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/pyfloat.h"
#include "pykit/pyops.h"
#include "pykit/records.h"
#include "pykit/text.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace formerplace_py {

namespace {

namespace fp = formerplace;
using pykit::as_double;
using pykit::checked;
using pykit::truthy;

// Lower bound for a believable recorded start. usable_reading rejects anything below it, while a
// start exactly on the bound is still accepted.
constexpr double kMinRecordedEpoch = 946684800.0;

// ---- Names --------------------------------------------------------------------------

const char* clock_name(fp::Clock c) {
    switch (c) {
        case fp::Clock::utc:
            return "utc";
        case fp::Clock::local:
            return "local";
        case fp::Clock::mtime:
            return "mtime";
    }
    // Reached only by a value outside the enumerators; the cases above return for each named
    // clock.
    return "mtime";
}

// confidence_of compares against these same words, so reading and writing share one spelling.
// "other" is the exception: it is written but never matched, because any unknown word already
// reads as `other`.
const char* confidence_name(fp::Confidence c) {
    switch (c) {
        case fp::Confidence::high:
            return "high";
        case fp::Confidence::medium:
            return "medium";
        case fp::Confidence::low:
            return "low";
        case fp::Confidence::clock_off:
            return "clock_off";
        case fp::Confidence::other:
            break;
    }
    return "other";
}

// The type check has to come first, since the C API comparison expects a str. None, numbers and
// other objects therefore compare as unequal instead of raising.
bool text_is(nb::handle v, const char* text) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
}

// Strict, unlike choice_of and confidence_of: a word that is not one of the three clock names
// raises ValueError instead of falling back to a default.
fp::Clock clock_of(nb::handle v) {
    for (fp::Clock c : {fp::Clock::utc, fp::Clock::local, fp::Clock::mtime})
        if (text_is(v, clock_name(c))) return c;
    PyErr_Format(PyExc_ValueError, "unknown clock: %R", v.ptr());
    // nb::python_error takes over the error currently set in the interpreter, so PyErr_Format must
    // run before it is constructed.
    throw nb::python_error();
}

// A device's clock choice: "utc", "fallback", and any other value reads as local time.
fp::Choice choice_of(nb::handle v) {
    if (text_is(v, "utc")) return fp::Choice::utc;
    if (text_is(v, "fallback")) return fp::Choice::fallback;
    // Typos, None and non-text values also end here, without an error.
    return fp::Choice::local;
}

// Inverse of choice_of for the three canonical words. A foreign word that was read as local time
// comes back as "local", not as its original text.
const char* choice_name(fp::Choice c) {
    return c == fp::Choice::utc ? "utc" : c == fp::Choice::fallback ? "fallback" : "local";
}

fp::Confidence confidence_of(nb::handle v) {
    for (fp::Confidence c :
         {fp::Confidence::high, fp::Confidence::medium, fp::Confidence::low, fp::Confidence::clock_off})
        if (text_is(v, confidence_name(c))) return c;
    // An unknown word is not an error. Such a row neither votes nor counts as "low".
    return fp::Confidence::other;
}

// Goes through the general item protocol, so any mapping works, and an absent key surfaces as the
// mapping's own KeyError.
nb::object item(nb::handle mapping, const char* key) {
    return checked(PyObject_GetItem(mapping.ptr(), nb::str(key).ptr()));
}

bool is_instance(nb::handle v, nb::handle cls) {
    // PyObject_IsInstance has three outcomes: 1, 0, and -1 with a Python error set. The last must
    // be thrown on, or the pending error would surface at some unrelated later call.
    const int r = PyObject_IsInstance(v.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// ---- Readings -------------------------------------------------------------------------

struct Classes {
    // The three classes are looked up by name in the module whenever a Classes object is built,
    // which the functions below do once per call. The records therefore only have to exist by the
    // first call, not when the functions are registered.
    nb::object recorded;    // RecordedStart
    nb::object candidates;  // _Candidates
    nb::object placed;      // _Placed

    explicit Classes(nb::handle self)
        : recorded(pykit::module_global(self, "RecordedStart")),
          candidates(pykit::module_global(self, "_Candidates")),
          placed(pykit::module_global(self, "_Placed")) {}
};

// Converts a Python reading for the core; reading_object goes the other way. None becomes the
// default Reading, whose kind is `none`.
fp::Reading reading_of(nb::handle v, const Classes& cls) {
    fp::Reading r;
    if (v.is_none()) return r;
    if (is_instance(v, cls.candidates)) {
        // `zoned` stays false on this path although candidates come from a zoned start, whereas
        // usable_reading sets it to true. Code that needs to know should look at `kind` first.
        r.kind = fp::Reading::Kind::candidates;
        r.epoch = as_double(getattr(v, "utc"));
        r.local = as_double(getattr(v, "local"));
        r.matches = truthy(getattr(v, "matches"));
        return r;
    }
    // Whatever is neither None nor a _Candidates is read by its attributes, without a class check.
    // An object lacking `epoch` or `zoned` raises AttributeError.
    r.kind = fp::Reading::Kind::start;
    r.epoch = as_double(getattr(v, "epoch"));
    r.zoned = truthy(getattr(v, "zoned"));
    return r;
}

// Calls the record classes with positional arguments, so the order here must stay that of the
// field lists in add_records.
nb::object reading_object(const fp::Reading& r, const Classes& cls) {
    switch (r.kind) {
        case fp::Reading::Kind::none:
            return nb::none();
        case fp::Reading::Kind::start:
            return cls.recorded(r.epoch, r.zoned);
        case fp::Reading::Kind::candidates:
            return cls.candidates(r.epoch, r.local, r.matches);
    }
    return nb::none();
}

// A zoned start with a single reading: used when both readings coincide or when the calendar
// conversion fails. The zero is the unused `local` field.
fp::Reading zoned_start(double epoch) {
    return {fp::Reading::Kind::start, epoch, 0.0, true, false};
}

// A reference time as local wall time without zone. A date-time that carries a zone is
// taken at its instant, shown in local time, so that it compares with the stored wall time.
nb::object local_wall(nb::handle dt) {
    // Without a zone the value already counts as local wall time and is passed through unchanged.
    if (getattr(dt, "tzinfo").is_none()) return nb::borrow(dt);
    // astimezone() without an argument converts to the process's current zone, and dropping tzinfo
    // then keeps only the wall clock. With the process at UTC, 12:00+09:00 becomes a plain 03:00.
    // Dropping the zone first would leave 12:00, a different instant.
    return dt.attr("astimezone")().attr("replace")("tzinfo"_a = nb::none());
}

// The usable reading of a recorded start. The file's modification time minus its duration
// is the first local-clock reference, computed only for a zoned start; `name_time` is the
// date-time of a DJI file name or None.
fp::Reading usable_reading(nb::handle value, nb::handle name_time, nb::handle mtime, nb::handle duration,
                           const Classes& cls) {
    // Only RecordedStart instances count. Any other object yields the empty reading rather than an
    // error, so one odd entry does not stop the estimate.
    if (value.is_none() || !is_instance(value, cls.recorded)) return {};
    double epoch;
    try {
        // Conversion follows Python's float(), so numeric text is accepted too. Text that is not a
        // number, a wrong type or an integer too large for a float makes the reading unusable;
        // other exceptions propagate.
        epoch = as_double(checked(PyNumber_Float(getattr(value, "epoch").ptr())));
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError))
            return {};
        throw;
    }
    // The finiteness test is needed in its own right: NaN compares false with everything and
    // infinity is above the bound, so both would pass the second test alone.
    if (!std::isfinite(epoch) || epoch < kMinRecordedEpoch) return {};
    // A start without a zone has one reading only, so the modification time, the duration and the
    // file-name time are not consulted.
    if (!truthy(getattr(value, "zoned"))) return {fp::Reading::Kind::start, epoch, 0.0, false, false};

    nb::object wall;
    double local;
    std::vector<nb::object> references;
    try {
        // `wall` is the stored time as a clock face: the universal date and time with its zone
        // removed. Taking the timestamp of that naive value reads the same face as local time. In
        // a UTC+9 zone, `local` comes out as epoch - 32400.
        wall = pykit::utc_datetime(nb::float_(epoch)).attr("replace")("tzinfo"_a = nb::none());
        local = pykit::timestamp_of(wall);
        // The subtraction runs on Python objects and sits inside the try block, so a date out of
        // range is treated like any other failed conversion.
        references.push_back(pykit::local_datetime(mtime - duration));
        if (!name_time.is_none()) references.push_back(local_wall(name_time));
    } catch (nb::python_error& e) {
        if (!conversion_failed(e)) throw;
        // When the calendar cannot represent one of the times, the start keeps its universal
        // reading alone instead of being discarded. Errors that are not conversion failures are
        // passed on.
        return zoned_start(epoch);
    }
    // If the local zone lies within a minute of universal time at that moment, the two readings
    // mean the same thing and there is nothing to choose between. With the process at UTC the
    // difference is 0 and a plain zoned start is returned.
    if (std::abs(local - epoch) <= fp::kSameClockSec) return zoned_start(epoch);
    bool matches = false;
    for (const nb::object& ref : references) {
        // Both sides are wall times without zone, so the difference is between clock faces, not
        // instants. One agreeing reference is enough, and a gap of exactly 60 seconds still
        // agrees.
        if (std::abs(pykit::seconds_between(wall, ref)) <= fp::kSameClockSec) {
            matches = true;
            break;
        }
    }
    // Both readings are kept because a single clip cannot settle which is right; the device's
    // clock choice picks one later. `matches` carries the evidence from the references.
    return {fp::Reading::Kind::candidates, epoch, local, true, matches};
}

// ---- Working rows as dicts ------------------------------------------------------------

enum Field : unsigned {
    // Each bit selects the dict keys that row_of reads, which lets a function accept dicts holding
    // only the keys it needs.
    kReading = 1u << 0,
    kFallback = 1u << 1,
    kFallbackClock = 1u << 2,
    kMtimeStart = 1u << 3,
    kDur = 1u << 4,
    kConfidence = 1u << 5,
    kPlacement = 1u << 6,  // "_start", "_end", "_clock"
};
// What placing a device's rows needs. `_dur` is left out, so _placed accepts rows without it;
// _choose_clocks adds kDur because it also compares footage.
constexpr unsigned kPlacing = kReading | kFallback | kFallbackClock | kMtimeStart | kConfidence;

// Unselected fields keep the Row defaults, and their keys may be absent from the dict. A selected
// key must be present with a convertible value, otherwise the Python error propagates.
fp::Row row_of(nb::handle d, unsigned fields, const Classes& cls) {
    fp::Row r;
    if (fields & kReading) r.reading = reading_of(item(d, "_reading"), cls);
    if (fields & kFallback) r.fallback = as_double(item(d, "_fallback"));
    if (fields & kFallbackClock) r.fallback_clock = clock_of(item(d, "_fallback_clock"));
    if (fields & kMtimeStart) r.mtime_start = as_double(item(d, "_mtime_start"));
    if (fields & kDur) r.dur = as_double(item(d, "_dur"));
    if (fields & kConfidence) r.confidence = confidence_of(item(d, "confidence"));
    if (fields & kPlacement) {
        r.start = as_double(item(d, "_start"));
        r.end = as_double(item(d, "_end"));
        r.clock = clock_of(item(d, "_clock"));
    }
    return r;
}

std::vector<fp::Row> rows_of(nb::handle rows, unsigned fields, const Classes& cls,
                             std::size_t limit = SIZE_MAX) {
    std::vector<fp::Row> out;
    for (nb::handle d : rows) {
        // Tested before the conversion, so rows past the limit are never read and their contents
        // cannot raise.
        if (out.size() >= limit) break;
        out.push_back(row_of(d, fields, cls));
    }
    return out;
}

// raw: device id -> list of row dicts, as core devices with their ids and dicts.
struct RawDevices {
    // The three members run in parallel: ids[d] names the device whose dicts are dicts[d], and
    // rows[d][i] is the core copy of dicts[d][i]. Changes the core makes to `rows` do not reach
    // Python until someone writes them back through `dicts`.
    std::vector<nb::object> ids;
    std::vector<std::vector<nb::object>> dicts;
    fp::Devices rows;
};

RawDevices raw_of(nb::handle raw, unsigned fields, const Classes& cls) {
    RawDevices out;
    for (nb::handle entry : raw.attr("items")()) {
        auto [device, rows] = pykit::unpack<2>(entry);
        out.ids.push_back(device);
        // Both lists are opened before the rows are read, so a device without rows still occupies
        // its index and later devices stay aligned with `ids`.
        out.dicts.emplace_back();
        out.rows.emplace_back();
        for (nb::handle d : rows) {
            out.dicts.back().push_back(nb::borrow(d));
            out.rows.back().push_back(row_of(d, fields, cls));
        }
    }
    return out;
}

// Takes any objects with `start`, `clock` and `from_file` attributes. The clock goes through
// clock_of, so an unknown word raises ValueError.
std::vector<fp::Placed> placement_of(nb::handle placed) {
    std::vector<fp::Placed> out;
    for (nb::handle p : placed)
        out.push_back(
            {as_double(getattr(p, "start")), clock_of(getattr(p, "clock")), truthy(getattr(p, "from_file"))});
    return out;
}

nb::list float_list(const std::vector<double>& values) {
    nb::list out;
    for (double v : values) out.append(v);
    return out;
}

// ---- The estimate ---------------------------------------------------------------------

nb::dict estimate_formerplace(nb::handle self, nb::handle devices, nb::handle recorded_starts) {
    const Classes cls(self);
    // None and an empty mapping both switch off the recorded-start lookups; each clip then has
    // only its fallback time.
    const bool any_recorded = truthy(recorded_starts);
    // Taken from the module's own names at call time, where bind_imports put them. Replacing `os`
    // or `parse_dji_filename` on the module therefore takes effect at the next call.
    nb::object stat = pykit::module_global(self, "os").attr("stat");
    nb::object parse_dji = pykit::module_global(self, "parse_dji_filename");

    // These four vectors share the device index d, and names[d][i] belongs to raw[d][i]. The
    // result loop at the end depends on this alignment.
    std::vector<nb::object> ids;
    std::vector<std::vector<nb::object>> names;
    fp::Devices raw;
    std::vector<bool> copy_time;
    for (nb::handle entry : devices.attr("items")()) {
        auto [device, clips] = pykit::unpack<2>(entry);
        ids.push_back(device);
        // This reference and the next point into vectors that grow with each device, so they are
        // valid only within the current iteration.
        std::vector<nb::object>& device_names = names.emplace_back();
        std::vector<fp::Row>& rows = raw.emplace_back();
        // Holds only the modification times of clips without a usable file-name time, while
        // `total` sums the durations of all clips that could be examined.
        std::vector<double> mtimes;
        double total = 0.0;
        for (nb::handle clip : clips) {
            auto [path, duration] = pykit::unpack<2>(clip);
            std::optional<nb::object> st = stat_or_none(stat, path);
            // A clip without a stat result gets neither a row nor a name, so it is absent from the
            // output and the device's list can be shorter than its input.
            if (!st) continue;
            const double mtime = as_double(getattr(*st, "st_mtime"));
            // This conversion is not guarded: a duration that float() refuses raises out of the
            // whole call, unlike an unusable recorded start.
            const double given = as_double(checked(PyNumber_Float(duration.ptr())));
            // NaN, infinite, zero and negative durations all become 0.0, keeping the core's rule
            // that `dur` is 0.0 or more. The clip then starts at its modification time.
            const double dur = std::isfinite(given) && given > 0 ? given : 0.0;
            nb::object name = pykit::posix_name(path);

            nb::object name_time = parse_dji(name);
            std::optional<double> name_epoch;
            if (!name_time.is_none()) {
                try {
                    name_epoch = pykit::timestamp_of(name_time);
                } catch (nb::python_error& e) {
                    if (!conversion_failed(e)) throw;
                    // Clearing the name time as well as leaving `name_epoch` empty matters:
                    // usable_reading would otherwise try the same failing date as a reference and
                    // lose the local reading.
                    name_time = nb::none();
                }
            }
            fp::Row row;
            row.dur = dur;
            // Treats the modification time as the end of the recording. A file modified at 1000
            // with 120 seconds of footage starts at 880.
            row.mtime_start = mtime - dur;
            if (name_epoch) {
                // A time from the file name outranks the modification time. It is read on the
                // local clock and starts out as "high", so it is not affected by the copy test
                // below.
                row.fallback = *name_epoch;
                row.confidence = fp::Confidence::high;
                row.fallback_clock = fp::Clock::local;
            } else {
                row.fallback = mtime - dur;
                row.confidence = fp::Confidence::medium;
                row.fallback_clock = fp::Clock::mtime;
                mtimes.push_back(mtime);
            }
            total += dur;
            if (any_recorded) {
                // Looked up by the path object as the caller gave it, not by the clip's bare name,
                // so the keys of `recorded_starts` must equal those paths.
                nb::object value = pykit::mapping_get(recorded_starts, path);
                if (!value.is_none())
                    row.reading = usable_reading(value, name_time, nb::float_(mtime), nb::float_(dur), cls);
            }
            // Row and name are appended together, after the last step that can skip the clip,
            // which keeps their indexes equal.
            rows.push_back(row);
            device_names.push_back(std::move(name));
        }
        // Can only be decided once the whole device has been read. Two clips of 600 seconds
        // modified 100 seconds apart count as copied: the span of 100 is below a quarter of 1200,
        // which is 300.
        const bool copied = fp::is_copy_time(mtimes, total);
        // Must happen before the estimate: "low" rows lose their vote and are left out of the
        // calibration. Rows dated by file name are "high" and keep their standing.
        if (copied)
            for (fp::Row& row : rows)
                if (row.confidence == fp::Confidence::medium) row.confidence = fp::Confidence::low;
        copy_time.push_back(copied);
    }

    // Works in place: it fills in each row's start and may change its confidence, so the loop
    // below has to read `raw` afterwards. If every row is "clock_off" the origin is 0.0, and no
    // offset uses it.
    const double origin = fp::estimate(raw, copy_time);
    nb::dict result;
    for (std::size_t d = 0; d < ids.size(); ++d) {
        nb::list out;
        for (std::size_t i = 0; i < raw[d].size(); ++i) {
            const fp::Row& row = raw[d][i];
            nb::dict entry;
            entry["clip_name"] = names[d][i];
            // The row does have a start, but it is implausible and was not considered for the
            // origin, so it is reported without an offset.
            if (row.confidence == fp::Confidence::clock_off)
                entry["est_offset_seconds"] = nb::none();
            else
                entry["est_offset_seconds"] = pykit::round_ndigits(row.start - origin, 3);
            entry["confidence"] = confidence_name(row.confidence);
            out.append(entry);
        }
        // Stored even when the list is empty, so each device of the input appears in the result,
        // in input order.
        result[ids[d]] = out;
    }
    return result;
}

// ---- Module ---------------------------------------------------------------------------

void add_constants(nb::module_& m) {
    // Values copied for Python callers. The C++ code in this module uses its own compile-time
    // constants, so assigning to _SAME_CLOCK_SEC, for example, does not change what usable_reading
    // does.
    m.attr("_MIN_RECORDED_EPOCH") = kMinRecordedEpoch;
    m.attr("_SAME_CLOCK_SEC") = fp::kSameClockSec;
    m.attr("_PROBE_WORKERS") = 8;
    m.attr("_PROBE_BUDGET_SEC") = 5.0;
    m.attr("_MISS_TTL_SEC") = 600.0;
    m.attr("_MEMO_CAP") = 50000;
    // Both dicts are created empty when the module is set up, so they hold state for the life of
    // the module rather than per call.
    m.attr("_PROBED") = nb::dict();
    m.attr("_MISSED_UNTIL") = nb::dict();
    m.attr("_COPY_TIME_SPAN_RATIO") = fp::kCopyTimeSpanRatio;
    m.attr("_SESSION_GAP_SEC") = fp::kSessionGapSec;
    m.attr("_MIN_MARGIN_SEC") = fp::kMinMarginSec;
    m.attr("_MARGIN_SET_RATIO") = fp::kMarginSetRatio;
    // Repeats the rule of votes() in the core as text. The two are not linked, so a change to one
    // needs the same change in the other.
    m.attr("_VOTING") = nb::make_tuple("high", "medium");
    m.attr("_UTC") = "utc";
    m.attr("_MTIME") = "mtime";
    m.attr("_LOCAL") = "local";
    m.attr("_FALLBACK") = "fallback";
}

// Names taken from elsewhere at load; a missing one fails the import. faithcheck and the
// probe store are resolved when used.
void bind_imports(nb::module_& m) {
    // Stored on the module because estimate_formerplace fetches `os` from there by name on each
    // call; the same holds for parse_dji_filename below.
    m.attr("os") = nb::module_::import_("os");
    pykit::bind_name_as(m, "time", "monotonic", "_monotonic");
    pykit::bind_names(m, "vontra_ko.modules.ingest.clip_time", {"parse_timestamp_from_name"});
    pykit::bind_names(m, "vontra_ko.modules.ingest.dji_action_parser", {"parse_dji_filename"});
}

void frozen_record(nb::module_& m, const char* name,
                   std::initializer_list<std::pair<const char*, const char*>> fields, const char* doc) {
    pykit::Record record(m, name, doc);
    // Fields are added in list order, which reading_object and _placed rely on when they call the
    // classes with positional arguments.
    for (auto [field, annotation] : fields) record.field(field, annotation);
    record.make({.frozen = true});
}

void add_records(nb::module_& m) {
    // The field names matter as well as their order: reading_of and placement_of fetch them back
    // as attributes.
    frozen_record(m, "RecordedStart", {{"epoch", "float"}, {"zoned", "bool"}},
                  "A recording's start by its device's clock (seconds since the Unix epoch);\n"
                  "zoned when the device stores its time with a time zone.");
    frozen_record(m, "_Candidates", {{"utc", "float"}, {"local", "float"}, {"matches", "bool"}},
                  "A zoned start read in universal and in local time, and whether the file's\n"
                  "local-clock references agree with the stored wall time.");
    frozen_record(m, "_Placed", {{"start", "float"}, {"clock", "str"}, {"from_file", "bool"}},
                  "One clip's expected start under one clock, and whether it is the clip's own\n"
                  "recorded start.");
}

void add_functions(nb::module_& m) {
    // A plain handle holds no reference. The lambdas below are stored in the module itself, so an
    // owning capture would make the module keep itself alive.
    nb::handle self = m;

    m.def(
        "_usable_recorded_start",
        [self](nb::handle value, nb::handle dji_name_time, nb::handle mtime, nb::handle duration) {
            // One Classes object serves both the check of the argument and the construction of the
            // result, so both use the same record classes.
            const Classes cls(self);
            return reading_object(usable_reading(value, dji_name_time, mtime, duration, cls), cls);
        },
        "value"_a.none(), "dji_name_time"_a.none(), "mtime"_a.none(), "duration"_a.none(),
        nb::sig("def _usable_recorded_start(value: RecordedStart | None, "
                "dji_name_time: datetime.datetime | None, mtime: float, duration: float) "
                "-> RecordedStart | _Candidates | None"),
        "The clip's usable reading of its recorded start: None when unusable, the start itself,\n"
        "or both readings of a zoned start whose universal and local reading differ.");
    m.def(
        "_file_start",
        [self](nb::handle reading, nb::handle choice) -> nb::object {
            std::optional<fp::FileStart> s =
                fp::file_start(reading_of(reading, Classes(self)), choice_of(choice));
            if (!s) return nb::none();
            return nb::make_tuple(s->start, clock_name(s->clock));
        },
        "reading"_a.none(), "choice"_a.none(),
        nb::sig("def _file_start(reading: RecordedStart | _Candidates | None, choice: str) -> tuple[float, "
                "str] | None"),
        "A reading's start and clock name under a device's clock choice; None for no reading or\n"
        "the choice \"fallback\".");
    m.def(
        "_calibration",
        [self](nb::handle rows, nb::handle recorded) -> nb::object {
            std::vector<std::optional<fp::FileStart>> pairs;
            for (nb::handle p : recorded) {
                if (p.is_none()) {
                    // An empty entry holds the place of a clip without a recorded start. Skipping
                    // it would pair every later start with the wrong row.
                    pairs.emplace_back();
                    continue;
                }
                auto [start, clock] = pykit::unpack<2>(p);
                pairs.push_back(fp::FileStart{as_double(start), clock_of(clock)});
            }
            // The limit stops the rows at the length of `recorded`, so surplus rows are ignored as
            // they would be by Python's zip. Only `_fallback` and `confidence` are read from each
            // dict.
            std::optional<fp::Calibration> cal =
                fp::calibration(rows_of(rows, kFallback | kConfidence, Classes(self), pairs.size()), pairs);
            if (!cal) return nb::none();
            return nb::make_tuple(cal->shift, clock_name(cal->clock));
        },
        "rows"_a.none(), "recorded"_a.none(),
        nb::sig(
            "def _calibration(rows: list[dict[str, typing.Any]], recorded: list[tuple[float, str] | None]) "
            "-> tuple[float, str] | None"),
        "The shift from a device's fallback starts to its recorded starts and the recorded clock,\n"
        "when every clip showing both agrees within _SAME_CLOCK_SEC; None otherwise.");
    m.def(
        "_placed",
        [self](nb::handle rows, nb::handle choice, nb::handle copy_time) {
            const Classes cls(self);
            nb::list out;
            for (const fp::Placed& p :
                 fp::placed(rows_of(rows, kPlacing, cls), choice_of(choice), truthy(copy_time)))
                out.append(cls.placed(p.start, clock_name(p.clock), p.from_file));
            return out;
        },
        "rows"_a.none(), "choice"_a.none(), "copy_time"_a.none(),
        nb::sig(
            "def _placed(rows: list[dict[str, typing.Any]], choice: str, copy_time: bool) -> list[_Placed]"),
        "One placement per row of a device under its clock choice, in row order.");
    m.def(
        "_voting_footage",
        [self](nb::handle rows, nb::handle placed) {
            fp::Footage f =
                fp::voting_footage(rows_of(rows, kDur | kConfidence, Classes(self)), placement_of(placed));
            return nb::make_tuple(float_list(f.starts), float_list(f.ends));
        },
        "rows"_a.none(), "placed"_a.none(),
        nb::sig("def _voting_footage(rows: list[dict[str, typing.Any]], placed: list[_Placed]) "
                "-> tuple[list[float], list[float]]"),
        "The merged intervals (starts, ends) of a device's voting clips.");
    m.def(
        "_support",
        [self](nb::handle rows, nb::handle placed, nb::handle others) {
            std::vector<fp::Footage> footage;
            for (nb::handle pair : others) {
                auto [starts, ends] = pykit::unpack<2>(pair);
                fp::Footage& f = footage.emplace_back();
                for (nb::handle v : starts) f.starts.push_back(as_double(v));
                for (nb::handle v : ends) f.ends.push_back(as_double(v));
                // Starts and ends are used in pairs, so a start without its end is refused here
                // with the error a Python list would give, before the core could index past the
                // end. Surplus ends are accepted.
                if (f.ends.size() < f.starts.size())
                    pykit::raise(PyExc_IndexError, "list index out of range");
            }
            // Pointers are taken only after `footage` is complete, since growing the vector could
            // move its elements and leave earlier pointers dangling.
            std::vector<const fp::Footage*> refs;
            for (const fp::Footage& f : footage) refs.push_back(&f);
            return fp::support(rows_of(rows, kDur, Classes(self)), placement_of(placed), refs);
        },
        "rows"_a.none(), "placed"_a.none(), "others"_a.none(),
        nb::sig("def _support(rows: list[dict[str, typing.Any]], placed: list[_Placed], "
                "others: list[tuple[list[float], list[float]]]) -> int"),
        "How many of the other devices' voting footages overlap at least one placed clip.");
    m.def(
        "_choose_clocks",
        [self](nb::handle raw, nb::handle copy_time) {
            RawDevices devices = raw_of(raw, kPlacing | kDur, Classes(self));
            std::vector<bool> copied;
            // Built in the order of `devices.ids`, because the core matches flags to devices by
            // position. A device without an entry in `copy_time` raises that mapping's KeyError.
            for (const nb::object& id : devices.ids) copied.push_back(truthy(copy_time[id]));
            std::vector<fp::Choice> choices = fp::choose_clocks(devices.rows, copied);
            nb::dict out;
            for (std::size_t d = 0; d < choices.size(); ++d) out[devices.ids[d]] = choice_name(choices[d]);
            return out;
        },
        "raw"_a.none(), "copy_time"_a.none(),
        nb::sig("def _choose_clocks(raw: dict[str, list[dict[str, typing.Any]]], copy_time: dict[str, bool]) "
                "-> dict[str, str]"),
        "One clock per device (\"utc\", \"local\" or \"fallback\"): the majority of its readings, then\n"
        "the fallback where the other devices' footage supports it at least as well.");
    m.def(
        "_with_margin",
        [](double lo, double hi) {
            // The larger of the two margins applies on each side. A window of 0 to 10000 gets 5000
            // and becomes -5000 to 15000; one of 0 to 2000 gets 3600 rather than 1000 and becomes
            // -3600 to 5600.
            fp::Window w = fp::with_margin(lo, hi);
            return nb::make_tuple(w.lo, w.hi);
        },
        "lo"_a, "hi"_a, nb::sig("def _with_margin(lo: float, hi: float) -> tuple[float, float]"),
        "The window widened on each side by half its length, at least _MIN_MARGIN_SEC.");
    m.def(
        "_best_session",
        [](nb::handle voters, nb::handle judges) -> nb::object {
            // Shared by voters and judges, so a device named in both lists gets the same number
            // and is recognised as one device by the core.
            pykit::KeyIndex devices;
            auto spans_of = [&](nb::handle spans) {
                std::vector<fp::Span> out;
                for (nb::handle s : spans) {
                    // Accepts any iterable as a span. `t` must stay alive through the reads below,
                    // because PyTuple_GET_ITEM only lends its items.
                    nb::object t = checked(PySequence_Tuple(s.ptr()));
                    if (PyTuple_GET_SIZE(t.ptr()) != 4)
                        pykit::raise(PyExc_ValueError, "a span is (start, end, device, clock)");
                    nb::handle clock = PyTuple_GET_ITEM(t.ptr(), 3);
                    // Clock words are read leniently here: anything other than "utc" or "local"
                    // counts as mtime, whereas clock_of would raise.
                    out.push_back({as_double(PyTuple_GET_ITEM(t.ptr(), 0)),
                                   as_double(PyTuple_GET_ITEM(t.ptr(), 1)),
                                   devices.add(PyTuple_GET_ITEM(t.ptr(), 2)),
                                   text_is(clock, "utc")     ? fp::Clock::utc
                                   : text_is(clock, "local") ? fp::Clock::local
                                                             : fp::Clock::mtime});
                }
                return out;
            };
            // The spans are passed on in the order given. The core expects sorted voters, so
            // sorting is up to the caller.
            std::vector<fp::Span> v = spans_of(voters);
            std::vector<fp::Span> j = spans_of(judges);
            // The device count is right only after both lists have been converted, since judges
            // can introduce devices that no voter has.
            std::optional<fp::Session> s = fp::best_session(v, j, static_cast<std::size_t>(devices.size()));
            if (!s) return nb::none();
            // The core reports device numbers; key() turns them back into the caller's own
            // objects. As sets they no longer carry the ascending order of the Session.
            nb::set members, utc;
            for (int d : s->devices) members.add(devices.key(d));
            for (int d : s->utc) utc.add(devices.key(d));
            nb::dict out;
            out["start"] = s->start;
            out["end"] = s->end;
            out["devices"] = members;
            out["utc"] = utc;
            out["footage"] = s->footage;
            return out;
        },
        "voters"_a.none(), "judges"_a.none() = nb::tuple(),
        nb::sig("def _best_session(voters: list[tuple[float, float, str, str]], "
                "judges: collections.abc.Sequence[tuple[float, float, str, str]] = ()) -> dict[str, "
                "typing.Any] | None"),
        "The recording session with the most devices, then judge devices inside its margins, then\n"
        "devices on \"utc\", then footage; the earliest on a tie. None without voters.");
    m.def(
        "_plausible_window",
        [self](nb::handle raw) -> nb::object {
            // Reads `_start`, `_end` and `_clock`, so the rows must already have been placed.
            std::optional<fp::Window> w =
                fp::plausible_window(raw_of(raw, kConfidence | kPlacement, Classes(self)).rows);
            if (!w) return nb::none();
            return nb::make_tuple(w->lo, w->hi);
        },
        "raw"_a.none(),
        nb::sig("def _plausible_window(raw: dict[str, list[dict[str, typing.Any]]]) -> tuple[float, float] | "
                "None"),
        "The margined best session of the placed voting clips (lo, hi); None when no clip votes.");
    m.def(
        "_mark_clock_off",
        [self](nb::handle raw) {
            RawDevices devices = raw_of(raw, kConfidence | kPlacement, Classes(self));
            // The core marks its own copies of the rows. The caller's dicts change only in the
            // loop below, which is why `raw` keeps them next to the rows.
            std::vector<std::vector<bool>> marked = fp::mark_clock_off(devices.rows);
            nb::str off("clock_off");
            // Only marked rows are written, so the others keep whatever confidence word they had,
            // including words the core knows only as `other`.
            for (std::size_t d = 0; d < marked.size(); ++d)
                for (std::size_t i = 0; i < marked[d].size(); ++i)
                    if (marked[d][i]) devices.dicts[d][i]["confidence"] = off;
        },
        "raw"_a.none(), nb::sig("def _mark_clock_off(raw: dict[str, list[dict[str, typing.Any]]]) -> None"),
        "Sets \"clock_off\" on the rows outside the plausible window and on every row of a device\n"
        "whose judged rows lie mostly outside it.");
    m.def(
        "estimate_formerplace",
        [self](nb::handle devices, nb::handle recorded_starts) {
            return estimate_formerplace(self, devices, recorded_starts);
        },
        "devices"_a.none(), "recorded_starts"_a.none() = nb::none(),
        nb::sig("def estimate_formerplace(devices: collections.abc.Mapping[str, "
                "collections.abc.Sequence[tuple[str | os.PathLike[str], float]]], "
                "recorded_starts: collections.abc.Mapping[typing.Any, RecordedStart] | None = None) "
                "-> dict[str, list[dict[str, typing.Any]]]"),
        "Every clip's expected start in seconds after the earliest plausible clip, with its\n"
        "confidence (\"high\", \"medium\", \"low\" or \"clock_off\", which has no offset).");
}

}  // namespace

}  // namespace formerplace_py

NB_MODULE(formerplace, m) {
    m.doc() =
        "Recording-clock priors: every clip's expected position on the event's timeline from its\n"
        "device's recording clock (container creation time, broadcast-wave time, camera file\n"
        "names, modification time), with one clock chosen per device by vote.";
    formerplace_py::add_constants(m);
    // An import error raised here aborts the loading of the module, so a failed dependency shows
    // at import and not at the first estimate.
    formerplace_py::bind_imports(m);
    // The functions registered afterwards find these records by name when called, so the names
    // given here must match those in Classes.
    formerplace_py::add_records(m);
    formerplace_py::add_start_functions(m);
    formerplace_py::add_functions(m);
}
